/*
 * Turns the list of backups into the items of the restore submenus and refills every registered
 * submenu with them. Labels come from backup_menu_label, with seconds added where two would read
 * alike. Item ids are RESTORE_ITEM_PREFIX and the file name, so a click can be traced back to its
 * file.
 */
#include "lib/restore_menu.h"

#include <algorithm>
#include <memory>
#include <string>

#include "lib/app_state_access.h"
#include "lib/storage_jobs.h"

namespace tvk {

std::vector<std::string> restore_menu_labels(const std::vector<BackupEntry>& entries) {
  // Entries are taken as given (newest first); only the first RESTORE_MENU_LIMIT get items.
  const std::size_t n = std::min(entries.size(), RESTORE_MENU_LIMIT);
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < n; ++i) labels.push_back(backup_menu_label(entries[i]));
  // Two backups of the same minute would read alike: both show their seconds.
  std::vector<bool> twin(n, false);
  // A pairwise check of at most the limit's labels: if labels 1 and 3 are equal, both are redone
  // with seconds and the rest stay as they are.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (labels[i] == labels[j]) twin[i] = twin[j] = true;
  for (std::size_t i = 0; i < n; ++i)
    if (twin[i]) labels[i] = backup_menu_label(entries[i], true);
  return labels;
}

std::vector<platform::MenuItemSpec> restore_menu_items(const std::vector<BackupEntry>& entries) {
  std::vector<platform::MenuItemSpec> items;
  if (entries.empty()) {
    platform::MenuItemSpec none;
    none.id = "restore-none";
    none.text = "まだありません";
    none.enabled = false;
    items.push_back(std::move(none));
    return items;
  }
  auto labels = restore_menu_labels(entries);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    platform::MenuItemSpec item;
    item.id = std::string(RESTORE_ITEM_PREFIX) + entries[i].name;
    item.text = std::move(labels[i]);
    items.push_back(std::move(item));
  }
  return items;
}

void rebuild_restore_menu(platform::App& app) {
  AppState& state = app_state(app);
  // Without a backups folder the list is empty, so the menu shows only the disabled placeholder.
  const std::vector<BackupEntry> entries = state.backups_dir ? list_backups(*state.backups_dir) : std::vector<BackupEntry>{};
  auto items = restore_menu_items(entries);
  // Rebuilt while a job runs (its pre copy): nothing to start meanwhile.
  if (storage_job_running(state))
    for (auto& item : items) item.enabled = false;
  // The vector is copied while the lock is held; the lock ends with this statement, so the submenu
  // calls run unlocked.
  const auto submenus = state.menus.lock()->restore_submenus;
  for (const auto& submenu : submenus) {
    if (!submenu) continue;
    // A submenu whose items cannot be listed is left as it is.
    if (auto current = submenu->items(); current) (void)submenu->remove_all();
    for (const auto& item : items) (void)submenu->append(item);
  }
}

}  // namespace tvk
