// The data files of the shell, each written through its real writer. Versions
// differ in length, so a cut-off file never passes for another version.
#include <chrono>
#include <string>
#include <thread>

#include "auth_trace/auth_trace.h"
#include "backup/backup_files.h"
#include "lib/auth_queue.h"
#include "lib/settings.h"
#include "platform/window_state_file.h"
#include "trials.h"

namespace tvk::crash {

namespace {

Settings settings_version(int n) {
  Settings s;
  s.reminder_hours = static_cast<uint32_t>(n);
  s.start_path = "/" + std::string(static_cast<std::size_t>(n * 397 % 1500), static_cast<char>('a' + n));
  s.last_shell_version = "0.2." + std::to_string(n);
  return s;
}

platform::WindowStates window_states_version(int n) {
  platform::WindowStates states;
  for (int k = 0; k <= n % 5; ++k) {
    platform::WindowGeometry g;
    g.width = 1000 + n;
    g.height = 700 + k;
    g.x = n * 10;
    g.maximized = n % 2;
    states[k == 0 ? "main" : "preview-" + std::to_string(k)] = g;
  }
  return states;
}

AuthQueue auth_queue_version(int n) {
  AuthQueue q;
  for (int k = 0; k <= n; ++k)
    q.pending.push_back({std::string(64, static_cast<char>('a' + k)),
                         "com.talvenkoquiz.desktop://auth-callback?code=" + std::string(static_cast<std::size_t>(n * 37), 'c'),
                         1700000000000ULL + static_cast<uint64_t>(n)});
  q.acknowledged.push_back({std::string(64, '0' + n % 10), 1700000000000ULL});
  return q;
}

std::string trace_line(int n) {
  return auth_trace_line("2026-01-01T00:00:00+00:00", "callback_accepted", "deeplink",
                         std::string(static_cast<std::size_t>(n * 53), static_cast<char>('a' + n)));
}

// The login trace grows by one line a write, so a whole file is any run of
// whole lines this kind writes; its version is that of the last line.
FileKind auth_trace_kind() {
  const std::string file = "auth-trace.jsonl";
  FileKind kind;
  kind.name = "auth-trace.jsonl";
  kind.write = [file](const fs::path& folder, int n) { return append_auth_trace_line(folder / file, trace_line(n)); };
  kind.look = [file](const fs::path& folder) {
    Observed o;
    o.strays = other_files(folder, file);
    auto bytes = read_whole_file(folder / file);
    if (!bytes) return o;
    std::string_view rest = *bytes;
    std::optional<int> last;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (end == std::string_view::npos) { last.reset(); break; }
      const std::string_view line = rest.substr(0, end);
      std::optional<int> which;
      for (int n = 0; n < kVersions && !which; ++n)
        if (line == trace_line(n)) which = n;
      if (!which) { last.reset(); break; }
      last = which;
      rest.remove_prefix(end + 1);
    }
    o.version = last;
    o.torn = !last;
    return o;
  };
  return kind;
}

std::string backup_body(int n) {
  return "{\"format\":\"talvenko-storage-snapshot/1\",\"n\":" + std::to_string(n) + ",\"pad\":\"" +
         std::string(static_cast<std::size_t>(n * 4099 % 20000), 'p') + "\"}";
}

// The backups folder: every backup file must be whole; the version is that
// of the newest one; anything that is not a backup file is a stray.
FileKind backups_kind() {
  FileKind kind;
  kind.name = "backups";
  kind.write = [](const fs::path& folder, int n) -> Result<void> {
    auto written = write_backup(folder / "backups", BackupKind::Manual, backup_body(n), std::chrono::system_clock::now());
    if (!written) return written.error();
    return {};
  };
  kind.look = [](const fs::path& folder) {
    Observed o;
    const fs::path backups = folder / "backups";
    const auto entries = list_backups(backups);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups, ec)) {
      const std::string name = e.path().filename().string();
      bool listed = false;
      for (const auto& b : entries) listed |= b.name == name;
      if (!listed) o.strays.push_back(name);
    }
    for (const auto& name : other_files(folder, "backups")) o.strays.push_back(name);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto bytes = read_whole_file(backups / entries[i].name);
      std::optional<int> which;
      for (int n = 0; bytes && n < kVersions && !which; ++n)
        if (*bytes == backup_body(n)) which = n;
      if (!which) o.torn = true;
      if (i == 0) o.version = which;
    }
    if (o.torn) o.version.reset();
    return o;
  };
  // Names carry the time, up to a few milliseconds ahead of the clock (1 ms
  // later per name taken); a restarted program cannot write before the
  // clock has passed the killed writer's names, its temporary ones included.
  kind.restart_delay = [](const fs::path& folder) {
    std::string newest;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder / "backups", ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with('.') && name.ends_with(".tmp")) name = name.substr(1, name.size() - 5);
      if (auto parsed = parse_backup_name(name); parsed && parsed->second > newest) newest = parsed->second;
    }
    while (backup_stamp(std::chrono::system_clock::now()) <= newest)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  return kind;
}

}  // namespace

std::vector<FileKind> file_kinds() {
  return {
      single_file<Settings>(
          "settings.json", "settings.json",
          [](const fs::path& target, const Settings& s) { return save_settings(target, s); }, settings_version,
          settings_json_text),
      single_file<platform::WindowStates>("window-state", ".window-state.json", platform::write_window_states,
                                          window_states_version, platform::encode_window_states),
      single_file<AuthQueue>(
          "auth-callbacks.json", "auth-callbacks.json",
          [](const fs::path& target, const AuthQueue& q) { return write_auth_queue(target, q); }, auth_queue_version,
          auth_queue_json_text),
      auth_trace_kind(),
      backups_kind(),
  };
}

}  // namespace tvk::crash
