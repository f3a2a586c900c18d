/*
 * Turns Data-menu actions into storage job requests. Each action opens a dialog or a confirmation,
 * and the answer's callback builds a Backup, Transfer or Restore request for start_storage_job. A
 * refusal from the job, or any check that fails before it, ends the flow with a warning under the
 * flow's title. Import reads and checks the chosen file before asking for confirmation. Restore
 * finds its backup by name again after confirmation, and reads it only then.
 */
#include "lib/backup_flows.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <utility>

#include "backup/backup_files.h"
#include "lib/app_state_access.h"
#include "lib/menu_actions.h"
#include "lib/navigation.h"
#include "lib/restore_menu.h"
#include "lib/show_message.h"
#include "lib/storage_jobs.h"
#include "platform/data_files.h"
#include "platform/utf8.h"

namespace tvk {

namespace {

constexpr const char* kUnreadable = "バックアップを読めませんでした。";
constexpr const char* kImportChooserTitle = "バックアップを読み込む";

void warn(platform::App& app, const char* title, const std::string& text) {
  show_message(app, title, text, MessageKind::Warning);
}

std::vector<platform::FileFilter> json_filters() {
  std::vector<platform::FileFilter> filters;
  add_json_filter(filters);
  return filters;
}

std::optional<BackupEntry> find_backup(const std::filesystem::path& folder, const std::string& name) {
  // Matching is by exact name against the current listing, and the first match wins.
  for (auto& e : list_backups(folder))
    if (e.name == name) return std::move(e);
  return std::nullopt;
}

// The chosen import file, checked: its text, or the storage error code.
Result<std::string> read_import(const std::filesystem::path& path, const std::string& origin) {
  auto text = read_whole_file(path, MAX_SNAPSHOT_BYTES);
  // A file over MAX_SNAPSHOT_BYTES maps to TOO_LARGE; every other read failure maps to FORMAT.
  if (!text) return make_error(text.message() == FILE_TOO_LARGE ? "TOO_LARGE" : "FORMAT");
  // The header check also refuses every text that is not UTF-8: outside
  // strings JSON is ASCII, and inside them each sequence is checked.
  if (auto code = check_snapshot_header(*text, origin)) return make_error(std::string(*code));
  return text;
}

}  // namespace

void add_json_filter(std::vector<platform::FileFilter>& filters) { filters.push_back({"JSON", {"json"}}); }

std::string export_file_name(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  // The format yields 13 characters, well inside the 32-byte buffer. The length strftime returns
  // is used, rather than a search for the terminator.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &tm);
  return "talvenko-backup-" + std::string(buf, n) + ".json";
}

void backup_now(platform::App& app) {
  auto started = start_storage_job(app, StorageJobRequest{StorageJobRequest::Backup{std::nullopt, BackupKind::Manual}});
  // No target path is given here; export passes the picked file instead, with the same Manual
  // kind.
  if (!started) warn(app, BACKUP_TITLE, started.message());
}

void export_backup(platform::App& app) {
  app.dialogs().save_file(EXPORT_TITLE, json_filters(), export_file_name(std::chrono::system_clock::now()),
                          [&app](std::optional<std::filesystem::path> picked) { export_to_picked_file(app, picked); });
}

void export_to_picked_file(platform::App& app, const std::optional<std::filesystem::path>& picked) {
  // A cancelled dialog gives no path, and the flow ends silently.
  if (!picked) return;
  auto started = start_storage_job(app, StorageJobRequest{StorageJobRequest::Backup{*picked, BackupKind::Manual}});
  if (!started) warn(app, EXPORT_TITLE, started.message());
}

void import_backup(platform::App& app) {
  app.dialogs().open_file(kImportChooserTitle, json_filters(),
                          [&app](std::optional<std::filesystem::path> picked) { import_picked_file(app, picked); });
}

void import_picked_file(platform::App& app, const std::optional<std::filesystem::path>& picked) {
  if (!picked) return;
  const auto origin = main_site_origin(app);
  // The header check needs the site origin, so without an open site page the import stops before
  // it reads the file.
  if (!origin) {
    warn(app, TRANSFER_TITLE, "サイトの画面を開いてからお試しください。");
    return;
  }
  auto text = read_import(*picked, *origin);
  if (!text) {
    warn(app, TRANSFER_TITLE, std::string(storage_error_message(text.message())));
    return;
  }
  // The text is shared and const, so the confirmation callback can be copied without copying a
  // text of up to MAX_SNAPSHOT_BYTES.
  auto shared = std::make_shared<const std::string>(std::move(text).value());
  app.dialogs().confirm(
      "書き出したデータを読み込む",
      "このファイルの記録で、デスクトップ版の記録を置き換えます。今の記録は「移行前の控え」として自動で保存し、失敗したら元へ戻します。ログイン状態は移しません。",
      MessageKind::Warning, "読み込む", "やめる",
      [&app, shared, source = *picked](bool ok) { on_import_confirmed(app, shared, source, ok); });
}

void on_import_confirmed(platform::App& app, SharedText text, const std::filesystem::path& source, bool ok) {
  if (!ok) return;
  auto started = start_storage_job(app, StorageJobRequest{StorageJobRequest::Transfer{std::move(text), source}});
  if (!started) warn(app, TRANSFER_TITLE, started.message());
}

void reveal_backups_folder(platform::App& app) {
  AppState& state = app_state(app);
  if (!state.backups_dir) return;
  (void)create_folders(*state.backups_dir);
  reveal_in_finder(app, *state.backups_dir, BACKUP_TITLE);
}

void ask_restore(platform::App& app, const std::string& name) {
  AppState& state = app_state(app);
  // Without a backups folder the list is empty, so the name is reported as not found.
  const auto entries = state.backups_dir ? list_backups(*state.backups_dir) : std::vector<BackupEntry>{};
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const BackupEntry& e) { return e.name == name; });
  if (found == entries.end()) {
    warn(app, RESTORE_TITLE, "バックアップが見つかりません。");
    return;
  }
  // The label the user clicked, seconds included where the menu shows them.
  const auto index = std::size_t(found - entries.begin());
  const auto labels = restore_menu_labels(entries);
  // restore_menu_labels is indexed like the entries. If it returns fewer labels, the entry's own
  // label is used.
  const std::string label = index < labels.size() ? labels[index] : backup_menu_label(*found);
  app.dialogs().confirm(
      RESTORE_TITLE,
      label +
          " の時点へ戻します。今の記録は「戻す前の控え」として自動で保存します。戻した後は画面を読み込み直します。",
      MessageKind::Warning, "戻す", "やめる", [&app, name](bool ok) { on_restore_confirmed(app, name, ok); });
}

void on_restore_confirmed(platform::App& app, const std::string& name, bool ok) {
  if (ok) restore_from_backup(app, name);
}

void restore_from_backup(platform::App& app, const std::string& name) {
  AppState& state = app_state(app);
  if (!state.backups_dir) return warn(app, RESTORE_TITLE, kUnreadable);
  // Looked up again: the file may have gone since the confirmation. Only a
  // listed name reaches the file system, so no id can point outside.
  const auto entry = find_backup(*state.backups_dir, name);
  // The listed size is checked before reading, and the read itself is capped again in case the
  // file has grown.
  if (!entry || entry->size > MAX_SNAPSHOT_BYTES) return warn(app, RESTORE_TITLE, kUnreadable);
  auto text = read_whole_file(*state.backups_dir / entry->name, MAX_SNAPSHOT_BYTES);
  // Text that is not UTF-8 is refused here, before any job starts.
  if (!text || !is_valid_utf8(*text)) return warn(app, RESTORE_TITLE, kUnreadable);
  auto started = start_storage_job(app, StorageJobRequest{StorageJobRequest::Restore{
                                            std::make_shared<const std::string>(std::move(text).value()),
                                            *state.backups_dir / entry->name}});
  if (!started) warn(app, RESTORE_TITLE, started.message());
}

}  // namespace tvk
