// The Data menu's flows and the automatic backups on the double: which
// dialog each step shows, and which job (if any) reaches the page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include "backup/backup_files.h"
#include "backup_fixture.h"
#include "lib/auto_backup.h"
#include "lib/backup_flows.h"
#include "lib/menu_actions.h"
#include "lib/storage_jobs.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using platform::MessageKind;
using testing::FakeDialogs;
using testing::snapshot_text;

const UtcTime kNow = sys_days(year(2026) / 12 / 14) + hours(12);

class FlowsTest : public testing::BackupFixture {
 protected:
  FakeDialogs& fake() { return app.fake_dialogs(); }
  // Gives a placeholder entry when no dialog was shown, so checks fail on mismatched fields
  // instead of reading an empty vector.
  FakeDialogs::Shown last() {
    auto d = dialogs();
    return d.empty() ? FakeDialogs::Shown{"<none>", "", "", platform::MessageKind::Info, {}, {}} : d.back();
  }
  void expect_warning(const std::string& title, const std::string& text) {
    const auto d = last();
    EXPECT_EQ(d.kind, "message");
    EXPECT_EQ(d.title, title);
    EXPECT_EQ(d.text, text);
    EXPECT_EQ(d.style, MessageKind::Warning);
  }
  // The mode the page was asked to run, or "" when no job reached it.
  std::string job_mode() {
    // Reads the last script run in the main window; for a script ending in start("backup", …) the
    // mode begins two characters past the last '(' and runs to the next '"', giving backup.
    const auto evals = main->evals();
    if (evals.empty()) return "";
    const auto& s = evals.back();
    const auto open = s.rfind('(') + 2;
    return s.substr(open, s.find('"', open) - open);
  }
  fs::path write_file(const std::string& name, const std::string& text) {
    const fs::path p = dir.path() / name;
    // Written in binary so the bytes reach the file exactly as given, including the non-UTF-8
    // cases.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static void expect_json_filter(const FakeDialogs::Shown& d) {
    ASSERT_EQ(d.filters.size(), 1u);
    EXPECT_EQ(d.filters[0].name, "JSON");
    EXPECT_EQ(d.filters[0].extensions, std::vector<std::string>{"json"});
  }
};

// The first call leaves its job in the slot, so the second is refused with a warning and reaches
// no page.
TEST_F(FlowsTest, BackupNowStartsAManualJobOrSaysWhyNot) {
  backup_now(app);
  EXPECT_EQ(job_mode(), "backup");
  EXPECT_TRUE(dialogs().empty());
  backup_now(app);
  expect_warning("バックアップ", "別のデータ処理を実行中です");
}

TEST_F(FlowsTest, ExportProposesANameAndStartsOnlyWhenAPathIsChosen) {
  export_backup(app);
  auto d = last();
  EXPECT_EQ(d.kind, "save");
  EXPECT_EQ(d.title, "バックアップを書き出す");
  EXPECT_EQ(d.text, export_file_name(system_clock::now()));
  // 16 characters of prefix, an 8-digit date, a dash, 4 digits of time and ".json" make 34.
  EXPECT_TRUE(d.text.starts_with("talvenko-backup-") && d.text.ends_with(".json") && d.text.size() == 34u) << d.text;
  expect_json_filter(d);
  // Cancelling the save dialog starts nothing and shows no further dialog.
  fake().file_answers.at(0)(std::nullopt);
  EXPECT_EQ(job_mode(), "");
  EXPECT_EQ(dialogs().size(), 1u);

  // The chosen path arrives from another thread, as a real dialog's answer may, and still starts a
  // manual backup with that export path.
  std::thread([&] { fake().file_answers.at(0)(dir.path() / "out.json"); }).join();
  EXPECT_EQ(job_mode(), "backup");
  auto slot = state->storage_job.lock();
  const auto& b = std::get<StorageJobRequest::Backup>((*slot)->request.value);
  EXPECT_EQ(b.export_path, dir.path() / "out.json");
  EXPECT_EQ(b.kind, BackupKind::Manual);
}

// Local date and minute, zero-padded, with the seconds dropped: 03:04:59 UTC gives 0304, and 18:30
// UTC shows as 0330 on the next day under UTC+9.
TEST(ExportFileName, LocalDateAndTimeZeroPadded) {
  struct Case {
    const char* tz;
    system_clock::time_point at;
    const char* name;
  } cases[] = {
      {"UTC0", sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(59), "talvenko-backup-20260102-0304.json"},
      {"JST-9", sys_days(year(2026) / 12 / 14) + hours(18) + minutes(30), "talvenko-backup-20261215-0330.json"},
      {"UTC0", sys_days(year(2026) / 11 / 30) + hours(23) + minutes(59), "talvenko-backup-20261130-2359.json"},
  };
  for (const auto& c : cases) {
    testing::LocalZone zone(c.tz);
    EXPECT_EQ(export_file_name(c.at), c.name) << c.tz;
  }
}

// On the offline page the refusal carries the export dialog's title.
TEST_F(FlowsTest, ExportRefusedUnderItsOwnTitle) {
  main->set_url("tvk://localhost/offline.html");
  export_to_picked_file(app, dir.path() / "out.json");
  expect_warning("バックアップを書き出す", "サイトの画面を開いてからお試しください（圏外の案内画面では使えません）");
}

TEST_F(FlowsTest, ImportRefusalsTable) {
  const fs::path big = dir.path() / "big.json";
  const fs::path exact = dir.path() / "exact.json";
  // truncate sets each size without writing data: one byte over MAX_SNAPSHOT_BYTES is refused by
  // size alone, while exactly the limit is read and then refused by its header.
  for (const auto& [p, size] : {std::pair{big, MAX_SNAPSHOT_BYTES + 1}, std::pair{exact, MAX_SNAPSHOT_BYTES}}) {
    std::ofstream(p).close();
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  }
  struct Case {
    fs::path file;
    const char* message;
  } cases[] = {
      {big, "データが大きすぎます。"},
      {exact, "タルベンコ問題集の移行ファイルではありません。"},  // read, then refused by its header
      {write_file("other.json", snapshot_text("https://other.example")), "別のサイト（または検証用）のデータのため使えません。"},
      {write_file("plain.json", "{\"hello\":1}"), "タルベンコ問題集の移行ファイルではありません。"},
      {write_file("text.json", "not json"), "タルベンコ問題集の移行ファイルではありません。"},
      {write_file("latin1.json", "{\"format\":\"talvenko-storage-snapshot/1\",\"origin\":\"" + std::string(testing::kSite) +
                                     "\",\"n\":\"caf\xE9\"}"),
       "タルベンコ問題集の移行ファイルではありません。"},
      {dir.path() / "missing.json", "タルベンコ問題集の移行ファイルではありません。"},
      {dir.path(), "タルベンコ問題集の移行ファイルではありません。"},
  };
  // Each case starts with no dialogs, so each file must give exactly one warning and no job; a
  // missing file and a folder get the same message as unreadable text.
  for (const auto& c : cases) {
    fake().clear();
    import_picked_file(app, c.file);
    ASSERT_EQ(dialogs().size(), 1u) << c.file;
    expect_warning("移行", c.message);
    EXPECT_EQ(job_mode(), "");
  }
}

// The open dialog comes first; the page is checked only once a file is chosen.
TEST_F(FlowsTest, ImportOnTheOfflinePageStopsAfterTheChoice) {
  import_backup(app);
  expect_json_filter(last());
  EXPECT_EQ(last().kind, "open");
  EXPECT_EQ(last().title, "バックアップを読み込む");
  // The page is switched to the offline one after the dialog opened, so only the check after the
  // choice can catch it.
  main->set_url("tvk://localhost/offline.html?to=x");
  fake().file_answers.at(0)(write_file("good.json", snapshot_text()));
  expect_warning("移行", "サイトの画面を開いてからお試しください。");
  EXPECT_EQ(job_mode(), "");
}

TEST_F(FlowsTest, ImportConfirmedStartsATransferWithTheFilesText) {
  const std::string text = snapshot_text(testing::kSite, "payload");
  import_picked_file(app, write_file("good.json", text));
  const auto d = last();
  EXPECT_EQ(d.kind, "confirm");
  EXPECT_EQ(d.title, "書き出したデータを読み込む");
  EXPECT_EQ(d.text,
            "このファイルの記録で、デスクトップ版の記録を置き換えます。今の記録は「移行前の控え」として自動で保存し、失敗したら元へ戻します。ログイン状態は移しません。");
  EXPECT_EQ(d.style, MessageKind::Warning);
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"読み込む", "やめる"}));

  // Declining starts nothing; the same answer callback is then called again with true, from
  // another thread.
  fake().confirm_answers.at(0)(false);
  EXPECT_EQ(job_mode(), "");
  std::thread([&] { fake().confirm_answers.at(0)(true); }).join();
  EXPECT_EQ(job_mode(), "transfer");
  auto slot = state->storage_job.lock();
  // The transfer carries the file's text exactly as read.
  EXPECT_EQ(*std::get<StorageJobRequest::Transfer>((*slot)->request.value).text, text);
}

TEST_F(FlowsTest, ImportWhileAJobRunsSaysSo) {
  backup_now(app);
  import_picked_file(app, write_file("good.json", snapshot_text()));
  // The refusal comes after the confirmation, not before it.
  fake().confirm_answers.at(0)(true);
  expect_warning("移行", "別のデータ処理を実行中です");
}

TEST_F(FlowsTest, RestoreConfirmationNamesTheBackupAsTheMenuDoes) {
  write_backup(backups, BackupKind::Manual, snapshot_text(), kNow).value();
  // A second manual backup one second later, in the same minute, so its minute-only label would
  // tie with the first.
  const auto twin = write_backup(backups, BackupKind::Manual, snapshot_text(), kNow + std::chrono::seconds(1)).value();
  ask_restore(app, twin.name);
  // The confirmation text, up to the phrase that follows the name, must equal the label with
  // seconds.
  EXPECT_EQ(last().text.substr(0, last().text.find(" の時点へ")), backup_menu_label(twin, true));
  EXPECT_NE(backup_menu_label(twin, true), backup_menu_label(twin));
}

TEST_F(FlowsTest, RestoreAsksWithTheLabelThenReadsTheBackupAgain) {
  const auto entry = write_backup(backups, BackupKind::Auto, snapshot_text(testing::kSite, "then"), kNow).value();
  // A well-formed name with no file behind it is reported as not found before any confirmation.
  ask_restore(app, "tvk-auto-20000101T000000000Z.json");
  expect_warning("バックアップから戻す", "バックアップが見つかりません。");

  fake().clear();
  ask_restore(app, entry.name);
  const auto d = last();
  EXPECT_EQ(d.kind, "confirm");
  EXPECT_EQ(d.title, "バックアップから戻す");
  EXPECT_EQ(d.text, backup_menu_label(entry) +
                        " の時点へ戻します。今の記録は「戻す前の控え」として自動で保存します。戻した後は画面を読み込み直します。");
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"戻す", "やめる"}));
  // Declining starts nothing; accepting starts a restore with the text read from the file.
  fake().confirm_answers.at(0)(false);
  EXPECT_EQ(job_mode(), "");
  fake().confirm_answers.at(0)(true);
  EXPECT_EQ(job_mode(), "restore");
  auto slot = state->storage_job.lock();
  EXPECT_EQ(*std::get<StorageJobRequest::Restore>((*slot)->request.value).text, snapshot_text(testing::kSite, "then"));
}

TEST_F(FlowsTest, RestoreOfAVanishedOrBadBackupCannotRead) {
  const auto gone = write_backup(backups, BackupKind::Manual, snapshot_text(), kNow).value();
  ask_restore(app, gone.name);
  // The file goes between the question and the answer, so the read that follows the confirmation
  // fails.
  fs::remove(backups / gone.name);
  fake().confirm_answers.at(0)(true);
  expect_warning("バックアップから戻す", "バックアップを読めませんでした。");

  // The body holds a byte that cannot appear in UTF-8, so the text is refused when read.
  const auto bad = write_backup(backups, BackupKind::Manual, "{\"x\":\"\xFF\"}", kNow).value();
  fake().clear();
  restore_from_backup(app, bad.name);
  expect_warning("バックアップから戻す", "バックアップを読めませんでした。");
  // A name that is not a listed backup never reaches the file system.
  std::ofstream(dir.path() / "data" / "tvk-manual-20261214T120000000Z.json") << snapshot_text();
  fake().clear();
  restore_from_backup(app, "../tvk-manual-20261214T120000000Z.json");
  expect_warning("バックアップから戻す", "バックアップを読めませんでした。");
  EXPECT_EQ(job_mode(), "");

  // With a job already running, even a readable backup is refused as busy.
  backup_now(app);
  const auto ok = write_backup(backups, BackupKind::Auto, snapshot_text(), kNow).value();
  restore_from_backup(app, ok.name);
  expect_warning("バックアップから戻す", "別のデータ処理を実行中です");
}

// The pre copy of a restore or an import is made while the oldest copy of
// its kind is the very file being read: that file must survive, whatever
// the page then makes of the text.
TEST_F(FlowsTest, RestoreAndImportKeepTheCopyTheyReadFrom) {
  struct Case {
    BackupKind kind;
    std::function<void(const std::string& name)> start;
  } cases[] = {
      {BackupKind::PreRestore, [&](const std::string& name) { restore_from_backup(app, name); }},
      {BackupKind::PreImport,
       [&](const std::string& name) {
         import_picked_file(app, backups / name);
         fake().confirm_answers.at(0)(true);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(backups);
    fake().clear();
    std::vector<std::string> copies;
    // Five copies stamped five to one days before now: the kind's limit, with the pre copy the
    // flow writes at the current time landing as the newest.
    for (int i = 0; i < 5; ++i)
      copies.push_back(
          write_backup(backups, c.kind, snapshot_text(testing::kSite, "copy " + std::to_string(i)),
                       system_clock::now() - days(5 - i))
              .value()
              .name);
    const std::string oldest = copies[0];
    // The flow reads from the oldest copy, the one rotation would remove next.
    c.start(oldest);
    const std::string token = started_token();
    ASSERT_FALSE(token.empty()) << backup_kind_word(c.kind);
    // The page sends the pre copy, written as a sixth file of the same kind.
    ASSERT_TRUE(snapshot_put(app, *state, token, "pre", snapshot_text(testing::kSite, "now")));
    // The page refuses the text after the copy: the file it came from stays.
    ASSERT_TRUE(snapshot_done(app, *state, token, SnapshotResult{false, true, "ORIGIN", {}}));
    // The source file keeps its original text even after the page refused the transfer.
    EXPECT_EQ(testing::file_text(backups / oldest), snapshot_text(testing::kSite, "copy 0")) << backup_kind_word(c.kind);
    const auto left = backups_of_kind(list_backups(backups), c.kind);
    // Six of the kind remain, and the oldest is still last in the listing.
    EXPECT_EQ(left.size(), 6u) << backup_kind_word(c.kind);
    EXPECT_EQ(left.back().name, oldest);
  }
}

TEST_F(FlowsTest, DataItemsOfBothMenusReachTheirFlows) {
  const auto backup = write_backup(backups, BackupKind::Manual, snapshot_text(), kNow).value();
  // What each flow does first, seen on the double.
  const std::function<bool()> backup_started = [&] { return job_mode() == "backup"; };
  const std::function<bool()> save_asked = [&] { return last().kind == "save"; };
  const std::function<bool()> open_asked = [&] { return last().kind == "open"; };
  const std::function<bool()> revealed = [&] { return !app.fake_file_manager().revealed.empty(); };
  const std::function<bool()> restore_asked = [&] {
    return last().kind == "confirm" && last().title == "バックアップから戻す";
  };
  struct Case {
    std::string id;
    // Held by reference: the named lambdas above outlive the `cases` array.
    const std::function<bool()>& reached;
  } cases[] = {
      {"data-backup", backup_started},   {"data-backup-menu", backup_started}, {"data-export", save_asked},
      {"data-export-menu", save_asked},  {"data-import", open_asked},          {"data-import-menu", open_asked},
      {"data-reveal", revealed},         {"data-reveal-menu", revealed},       {"restore:" + backup.name, restore_asked},
  };
  for (const auto& c : cases) {
    fake().clear();
    // Job slot, scripts, dialogs and reveals are cleared so each case starts with its own check
    // false.
    state->storage_job.lock()->reset();
    main->clear_evals();
    app.fake_file_manager().revealed.clear();
    // Guards against a check that is already true, which would let the case pass without the menu
    // event.
    ASSERT_FALSE(c.reached()) << c.id;
    handle_menu_event(app, c.id);
    EXPECT_TRUE(c.reached()) << c.id;
  }
}

TEST_F(FlowsTest, RevealCreatesTheFolderFirst) {
  reveal_backups_folder(app);
  // The folder did not exist before and was created by the reveal.
  EXPECT_TRUE(fs::is_directory(backups));
  ASSERT_EQ(app.fake_file_manager().revealed.size(), 1u);
  // The file manager receives the canonical path of the backups folder.
  EXPECT_EQ(app.fake_file_manager().revealed[0], fs::canonical(backups));
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(FlowsTest, RevealThatNothingTakesIsReportedWithThePlace) {
  // Both failure modes lead to the same warning, which ends with the folder's canonical path.
  for (const char* failure : {"reveal", "reveal-later"}) {
    fake().clear();
    app.fake_file_manager().failures.fail(failure);
    handle_menu_event(app, "data-reveal-menu");
    expect_warning("バックアップ", "ファイルマネージャーで開けませんでした。次の場所にあります。\n" + fs::canonical(backups).string());
    // The failure is turned off again so the next round starts clean.
    app.fake_file_manager().failures.fail(failure, false);
  }
}

// --- automatic backups ----------------------------------------------------------

BackupEntry entry_at(BackupKind kind, UtcTime t) {
  // Builds a listed entry stamped at `t`, 10 bytes in size, named as write_backup would name it.
  const std::string stamp = backup_stamp(t);
  return BackupEntry{backup_file_name(kind, stamp), stamp, 10, kind};
}

// An empty or different recorded version asks for a pre-update backup whatever exists; otherwise
// an automatic one is due once the newest automatic stamp is at least 86400 seconds old, in the
// future, or unreadable, and milliseconds are ignored.
TEST(AutoBackupDue, DecisionTable) {
  const std::string v = "0.2.1";
  struct Case {
    const char* what;
    std::string version;
    std::vector<BackupEntry> backups;
    std::optional<BackupKind> due;
  } cases[] = {
      {"new settings", "", {entry_at(BackupKind::Auto, kNow)}, BackupKind::PreUpdate},
      {"older version", "0.2.0", {}, BackupKind::PreUpdate},
      {"no auto backup", v, {}, BackupKind::Auto},
      {"a day old", v, {entry_at(BackupKind::Auto, kNow - 86400s)}, BackupKind::Auto},
      {"a second younger", v, {entry_at(BackupKind::Auto, kNow - 86399s)}, std::nullopt},
      {"milliseconds are ignored", v, {entry_at(BackupKind::Auto, kNow - 86400s + 500ms)}, BackupKind::Auto},
      {"in the future", v, {entry_at(BackupKind::Auto, kNow + 1s)}, BackupKind::Auto},
      {"only other kinds are recent", v,
       {entry_at(BackupKind::Manual, kNow), entry_at(BackupKind::PreUpdate, kNow), entry_at(BackupKind::Auto, kNow - 90000s)},
       BackupKind::Auto},
      {"unreadable stamp", v, {BackupEntry{"tvk-auto-20261399T000000000Z.json", "20261399T000000000Z", 1, BackupKind::Auto}},
       BackupKind::Auto},
      {"only the newest auto counts", v,
       {entry_at(BackupKind::Auto, kNow - 10s), entry_at(BackupKind::Auto, kNow - 100000s)}, std::nullopt},
  };
  // Other kinds never count; only the newest automatic entry decides.
  for (const auto& c : cases) EXPECT_EQ(auto_backup_due(c.version, c.backups, kNow), c.due) << c.what;
}

class AutoBackupTest : public testing::BackupFixture {};

TEST_F(AutoBackupTest, ThrottleLetsOneCheckThroughPer600Seconds) {
  const auto t0 = MonotonicClock::now();
  // A clock source that always returns `t`, so each trigger sees exactly the instant given; the
  // 0ms delay queues a check at once.
  auto at = [](MonotonicInstant t) { return MonotonicSource([t] { return t; }); };
  // The first trigger passes; the three after it fall within 600 seconds of it or lie before it,
  // so they are dropped.
  schedule_auto_backup(app, at(t0), 0ms);
  schedule_auto_backup(app, at(t0 + 599s + 999ms), 0ms);
  // A trigger whose instant lies before the stored one (it read the clock
  // first but took the lock second) has waited no time at all.
  schedule_auto_backup(app, at(t0 - 1ms), 0ms);
  schedule_auto_backup(app, at(t0 - 3600s), 0ms);
  ASSERT_TRUE(app.wait_queued(1, 5s));
  // Gives any stray queued check time to appear before the count is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app.queued(), 1u);
  // Exactly 600 seconds after the first, so a second check is let through.
  schedule_auto_backup(app, at(t0 + 600s), 0ms);
  ASSERT_TRUE(app.wait_queued(2, 5s));
  // Each check runs on the main thread: a pre-update job, then a refusal
  // (one is live) that shows nothing.
  EXPECT_EQ(app.drain(), 2u);
  EXPECT_EQ(main->evals().size(), 1u);
  auto slot = state->storage_job.lock();
  EXPECT_EQ(std::get<StorageJobRequest::Backup>((*slot)->request.value).kind, BackupKind::PreUpdate);
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(AutoBackupTest, CheckStartsNothingOffTheSite) {
  // On the offline page the check starts no job, runs no script and shows no dialog.
  main->set_url("tvk://localhost/offline.html?to=x");
  run_auto_backup_check(app, kNow);
  EXPECT_TRUE(main->evals().empty());
  EXPECT_FALSE(job_present());
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(AutoBackupTest, RecordedVersionLeadsToADailyAutoBackup) {
  // 0.2.1 is the version the decision table uses for its daily cases, so only the age of the
  // newest automatic backup decides here.
  state->settings.lock()->last_shell_version = "0.2.1";
  write_backup(backups, BackupKind::Auto, "{}", kNow - 3600s).value();
  // The automatic backup is an hour old, so nothing starts.
  run_auto_backup_check(app, kNow);
  EXPECT_TRUE(main->evals().empty());
  // A day later the same backup is 25 hours old, so an automatic job starts.
  run_auto_backup_check(app, kNow + 86400s);
  auto slot = state->storage_job.lock();
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ(std::get<StorageJobRequest::Backup>((*slot)->request.value).kind, BackupKind::Auto);
}

}  // namespace
}  // namespace tvk
