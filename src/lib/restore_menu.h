// The restore submenus ("バックアップから戻す") of the tray and the menu bar.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_files.h"
#include "platform/app.h"
#include "platform/services.h"

namespace tvk {

// Item ids are this prefix and a backup's file name.
inline constexpr std::string_view RESTORE_ITEM_PREFIX = "restore:";

// The labels of the restore items for `entries` (newest first, at most the
// 12 newest): backup_menu_label, with the seconds where two would be equal.
std::vector<std::string> restore_menu_labels(const std::vector<BackupEntry>& entries);

// The items of a restore submenu for `entries` (newest first): at most the
// 12 newest, or the one disabled "まだありません".
std::vector<platform::MenuItemSpec> restore_menu_items(const std::vector<BackupEntry>& entries);

// Refills every registered restore submenu from the backups folder. The
// menu handles' lock is held only to copy them.
void rebuild_restore_menu(platform::App& app);

}  // namespace tvk
