/*
 * Runs one storage job at a time, held in the locked `storage_job` slot of the shared state.
 * `start_storage_job` checks its preconditions, fills the slot with a fresh token and evaluates a
 * script in the main window. The page then calls `snapshot_put` with role "target" for a backup or
 * "pre" for the copy before a restore or transfer. It calls `snapshot_take` for the text to apply
 * and `snapshot_done` to report, and each call must present the live job's token through
 * `check_storage_job`. `show_storage_busy` reflects the slot on the window and the job menu items,
 * and a detached watcher redraws it once the job's age limit has passed. Dialog texts come from
 * the code table through `storage_error_message`.
 */
#include "lib/storage_jobs.h"

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "auth_trace/auth_trace.h"
#include "backup/backup_files.h"
#include "config/app_context.h"
#include "lib/app_state_access.h"
#include "lib/diagnostics.h"
#include "lib/main_window.h"
#include "lib/navigation.h"
#include "lib/restore_menu.h"
#include "lib/settings.h"
#include "lib/show_message.h"
#include "lib/tray_menus.h"
#include "platform/command_args.h"

namespace tvk {

namespace {

struct CodeMessage {
  std::string_view code;
  std::string_view message;
};
constexpr std::string_view kFormatMessage = "タルベンコ問題集の移行ファイルではありません。";
// Eight codes; "SECRET" shares the "FORMAT" message.
constexpr std::array<CodeMessage, 8> kMessages = {{
    {"QUOTA", "保存容量が足りません。不要なファイルを整理してから、もう一度お試しください。"},
    {"ORIGIN", "別のサイト（または検証用）のデータのため使えません。"},
    {"FORMAT", kFormatMessage},
    {"SECRET", kFormatMessage},
    {"CORRUPT", "ファイルが壊れているか書き換えられているため使えません。"},
    {"VERSION", "保存形式の版が今のアプリと違うため戻せません。同じ版のアプリで作ったバックアップを選んでください。"},
    {"TOO_LARGE", "データが大きすぎます。"},
    {"IDB_BLOCKED", "別の画面が保存領域を使っています。ほかの窓を閉じてからお試しください。"},
}};

const StorageJobRequest::Backup* as_backup(const StorageJob& job) {
  return std::get_if<StorageJobRequest::Backup>(&job.request.value);
}

// Manual backups and exports speak; automatic ones stay silent.
bool backup_speaks(const StorageJobRequest::Backup& b) {
  // An export always speaks whatever its kind; a plain backup speaks only when its kind is Manual.
  return b.export_path.has_value() || b.kind == BackupKind::Manual;
}

// A backup job carries no text, so it gives nullptr.
SharedText job_text(const StorageJob& job) {
  if (auto* r = std::get_if<StorageJobRequest::Restore>(&job.request.value)) return r->text;
  if (auto* t = std::get_if<StorageJobRequest::Transfer>(&job.request.value)) return t->text;
  return nullptr;
}

std::optional<std::filesystem::path> job_source(const StorageJob& job) {
  if (auto* r = std::get_if<StorageJobRequest::Restore>(&job.request.value)) return r->source;
  if (auto* t = std::get_if<StorageJobRequest::Transfer>(&job.request.value)) return t->source;
  return std::nullopt;
}

// Only ASCII a–z change, so the bytes of multibyte UTF-8 pass through untouched.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The reply text for a command that succeeded with nothing to return: JSON null.
const std::string kNull = "null";

// The data menus' items that would start another job (the restore submenu's
// items besides).
constexpr const char* kJobItems[] = {"data-backup", "data-export", "data-import"};

}  // namespace

const JsonRecord<SnapshotResult>& json_record_of(const SnapshotResult*) {
  // Unknown keys are ignored; `ok` and `rolledBack` must be present, `error` may be absent and
  // `mismatch` falls back to its default.
  static const JsonRecord<SnapshotResult> record{
      "struct SnapshotResult",
      "struct SnapshotResult with 4 elements",
      UnknownKeys::Ignore,
      {
          json_field<&SnapshotResult::ok>("ok", FieldRule::Required),
          json_field<&SnapshotResult::rolledBack>("rolledBack", FieldRule::Required),
          json_field<&SnapshotResult::error>("error", FieldRule::Optional),
          json_field<&SnapshotResult::mismatch>("mismatch", FieldRule::Defaulted),
      },
  };
  return record;
}

std::string_view storage_error_message(std::string_view code) {
  for (const auto& m : kMessages)
    if (m.code == code) return m.message;
  // Any code not in the table, the empty one included, gets this general message.
  return "処理を完了できませんでした。";
}

uint64_t storage_job_age_secs(const StorageJob& job, MonotonicInstant now) {
  // A start after `now` counts as age 0. The age is truncated to whole seconds, so 599.9 s reads
  // as 599, which is still live, and 600 is not.
  if (now <= job.started_at) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - job.started_at).count());
}

bool storage_job_is_live(const StorageJob& job, MonotonicInstant now) {
  return storage_job_age_secs(job, now) < STORAGE_JOB_MAX_AGE_SECS;
}

std::string_view storage_job_mode(const StorageJobRequest& request) {
  // The indices follow the variant's order: Backup, Restore, Transfer.
  switch (request.value.index()) {
    case 0: return "backup";
    case 1: return "restore";
    default: return "transfer";
  }
}

std::string storage_job_script(std::string_view mode, std::string_view token) {
  // The `&&` guard makes the script do nothing when the page has no driver. Both arguments are
  // JSON strings, giving for example
  // `window.__tvkStorageJob&&window.__tvkStorageJob("backup","…")`.
  std::string script = "window.__tvkStorageJob&&window.__tvkStorageJob(";
  append_json_string(script, mode);
  script += ',';
  append_json_string(script, token);
  script += ')';
  return script;
}

bool storage_job_running(AppState& state, MonotonicInstant now) {
  auto slot = state.storage_job.lock();
  // A job that has aged out but is still in the slot counts as not running.
  return *slot && storage_job_is_live(**slot, now);
}

void show_storage_busy(platform::App& app, MonotonicInstant now) {
  AppState& state = app_state(app);
  const bool busy = storage_job_running(state, now);
  if (auto window = app.get_window(MAIN_WINDOW_LABEL)) (void)window->set_busy(busy);
  // Each of the three stems is looked up with and without the menu-bar suffix, six lookups in all;
  // items that do not exist are skipped.
  for (const std::string suffix : {"", MENU_BAR_SUFFIX})
    for (const char* stem : kJobItems)
      if (auto item = app.menus().item(stem + suffix)) (void)item->set_enabled(!busy);
  // The list is copied while the menus lock is held, and that lock is dropped at the end of the
  // statement, before any item is touched.
  const auto submenus = state.menus.lock()->restore_submenus;
  for (const auto& submenu : submenus) {
    // A null submenu is treated like one whose items could not be read, and skipped.
    auto items = submenu ? submenu->items() : Result<std::vector<std::shared_ptr<platform::MenuItem>>>(Error{});
    if (!items) continue;
    for (const auto& item : *items)
      if (item && item->id().starts_with(RESTORE_ITEM_PREFIX)) (void)item->set_enabled(!busy);
  }
}

namespace {

// A job the page never answers ends by age: its busy state goes with it.
void watch_storage_job(platform::App& app, std::chrono::seconds after) {
  // A weak pointer, so the sleeping thread does not keep the state alive; `app` is captured by
  // reference because `run` keeps it for the process.
  std::weak_ptr<AppState> state = app.state().try_get_shared<AppState>();
  // A thread that cannot start throws, which ends the process.
  std::thread([&app, state, after] {
    std::this_thread::sleep_for(after);
    if (!state.lock()) return;
    (void)app.dispatch([&app] { show_storage_busy(app); });
  }).detach();
}

}  // namespace

Result<void> start_storage_job(platform::App& app, StorageJobRequest request, MonotonicInstant now) {
  AppState& state = app_state(app);
  if (!state.backups_dir) return make_error("保存先のフォルダを用意できません");
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return make_error("画面がありません");
  if (!main_site_origin(app)) return make_error("サイトの画面を開いてからお試しください（圏外の案内画面では使えません）");

  const std::string_view mode = storage_job_mode(request);
  std::string token;
  {
    auto slot = state.storage_job.lock();
    // An aged-out job in the slot is overwritten as if the slot were empty.
    if (*slot && storage_job_is_live(**slot, now)) return make_error("別のデータ処理を実行中です");
    token = to_lower_hex(random_token_bytes());
    *slot = StorageJob{token, std::move(request), now, false};
  }
  // Not awaited: the page answers through the snapshot commands.
  if (!window->eval(storage_job_script(mode, token))) return make_error("画面へ依頼できませんでした");
  show_storage_busy(app, now);
  // 600 + 1 = 601 s, so the redraw finds the job past its age limit.
  watch_storage_job(app, std::chrono::seconds(STORAGE_JOB_MAX_AGE_SECS + 1));
  return {};
}

Result<StorageJobSlot> check_storage_job(AppState& state, std::string_view nonce, MonotonicInstant now) {
  auto slot = state.storage_job.lock();
  // An empty slot, a wrong token and an aged-out job all give the same refusal.
  if (!*slot || (*slot)->token != nonce || !storage_job_is_live(**slot, now))
    return make_error(std::string(JOB_NOT_ACCEPTED));
  // The returned guard keeps the slot locked until the caller releases it.
  return slot;
}

const std::string& shell_version() {
  // Read once, on the first call.
  static const std::string version = config::build_shell_config().version;
  return version;
}

void record_shell_version(platform::App& app) {
  AppState& state = app_state(app);
  auto settings = state.settings.lock();
  // A copy is changed and saved, so the stored settings change only if the save succeeds.
  Settings updated = *settings;
  updated.last_shell_version = shell_version();
  if (save_settings(state.settings_path, updated)) *settings = std::move(updated);
}

Result<std::string> snapshot_put(platform::App& app, AppState& state, const std::string& nonce,
                                 const std::string& role, std::string_view body) {
  const auto origin = main_site_origin(app);
  if (!origin) return make_error("この画面では使えません");
  auto checked = check_storage_job(state, nonce);
  if (!checked) return checked.error();
  StorageJobSlot slot = std::move(checked).value();
  StorageJob& job = **slot;

  // The header first: a body that fails it ends the job whatever the role.
  if (auto code = check_snapshot_header(body, *origin)) {
    const auto* backup = as_backup(job);
    // Restore and transfer jobs always speak; backup jobs speak per `backup_speaks`.
    const bool speak = backup == nullptr || backup_speaks(*backup);
    // The slot is emptied and the guard destroyed before `show_storage_busy`, which takes the same
    // lock to read the slot.
    slot->reset();
    { auto released = std::move(slot); }
    show_storage_busy(app);
    if (speak) show_message(app, BACKUP_TITLE, std::string(storage_error_message(*code)), MessageKind::Warning);
    return make_error(std::string(*code));
  }
  // Here the job stays in the slot and is not ended.
  if (!state.backups_dir) return make_error("保存先がありません");
  const std::filesystem::path& folder = *state.backups_dir;

  if (const auto* backup = as_backup(job); backup && role == "target") {
    // Copied before `reset`, because `reset` destroys the job and with it the request.
    const StorageJobRequest::Backup request = *backup;
    slot->reset();
    { auto released = std::move(slot); }
    // Written after the lock is released, so the file write does not hold the slot.
    auto written = write_backup(folder, request.kind, body, std::chrono::system_clock::now());
    show_storage_busy(app);
    if (!written) {
      print_diagnostic("バックアップを保存できませんでした");
      if (backup_speaks(request))
        show_message(app, BACKUP_TITLE, "バックアップを保存できませんでした。空き容量を確認してください。",
                     MessageKind::Warning);
      return make_error("保存できませんでした");
    }
    rebuild_restore_menu(app);
    // A pre-update backup also marks the state and records the running version in the settings.
    if (request.kind == BackupKind::PreUpdate) {
      state.pre_update_written = true;
      record_shell_version(app);
    }
    if (request.export_path) {
      if (write_export_copy(*request.export_path, body))
        show_message(app, EXPORT_TITLE, "書き出しました。", MessageKind::Info);
      else
        show_message(app, EXPORT_TITLE, "書き出せませんでした。保存先を確認してください。", MessageKind::Warning);
    } else if (request.kind == BackupKind::Manual) {
      show_message(app, BACKUP_TITLE, "バックアップを保存しました。", MessageKind::Info);
    }
    return kNull;
  }

  // "pre" is accepted only for restore and transfer jobs, and only once per job.
  if (!as_backup(job) && role == "pre") {
    if (job.pre_saved) return make_error("控えは保存済みです");
    const bool restore = std::holds_alternative<StorageJobRequest::Restore>(job.request.value);
    // Still under the job lock: nothing is handed out before the copy is on disk.
    auto written = write_backup(folder, restore ? BackupKind::PreRestore : BackupKind::PreImport, body,
                                std::chrono::system_clock::now(), job_source(job));
    if (!written) {
      slot->reset();
      { auto released = std::move(slot); }
      show_storage_busy(app);
      show_message(app, "データを戻す", "戻す前の控えを保存できないため中止しました。空き容量を確認してください。",
                   MessageKind::Warning);
      return make_error("控えを保存できませんでした");
    }
    // The flag is set while the lock is still held; then the guard is released before the menu is
    // rebuilt.
    job.pre_saved = true;
    { auto released = std::move(slot); }
    // The copy must be in the menu before the page applies anything: a
    // failure midway tells the user to choose it there.
    rebuild_restore_menu(app);
    return kNull;
  }
  // Any other pairing, such as "pre" on a backup or "target" on a restore, is refused and leaves
  // the slot unchanged.
  return make_error(std::string(JOB_NOT_ACCEPTED));
}

Result<std::shared_ptr<void>> hold_snapshot_put(platform::App& app) {
  AppState* state = try_app_state(app);
  if (!state) return make_error(state_not_managed_message());
  // An empty token means the run has ended and puts are closed.
  auto token = state->snapshot_puts.hold();
  if (!token) return make_error("アプリを終了しています");
  return token;
}

void wait_for_snapshot_puts(platform::App& app) {
  // Without managed state there is nothing to wait for.
  if (AppState* state = try_app_state(app)) state->snapshot_puts.close_and_wait();
}

Result<SharedText> snapshot_take(platform::App&, AppState& state, const std::string& nonce) {
  SharedText text;
  {
    auto checked = check_storage_job(state, nonce);
    if (!checked) return checked.error();
    const StorageJob& job = **checked.value();
    // The text is handed out only after the pre copy is saved; the job stays in the slot, so it
    // can be taken again.
    if (!job.pre_saved) return make_error("戻す前の控えがありません");
    text = job_text(job);
  }
  // Shared, not copied: the job keeps its text for a second take.
  if (!text) return make_error("戻す前の控えがありません");
  return text;
}

Result<std::string> snapshot_done(platform::App& app, AppState& state, const std::string& nonce,
                                  const SnapshotResult& result) {
  std::optional<StorageJob> taken;
  {
    auto checked = check_storage_job(state, nonce);
    if (!checked) return checked.error();
    // The swap moves the job out and leaves the slot empty, so the job has ended before the menus
    // and busy state are redrawn.
    taken.swap(*checked.value());
  }
  const StorageJob& job = *taken;
  rebuild_restore_menu(app);
  show_storage_busy(app);

  // The page's error text is passed through `sanitize_trace_value` and upper-cased, so a
  // lower-case code can still match the table; no error gives the empty code and the general
  // message.
  const std::string code = result.error ? ascii_upper(sanitize_trace_value(*result.error)) : std::string();
  const std::string message(storage_error_message(code));

  if (const auto* backup = as_backup(job)) {
    // A backup job only ends here when the page could not make its snapshot.
    if (backup_speaks(*backup))
      show_message(app, BACKUP_TITLE, "バックアップを作れませんでした。" + message, MessageKind::Warning);
    return kNull;
  }
  // `ok` takes precedence over `rolledBack`; when neither is set, the user is told to restore from
  // the pre copy.
  const bool restore = std::holds_alternative<StorageJobRequest::Restore>(job.request.value);
  const char* title = restore ? RESTORE_TITLE : TRANSFER_TITLE;
  if (result.ok) {
    show_message(app, title,
                 restore ? "バックアップの時点へ戻しました。"
                         : "読み込みました。ログインがまだならマイページからログインしてください。",
                 MessageKind::Info);
  } else if (result.rolledBack) {
    show_message(app, title, message + " 記録は実行前の状態のままです。", MessageKind::Warning);
  } else {
    show_message(app, title,
                 "途中で止まり、元の状態へ戻しきれませんでした。「データ」→「バックアップから戻す」で「控え」を選んで戻してください。",
                 MessageKind::Warning);
  }
  return kNull;
}

}  // namespace tvk
