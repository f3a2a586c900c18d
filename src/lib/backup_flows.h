// The user's ways into storage jobs, started from the Data menu: backup
// now, export, import (a transfer), restore of a listed backup, and the
// backups folder in the file manager. Every flow ends once the job has been
// handed to the page; the snapshot commands report what it produced.
//
// The menu actions run on the main thread and only open dialogs; each
// dialog's answer (the *_picked_file and on_*_confirmed functions) runs on
// a thread of its own, where the import reads and checks its file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/storage_job.h"
#include "platform/app.h"
#include "platform/services.h"

namespace tvk {

void backup_now(platform::App& app);
void export_backup(platform::App& app);
void import_backup(platform::App& app);
void reveal_backups_folder(platform::App& app);
// `name`: the restore item's id without its "restore:" prefix.
void ask_restore(platform::App& app, const std::string& name);

void export_to_picked_file(platform::App& app, const std::optional<std::filesystem::path>& picked);
void import_picked_file(platform::App& app, const std::optional<std::filesystem::path>& picked);
// `source`: the chosen file, which the job's pre copy must leave alone.
void on_import_confirmed(platform::App& app, SharedText text, const std::filesystem::path& source, bool ok);
void on_restore_confirmed(platform::App& app, const std::string& name, bool ok);
void restore_from_backup(platform::App& app, const std::string& name);

// The one "JSON" filter of both file dialogs.
void add_json_filter(std::vector<platform::FileFilter>& filters);
// "talvenko-backup-%Y%m%d-%H%M.json" in local time.
std::string export_file_name(std::chrono::system_clock::time_point now);

}  // namespace tvk
