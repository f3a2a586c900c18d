// Storage jobs on the double: the start's refusals, the job's lifetime on
// an injected uptime clock, and the three snapshot commands through the
// dispatcher with every refusal, file and dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "backup/backup_files.h"
#include "backup_fixture.h"
#include "lib/auto_backup.h"
#include "lib/commands.h"
#include "lib/main_window.h"
#include "lib/settings.h"
#include "lib/restore_menu.h"
#include "lib/storage_jobs.h"
#include "lib/tray_menus.h"
#include "platform/command_args.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeDialogs;
using testing::snapshot_text;

using Backup = StorageJobRequest::Backup;
// Both backup requests carry no export path, so the file goes only to the backups folder. They
// differ only in kind, and later tests show a manual backup showing dialogs while an auto one
// stays silent.
const StorageJobRequest kManual{Backup{std::nullopt, BackupKind::Manual}};
const StorageJobRequest kAuto{Backup{std::nullopt, BackupKind::Auto}};
// The text is put in a shared const string that the job holds. RestoreRunsPreThenTakeThenDone
// compares pointers to show that take hands back this same object each time.
StorageJobRequest restore_of(std::string text) {
  return StorageJobRequest{StorageJobRequest::Restore{std::make_shared<const std::string>(std::move(text))}};
}
// Same as restore_of, but for a transfer. Starting the job does not need readable text, so a
// placeholder such as "x" is enough.
StorageJobRequest transfer_of(std::string text) {
  return StorageJobRequest{StorageJobRequest::Transfer{std::make_shared<const std::string>(std::move(text))}};
}

// One responder answer, cut down to the fields these tests compare: the ok flag, the JSON text,
// and the shared text a take hands back beside it.
struct Answer {
  bool ok;
  std::string json;
  std::shared_ptr<const std::string> text;  // a text handed over as it is
};

class StorageJobsTest : public testing::BackupFixture {
 protected:
  Answer call(const std::string& command, const std::string& args) {
    auto c = testing::make_call(command, args, main);
    EXPECT_TRUE(invoke_handler(app, c.call));
    app.fake_tasks().run_all();  // a put runs on the pool
    auto answers = c.responder->answers();
    EXPECT_EQ(answers.size(), 1u) << command;
    return answers.empty() ? Answer{false, "<none>", nullptr} : Answer{answers[0].ok, answers[0].json, answers[0].text};
  }
  // Starts a job with the real clock and returns the token the fixture stored. A refused start is
  // reported with its message, but the stored token is still returned.
  std::string start(const StorageJobRequest& request) {
    auto started = start_storage_job(app, request);
    EXPECT_TRUE(started) << (started ? "" : started.message());
    return started_token();
  }
  // Every string is JSON-quoted, so bodies with quotes or non-ASCII text reach the handler
  // unchanged.
  Answer put(const std::string& nonce, const std::string& role, const std::string& body) {
    return call("snapshot_put", "{\"nonce\":" + platform::json_quote(nonce) + ",\"role\":" + platform::json_quote(role) +
                                    ",\"body\":" + platform::json_quote(body) + "}");
  }
  Answer take(const std::string& nonce) { return call("snapshot_take", "{\"nonce\":" + platform::json_quote(nonce) + "}"); }
  // The result is spliced in raw, not quoted, so callers pass the JSON object, array or string
  // exactly as the page would send it.
  Answer done(const std::string& nonce, const std::string& result) {
    return call("snapshot_done", "{\"nonce\":" + platform::json_quote(nonce) + ",\"result\":" + result + "}");
  }
  static std::string quoted(std::string_view s) { return platform::json_quote(s); }
  // Lists the backups on disk. Tests use it to count and read the files that puts wrote.
  std::vector<BackupEntry> files() { return list_backups(backups); }
  // The one dialog shown since the test began (or a marker when not one).
  FakeDialogs::Shown one_dialog() {
    // Returns the last dialog. The size check flags a case where a second dialog appeared as well
    // as a case where none did.
    auto d = dialogs();
    EXPECT_EQ(d.size(), 1u);
    return d.empty() ? FakeDialogs::Shown{"<none>", "", "", platform::MessageKind::Info, {}, {}} : d.back();
  }
};

// Each case spoils one precondition. A refused start must also leave the page alone, which the
// eval count before and after checks.
TEST_F(StorageJobsTest, StartRefusals) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* error;
  } cases[] = {
      {"offline page", [&] { main->set_url("tvk://localhost/offline.html?to=x"); },
       "サイトの画面を開いてからお試しください（圏外の案内画面では使えません）"},
      {"another site", [&] { main->set_url("https://example.com/"); },
       "サイトの画面を開いてからお試しください（圏外の案内画面では使えません）"},
      {"busy", [&] { ASSERT_TRUE(start_storage_job(app, kManual)); }, "別のデータ処理を実行中です"},
  };
  for (const auto& c : cases) {
    // Clearing the job slot and restoring a site URL before every case keeps the job from the busy
    // case, and the URL from the others, from leaking into the next case.
    state->storage_job.replace(std::nullopt);
    main->set_url(testing::site("/"));
    // The busy case starts a first job here, so the start below finds the slot taken.
    c.arrange();
    const size_t evals = main->evals().size();
    auto started = start_storage_job(app, kManual);
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.message(), c.error) << c.what;
    EXPECT_EQ(main->evals().size(), evals) << c.what;
  }

  // This app has state but no backups folder, so the start fails before any window is consulted.
  testing::FakeApp bare;
  testing::manage_app_state(bare);  // no backups folder
  EXPECT_EQ(start_storage_job(bare, kManual).message(), "保存先のフォルダを用意できません");
  testing::FakeApp no_window;
  AppStateInit init;
  init.site_url = testing::must_parse(testing::site("/"));
  init.backups_dir = backups;
  // This state has a site URL and a backups folder but the app has no main window, so the start
  // gets past those checks and fails only for the missing window.
  no_window.state().manage(std::make_shared<AppState>(std::move(init)));
  EXPECT_EQ(start_storage_job(no_window, kManual).message(), "画面がありません");
}

TEST_F(StorageJobsTest, StartHandsTheJobToThePageDriver) {
  // A transfer with placeholder text starts like any other job.
  const std::string token = start(transfer_of("x"));
  ASSERT_EQ(token.size(), 32u);
  // The token is 32 lowercase hex characters.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The start evaluates one script call naming the job type and the token. The leading
  // "window.__tvkStorageJob&&" makes the call a no-op on a page that has no such function.
  EXPECT_EQ(main->evals(), std::vector<std::string>{"window.__tvkStorageJob&&window.__tvkStorageJob(\"transfer\",\"" +
                                                    token + "\")"});
}

// When the eval fails, the start reports an error but still stores the job. A second start is
// refused as busy, and a put with the stored token writes its backup.
TEST_F(StorageJobsTest, FailedEvaluationKeepsTheJobLive) {
  main->failures.fail("eval");
  auto started = start_storage_job(app, kManual);
  EXPECT_EQ(started.message(), "画面へ依頼できませんでした");
  const std::string token = started_token();
  EXPECT_EQ(start_storage_job(app, kAuto).message(), "別のデータ処理を実行中です");
  EXPECT_TRUE(put(token, "target", snapshot_text()).ok);
  EXPECT_EQ(files().size(), 1u);
}

// The uptime clock is injected: a job is live at 599 whole seconds, not at 600.
TEST_F(StorageJobsTest, LifetimeOnTheUptimeClock) {
  const auto t0 = MonotonicClock::now();
  ASSERT_TRUE(start_storage_job(app, kManual, t0));
  const std::string token = started_token();
  // At 599.9 s the first job still counts as live, so a new start is refused as busy.
  EXPECT_EQ(start_storage_job(app, kAuto, t0 + 599s + 900ms).message(), "別のデータ処理を実行中です");
  EXPECT_TRUE(check_storage_job(*state, token, t0 + 599s + 999ms));
  EXPECT_TRUE(check_storage_job(*state, token, t0 - 5s));  // a start ahead of now counts as age 0
  // At exactly 600 s the token is refused as not accepted, although the job stays in its slot. A
  // start at that age replaces it with a new token.
  auto late = check_storage_job(*state, token, t0 + 600s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.message(), "この作業は受け付けていません");
  EXPECT_EQ(started_token(), token);  // still stored
  ASSERT_TRUE(start_storage_job(app, kAuto, t0 + 600s));
  EXPECT_NE(started_token(), token);
}

TEST_F(StorageJobsTest, NonceMustMatchExactly) {
  // Every variant below is refused by put, take and done alike. None of them ends the job or shows
  // a dialog.
  const std::string token = start(kManual);
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& nonce : {upper, token.substr(1), token + "0", std::string()}) {
    // The uppercase copy equals the token when the token has no a–f letters, and it would then be
    // accepted, so it is skipped.
    if (nonce == token) continue;
    EXPECT_EQ(put(nonce, "target", snapshot_text()).json, quoted("この作業は受け付けていません")) << nonce;
    EXPECT_EQ(take(nonce).json, quoted("この作業は受け付けていません"));
    EXPECT_EQ(done(nonce, "{\"ok\":false,\"rolledBack\":true}").json, quoted("この作業は受け付けていません"));
  }
  EXPECT_EQ(started_token(), token);
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(StorageJobsTest, RoleAndOrderRefusalsLeaveTheJob) {
  // A backup job takes only the exact role "target": "pre" and "Target" are refused. take fails
  // because no pre copy exists. The job survives all three refusals.
  const std::string backup = start(kManual);
  EXPECT_EQ(put(backup, "pre", snapshot_text()).json, quoted("この作業は受け付けていません"));
  EXPECT_EQ(put(backup, "Target", snapshot_text()).json, quoted("この作業は受け付けていません"));
  EXPECT_EQ(take(backup).json, quoted("戻す前の控えがありません"));
  EXPECT_EQ(started_token(), backup);

  // A restore job refuses "target", and take still needs a pre copy first. Nothing is written and
  // no dialog is shown.
  state->storage_job.replace(std::nullopt);
  const std::string restore = start(restore_of("{\"r\":1}"));
  EXPECT_EQ(put(restore, "target", snapshot_text()).json, quoted("この作業は受け付けていません"));
  EXPECT_EQ(take(restore).json, quoted("戻す前の控えがありません"));
  EXPECT_EQ(started_token(), restore);
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(StorageJobsTest, ManualBackupWritesTheFileAndSaysSo) {
  // The body carries non-ASCII text, and the file must hold it byte for byte.
  const std::string body = snapshot_text(testing::kSite, "日本語");
  const std::string token = start(kManual);
  const auto a = put(token, "target", body);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  // A successful put answers null and ends the job at once. It writes exactly one Manual file and
  // shows an info dialog.
  EXPECT_FALSE(job_present());
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(files()[0].kind, BackupKind::Manual);
  EXPECT_EQ(testing::file_text(backups / files()[0].name), body);
  const auto d = one_dialog();
  EXPECT_EQ(d.title, "バックアップ");
  EXPECT_EQ(d.text, "バックアップを保存しました。");
  EXPECT_EQ(d.style, platform::MessageKind::Info);
  // The job has ended: the same token is refused now.
  EXPECT_EQ(put(token, "target", body).json, quoted("この作業は受け付けていません"));
}

TEST_F(StorageJobsTest, PreUpdateBackupRecordsTheVersionSilently) {
  // A pre-update backup records the version both in memory and in the saved settings file, and it
  // shows no dialog.
  const std::string token = start(StorageJobRequest{Backup{std::nullopt, BackupKind::PreUpdate}});
  EXPECT_TRUE(put(token, "target", snapshot_text()).ok);
  EXPECT_EQ(files().at(0).kind, BackupKind::PreUpdate);
  EXPECT_EQ(state->settings.copy().last_shell_version, "0.2.1");
  EXPECT_EQ(load_settings(state->settings_path).last_shell_version, "0.2.1");
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(StorageJobsTest, ExportCopiesTheBodyAndKeepsTheBackupWhenTheCopyFails) {
  const fs::path out = dir.path() / "export" / "mine.json";
  // With an export path, the put writes the backup and also copies the same body to that path,
  // then reports the export in a dialog.
  std::string token = start(StorageJobRequest{Backup{out, BackupKind::Manual}});
  EXPECT_TRUE(put(token, "target", snapshot_text()).ok);
  EXPECT_EQ(testing::file_text(out), snapshot_text());
  EXPECT_EQ(one_dialog().text, "書き出しました。");

  // A regular file named "blocker" stands where the export's folder would go, so the copy fails.
  // The put still answers null and keeps its backup file, two files in all, and a warning dialog
  // reports the failed export.
  std::ofstream(dir.path() / "blocker") << "x";
  token = start(StorageJobRequest{Backup{dir.path() / "blocker" / "mine.json", BackupKind::Manual}});
  const auto a = put(token, "target", snapshot_text());
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(files().size(), 2u);
  const auto d = dialogs().back();
  EXPECT_EQ(d.title, "バックアップを書き出す");
  EXPECT_EQ(d.text, "書き出せませんでした。保存先を確認してください。");
  EXPECT_EQ(d.style, platform::MessageKind::Warning);
}

// A refused header is answered with its error code as a JSON string, and the job ends. Only the
// manual, restore and transfer cases show a dialog, while auto and pre-update stay silent. No case
// writes a file.
TEST_F(StorageJobsTest, HeaderRefusalEndsTheJobAndSpeaksOnlyForUserJobs) {
  struct Case {
    StorageJobRequest request;
    const char* role;
    std::string body;
    const char* code;
    const char* message;  // null: silent
  } cases[] = {
      {kManual, "target", snapshot_text("https://other.example"), "ORIGIN", "別のサイト（または検証用）のデータのため使えません。"},
      {kAuto, "target", snapshot_text("https://other.example"), "ORIGIN", nullptr},
      {StorageJobRequest{Backup{std::nullopt, BackupKind::PreUpdate}}, "target", "{}", "FORMAT", nullptr},
      {restore_of("x"), "pre", "not json", "FORMAT", "タルベンコ問題集の移行ファイルではありません。"},
      {transfer_of("x"), "whatever", "[1]", "FORMAT", "タルベンコ問題集の移行ファイルではありません。"},
  };
  for (auto& c : cases) {
    // Dialogs are cleared for each case, so one_dialog sees only this case's dialog.
    app.fake_dialogs().clear();
    const std::string token = start(c.request);
    EXPECT_EQ(put(token, c.role, c.body).json, quoted(c.code)) << c.code;
    EXPECT_FALSE(job_present());
    if (c.message) {
      const auto d = one_dialog();
      EXPECT_EQ(d.title, "バックアップ");
      EXPECT_EQ(d.text, c.message);
    } else {
      EXPECT_TRUE(dialogs().empty());
    }
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(StorageJobsTest, RestoreRunsPreThenTakeThenDone) {
  // The text holds escaped quotes, so the JSON answer from take must decode back to exactly this
  // string.
  const std::string text = snapshot_text(testing::kSite, "old \"quoted\" data");
  const StorageJobRequest request = restore_of(text);
  const SharedText held = std::get<StorageJobRequest::Restore>(request.value).text;
  const std::string token = start(request);
  // The pre put writes one PreRestore copy. A second pre put is refused as already saved and adds
  // no file.
  EXPECT_EQ(put(token, "pre", snapshot_text(testing::kSite, "now")).json, "null");
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(files()[0].kind, BackupKind::PreRestore);
  EXPECT_EQ(put(token, "pre", snapshot_text()).json, quoted("控えは保存済みです"));
  EXPECT_EQ(files().size(), 1u);
  // take may be repeated. Each time it returns the job's text and the very shared string the
  // request holds.
  for (int i = 0; i < 2; ++i) {
    const auto a = take(token);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(parse_json(a.json).value(), Json(text));
    // The job's own text, not a copy of it, each time.
    EXPECT_EQ(a.text.get(), held.get());
  }
  EXPECT_TRUE(dialogs().empty());
  // The extra field shows that unknown keys in the result object are accepted. done ends the job
  // and shows an info dialog.
  EXPECT_EQ(done(token, "{\"ok\":true,\"rolledBack\":false,\"error\":null,\"mismatch\":[],\"extra\":1}").json, "null");
  EXPECT_FALSE(job_present());
  const auto d = one_dialog();
  EXPECT_EQ(d.title, "バックアップから戻す");
  EXPECT_EQ(d.text, "バックアップの時点へ戻しました。");
  EXPECT_EQ(d.style, platform::MessageKind::Info);
}

TEST_F(StorageJobsTest, PreCopyIsOnDiskAndInTheMenuBeforeAnythingIsHandedOut) {
  // The clock was set back: five pre-restore copies are stamped later than now.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  // These five PreRestore files are stamped a month ahead. The new pre copy, stamped now, must
  // still be on disk and in the restore submenu.
  for (int i = 0; i < 5; ++i) write_backup(backups, BackupKind::PreRestore, "{}", later + std::chrono::minutes(i)).value();
  auto sub = std::make_shared<testing::FakeSubmenu>();
  // A fake submenu is registered, so the rebuild that follows the pre put can be seen.
  state->menus.lock()->restore_submenus.push_back(sub);

  const std::string now = snapshot_text(testing::kSite, "the user's data now");
  const std::string token = start(restore_of(snapshot_text()));
  EXPECT_EQ(put(token, "pre", now).json, "null");
  std::vector<std::string> copies;
  // The new copy is found by its content, since its file name is chosen by the write.
  for (const auto& e : files())
    if (testing::file_text(backups / e.name) == now) copies.push_back(e.name);
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_FALSE(sub->children.empty());
  EXPECT_TRUE(std::any_of(sub->children.begin(), sub->children.end(),
                          [&](const auto& item) { return item->spec.id == "restore:" + copies[0]; }));
  EXPECT_TRUE(take(token).ok);
}

// While a job runs the window is busy and nothing that starts another job
// can be clicked, in either menu, however the job ends.
TEST_F(StorageJobsTest, BusyFromTheStartUntilTheJobEnds) {
  // One backup is written, so each restore submenu has at least one child item to enable or
  // disable.
  write_backup(backups, BackupKind::Manual, snapshot_text(), std::chrono::system_clock::now()).value();
  std::vector<platform::MenuItemSpec> menus = menu_bar_specs(0, false);
  for (auto& spec : tray_menu_specs(0, false)) menus.push_back(spec);
  app.fake_menus().add_tree(menus);
  // Both restore submenus, the tray's and the menu bar's, are registered, so the rebuild fills
  // both.
  state->menus.lock()->restore_submenus = {app.fake_menus().submenus.at(RESTORE_SUBMENU_ID),
                                           app.fake_menus().submenus.at(std::string(RESTORE_SUBMENU_ID) + MENU_BAR_SUFFIX)};
  rebuild_restore_menu(app);
  // Every item that starts a job, and whether each may be clicked.
  auto job_items = [&] {
    std::vector<std::pair<std::string, bool>> out;
    // Collects top-level items whose ids start with the data- prefixes, plus every child of every
    // submenu.
    for (const auto& [id, item] : app.fake_menus().items)
      if (id.starts_with("data-backup") || id.starts_with("data-export") || id.starts_with("data-import"))
        out.emplace_back(id, item->spec.enabled);
    for (const auto& [id, sub] : app.fake_menus().submenus)
      for (const auto& child : sub->children) out.emplace_back(id + "/" + child->spec.id, child->spec.enabled);
    return out;
  };
  auto all = [&](bool enabled) {
    auto items = job_items();
    // The count check keeps all_of from passing on an empty list, which would happen if the
    // filters matched nothing.
    EXPECT_GE(items.size(), 8u);
    return std::all_of(items.begin(), items.end(), [&](const auto& i) { return i.second == enabled; });
  };
  const std::string rolled_back = "{\"ok\":false,\"rolledBack\":true,\"error\":\"QUOTA\"}";
  struct Case {
    const char* how;
    StorageJobRequest request;
    std::function<void(const std::string& token)> end;
  } cases[] = {
      {"a backup's file is written", kManual, [&](const std::string& t) { put(t, "target", snapshot_text()); }},
      {"the page refuses the header", kManual,
       [&](const std::string& t) { put(t, "target", snapshot_text("https://other.example")); }},
      {"a restore reports its end after its pre copy", restore_of(snapshot_text()),
       [&](const std::string& t) {
         put(t, "pre", snapshot_text());
         // The rebuilt submenu, with the new copy, stays closed too.
         EXPECT_TRUE(all(false));
         done(t, rolled_back);
       }},
  };
  // Each case starts with all items enabled, starts a job, and checks that busy is logged after
  // the eval and that all items are disabled. It then ends the job its own way and checks that
  // not_busy is logged and all items are enabled again.
  for (auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(all(true));
    app.log.clear();
    const std::string token = start(c.request);
    EXPECT_GT(app.log.index_of("main.busy"), app.log.index_of("main.eval"));
    EXPECT_TRUE(all(false));
    app.log.clear();
    c.end(token);
    EXPECT_FALSE(job_present());
    EXPECT_GE(app.log.index_of("main.not_busy"), 0);
    EXPECT_TRUE(all(true));
  }
}

TEST_F(StorageJobsTest, AJobPastItsAgeIsNoLongerBusy) {
  const auto t0 = MonotonicClock::now();
  // Busy follows the job's age. One second short of STORAGE_JOB_MAX_AGE_SECS the window is marked
  // busy. At the limit it is marked not busy, and nothing else is logged.
  ASSERT_TRUE(start_storage_job(app, kManual, t0));
  app.log.clear();
  show_storage_busy(app, t0 + std::chrono::seconds(STORAGE_JOB_MAX_AGE_SECS - 1));
  show_storage_busy(app, t0 + std::chrono::seconds(STORAGE_JOB_MAX_AGE_SECS));
  EXPECT_EQ(app.log.lines(), (std::vector<std::string>{"main.busy", "main.not_busy"}));
}

TEST_F(StorageJobsTest, OnePreUpdateBackupPerRunWhenTheVersionCannotBeSaved) {
  // settings.json cannot be written: a file stands where its folder goes.
  fs::create_directories(state->settings_path->parent_path().parent_path());
  // A regular file is written at the path of the settings folder, so saving settings fails.
  std::ofstream(state->settings_path->parent_path()) << "x";
  // An older stored version makes the check start a pre-update backup.
  state->settings.lock()->last_shell_version = "0.1.0";
  // Reads the kind of the stored backup job, or nullopt when the slot is empty. std::get throws if
  // the stored job is not a backup.
  const auto kind_of_started = [&] {
    auto slot = state->storage_job.lock();
    return *slot ? std::optional(std::get<Backup>((*slot)->request.value).kind) : std::nullopt;
  };

  run_auto_backup_check(app);
  ASSERT_EQ(kind_of_started(), BackupKind::PreUpdate);
  EXPECT_EQ(put(started_token(), "target", snapshot_text()).json, "null");
  // The failed save leaves the old version in memory too.
  EXPECT_EQ(state->settings.copy().last_shell_version, "0.1.0");

  // Later checks go on to the daily backup instead of another pre-update.
  run_auto_backup_check(app);
  // The second check moves on to the Auto backup even though the version was never saved. Only one
  // PreUpdate file exists for this run.
  EXPECT_EQ(kind_of_started(), BackupKind::Auto);
  EXPECT_EQ(backups_of_kind(files(), BackupKind::PreUpdate).size(), 1u);
}

TEST_F(StorageJobsTest, TransferPreCopyIsAPreImportBackup) {
  // A transfer's pre copy is saved with the PreImport kind.
  const std::string token = start(transfer_of(snapshot_text()));
  EXPECT_TRUE(put(token, "pre", snapshot_text()).ok);
  EXPECT_EQ(files().at(0).kind, BackupKind::PreImport);
}

// The same result shapes give different titles and texts per job kind, and every case ends the job
// with a null answer. The three-element array [ok, rolledBack, error] is accepted in place of the
// object. Rolled-back restore and transfer failures get an added sentence after a space. An auto
// job shows nothing.
TEST_F(StorageJobsTest, DoneOutcomesTable) {
  struct Case {
    StorageJobRequest request;
    std::string result;
    const char* title;  // null: nothing shown
    std::string text;
    platform::MessageKind style;
  } cases[] = {
      {kManual, "{\"ok\":true,\"rolledBack\":false}", "バックアップ",
       "バックアップを作れませんでした。処理を完了できませんでした。", platform::MessageKind::Warning},
      {kManual, "{\"ok\":false,\"rolledBack\":true,\"error\":\"quota\"}", "バックアップ",
       "バックアップを作れませんでした。保存容量が足りません。不要なファイルを整理してから、もう一度お試しください。",
       platform::MessageKind::Warning},
      {StorageJobRequest{Backup{"/x/y.json", BackupKind::Manual}}, "[false,true,\"TOO_LARGE\"]", "バックアップ",
       "バックアップを作れませんでした。データが大きすぎます。", platform::MessageKind::Warning},
      {kAuto, "{\"ok\":false,\"rolledBack\":true,\"error\":\"QUOTA\"}", nullptr, "", {}},
      {transfer_of("t"), "{\"ok\":true,\"rolledBack\":false}", "移行",
       "読み込みました。ログインがまだならマイページからログインしてください。", platform::MessageKind::Info},
      {restore_of("t"), "{\"ok\":false,\"rolledBack\":true,\"error\":\"Version\"}", "バックアップから戻す",
       "保存形式の版が今のアプリと違うため戻せません。同じ版のアプリで作ったバックアップを選んでください。 記録は実行前の状態のままです。",
       platform::MessageKind::Warning},
      {transfer_of("t"), "{\"ok\":false,\"rolledBack\":true,\"error\":\"https://x/QUOTA\"}", "移行",
       "処理を完了できませんでした。 記録は実行前の状態のままです。", platform::MessageKind::Warning},
      {restore_of("t"), "{\"ok\":false,\"rolledBack\":false,\"error\":\"APPLY_FAILED\"}", "バックアップから戻す",
       "途中で止まり、元の状態へ戻しきれませんでした。「データ」→「バックアップから戻す」で「控え」を選んで戻してください。",
       platform::MessageKind::Warning},
  };
  for (auto& c : cases) {
    app.fake_dialogs().clear();
    const std::string token = start(c.request);
    EXPECT_EQ(done(token, c.result).json, "null") << c.result;
    EXPECT_FALSE(job_present());
    if (!c.title) {
      EXPECT_TRUE(dialogs().empty()) << c.result;
      continue;
    }
    const auto d = one_dialog();
    EXPECT_EQ(d.title, c.title) << c.result;
    EXPECT_EQ(d.text, c.text) << c.result;
    EXPECT_EQ(d.style, c.style) << c.result;
  }
}

TEST_F(StorageJobsTest, UnreadableResultIsAnArgumentErrorAndTheJobStays) {
  // Each unreadable result is an argument error naming the result argument. The job stays stored
  // after every one of them.
  const std::string token = start(restore_of("t"));
  // The results are refused for these reasons in turn: no rolledBack, a number for ok, a number
  // for error, a one-element array, and a bare string.
  for (const char* result : {"{\"ok\":true}", "{\"ok\":1,\"rolledBack\":true}", "{\"ok\":true,\"rolledBack\":false,\"error\":5}",
                             "[true]", "\"done\""}) {
    const auto a = done(token, result);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.json.find("invalid args `result` for command `snapshot_done`"), std::string::npos) << a.json;
    EXPECT_EQ(started_token(), token);
  }
}

TEST_F(StorageJobsTest, FailedWritesEndWithTheirMessages) {
  // The backups folder's place is taken by a file: every write fails.
  fs::create_directories(backups.parent_path());
  // A regular file takes the backups folder's place.
  std::ofstream(backups) << "x";

  std::string token = start(restore_of("t"));
  // A failed pre copy ends the restore with its own code and a dialog titled for restoring data.
  EXPECT_EQ(put(token, "pre", snapshot_text()).json, quoted("控えを保存できませんでした"));
  EXPECT_FALSE(job_present());
  auto d = one_dialog();
  EXPECT_EQ(d.title, "データを戻す");
  EXPECT_EQ(d.text, "戻す前の控えを保存できないため中止しました。空き容量を確認してください。");

  // Manual and auto target writes fail with the same answer and the same stderr line. Only the
  // manual one shows a dialog.
  for (const auto& [request, speaks] : {std::pair{kManual, true}, std::pair{kAuto, false}}) {
    app.fake_dialogs().clear();
    // Collects what is written to stderr during this iteration only.
    testing::StderrCapture err;
    token = start(request);
    EXPECT_EQ(put(token, "target", snapshot_text()).json, quoted("保存できませんでした"));
    EXPECT_FALSE(job_present());
    EXPECT_EQ(err.text(), "[tvk] バックアップを保存できませんでした\n");
    if (speaks) {
      d = one_dialog();
      EXPECT_EQ(d.title, "バックアップ");
      EXPECT_EQ(d.text, "バックアップを保存できませんでした。空き容量を確認してください。");
    } else {
      EXPECT_TRUE(dialogs().empty());
    }
  }
}

TEST_F(StorageJobsTest, CommandsOffTheSiteAreRefused) {
  // A second window on the same site is refused with the guard's text even with a valid token, and
  // the job is kept.
  const std::string token = start(kManual);
  auto preview = app.add_window("preview-1", testing::site("/"));
  auto c = testing::make_call("snapshot_put", "{\"nonce\":\"" + token + "\",\"role\":\"target\",\"body\":\"{}\"}", preview);
  invoke_handler(app, c.call);
  // The pool is drained, so an answer from there would also be counted.
  app.fake_tasks().run_all();
  EXPECT_EQ(c.responder->answers().at(0).json, quoted("この画面では殻の機能を使えません"));
  EXPECT_EQ(started_token(), token);
}

// A put leaves the main thread at once and answers once from the pool; a
// text that came beside the arguments (through the web process) is the
// body, as one in the arguments would be.
TEST_F(StorageJobsTest, PutsRunOnThePoolAndAnswerOnceFromThere) {
  struct Case {
    const char* what;
    StorageJobRequest request;
    const char* role;
    std::string body;
    bool beside;  // the text beside the arguments
    bool ok;
    size_t files;
  };
  const Case cases[] = {
      {"a backup", kManual, "target", snapshot_text(testing::kSite, "日本語"), false, true, 1},
      {"a backup through the web process", kManual, "target", snapshot_text(testing::kSite, "x"), true, true, 1},
      {"a restore's pre copy", restore_of(snapshot_text()), "pre", snapshot_text(testing::kSite, "pre"), true, true, 1},
      {"a refused header", kManual, "target", snapshot_text("https://other.example"), true, false, 0},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty backups folder and an empty job slot, so its file count and
    // content checks see only its own put.
    fs::remove_all(backups);
    fs::create_directories(backups);
    state->storage_job.replace(std::nullopt);
    const std::string token = start(c.request);
    // In the "beside" cases, the arguments carry no body and the text is attached to the call
    // instead.
    const std::string args = "{\"nonce\":" + quoted(token) + ",\"role\":" + quoted(c.role) +
                             (c.beside ? std::string("}") : ",\"body\":" + quoted(c.body) + "}");
    auto call = testing::make_call("snapshot_put", args, main);
    if (c.beside) {
      auto held = std::make_shared<const std::string>(c.body);
      call.call.body = platform::HeldText{held, *held};
    }
    ASSERT_TRUE(invoke_handler(app, call.call)) << c.what;
    // Before the pool runs, nothing is answered or written and exactly one task is queued. The
    // handler returned without doing the put's work.
    EXPECT_FALSE(call.responder->answered()) << c.what;
    EXPECT_TRUE(files().empty()) << c.what;
    ASSERT_EQ(app.fake_tasks().pending(), 1u) << c.what;
    // The queued task runs on a separate thread, and the single answer must come from there.
    std::thread pool([&] { app.fake_tasks().run_all(); });
    pool.join();
    const auto answers = call.responder->answers();
    ASSERT_EQ(answers.size(), 1u) << c.what;
    EXPECT_EQ(answers[0].ok, c.ok) << c.what << ": " << answers[0].json;
    // The refused header writes nothing. The others write one file holding exactly the body,
    // whichever way it arrived.
    ASSERT_EQ(files().size(), c.files) << c.what;
    if (c.files) EXPECT_EQ(testing::file_text(backups / files()[0].name), c.body) << c.what;
  }
}

// The run's end waits for a put still on the pool, and lets no other start.
TEST_F(StorageJobsTest, TheRunsEndWaitsForAPutOnThePool) {
  const std::string token = start(kManual);
  auto c = testing::make_call("snapshot_put",
                              "{\"nonce\":" + quoted(token) + ",\"role\":\"target\",\"body\":" +
                                  quoted(snapshot_text()) + "}",
                              main);
  ASSERT_TRUE(invoke_handler(app, c.call));
  std::atomic<bool> ended{false};
  // The exit event runs on its own thread, because it blocks until the queued put has run.
  std::thread end([&] {
    on_run_event(app, platform::RunEvent::Exit);
    ended = true;
  });
  while (!state->snapshot_puts.closed()) std::this_thread::yield();
  // Waiting from here on; without the wait the thread ends at once.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended.load()) << "the run ended while a put was still to run";
  // Running the queued put lets the blocked exit handler return. The put still writes its file and
  // answers ok.
  app.fake_tasks().run_all();
  end.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(files().size(), 1u);
  ASSERT_EQ(c.responder->answers().size(), 1u);
  EXPECT_TRUE(c.responder->answers()[0].ok);

  // After the end a put is refused at once and writes nothing.
  ASSERT_TRUE(start_storage_job(app, kManual));
  const auto late = put(started_token(), "target", snapshot_text());
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.json, quoted("アプリを終了しています"));
  EXPECT_EQ(files().size(), 1u);
}

TEST(StorageErrorMessages, ExactCodesOnly) {
  // An unknown code such as SECRET gets the same text as FORMAT. IDB_BLOCKED has a text of its
  // own.
  EXPECT_EQ(storage_error_message("SECRET"), storage_error_message("FORMAT"));
  EXPECT_EQ(storage_error_message("IDB_BLOCKED"), "別の画面が保存領域を使っています。ほかの窓を閉じてからお試しください。");
  // Empty, lowercase, space-padded or newline-padded codes, and the plain FAILED, all get the
  // generic text.
  for (const char* other : {"", "quota", "QUOTA ", "TOO_LARGE\n", "FAILED"})
    EXPECT_EQ(storage_error_message(other), "処理を完了できませんでした。") << other;
}

}  // namespace
}  // namespace tvk
