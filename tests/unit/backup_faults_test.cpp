// Backups and settings on a full disk and in read-only folders: real small
// file systems, mounted in a mount namespace of the test's own thread (the
// rest of the machine never sees them). Skipped where mounting is not
// allowed.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "backup/backup_files.h"
#include "backup_fixture.h"
#include "lib/commands.h"
#include "lib/settings.h"
#include "lib/storage_jobs.h"
#include "platform/command_args.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using testing::snapshot_text;

// Runs `body` on a thread with a private mount namespace; the text is why
// it could not (then the test is skipped).
std::string in_private_mounts(const std::function<void()>& body) {
  // Stays empty when the private namespace was set up; the worker thread writes it and the caller
  // reads it only after join, so no lock is needed.
  std::string why;
  // unshare(CLONE_NEWNS) changes only the calling thread, so a fresh thread takes the new
  // namespace and the test's own thread keeps its usual view of the mounts.
  std::thread([&] {
    // Making "/" recursively private stops the mounts made in `body` from spreading to the shared
    // namespace; both calls need privileges, and either failing turns into a skipped test, not a
    // failure.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    // An ASSERT in `body` returns only from `body`'s lambda, on this thread; callers must set
    // their results in an order that makes an early return visible afterwards.
    body();
  }).join();
  return why;
}

// The size option caps how much the tmpfs can hold, which is how the tests produce ENOSPC (for
// example "256k" for the data folder); mode 0700 gives a folder only the owner can enter.
bool mount_tmpfs(const fs::path& at, const char* size) {
  fs::create_directories(at);
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size + ",mode=0700").c_str()) == 0;
}

// MS_REMOUNT with MS_BIND changes only this mount point's flags to read-only, keeping the files
// written before; false means the platform refused, which the caller turns into a skip.
bool remount_read_only(const fs::path& at) {
  return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Sorted, so the comparisons below do not depend on the order the directory happens to return.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class BackupFaultsTest : public testing::BackupFixture {
 protected:
  // Builds a call to handler `name` with JSON `args` from the main window, then runs the queued
  // fake tasks so work posted elsewhere finishes now; the first answer decides the result, and a
  // failed answer carries its message as a JSON string.
  Result<std::string> command(const std::string& name, const std::string& args) {
    auto c = testing::make_call(name, args, main);
    invoke_handler(app, c.call);
    app.fake_tasks().run_all();  // here, inside the private mounts
    // Throws if the handler gave no answer at all, which fails the test instead of reading past
    // the end.
    auto a = c.responder->answers().at(0);
    if (a.ok) return a.json;
    return make_error(parse_json(a.json).value().as_string());
  }
  // Sends one snapshot_put for the current job: the token comes from the job slot, `role` names
  // which text this is ("target" or "pre"), and the body is JSON-quoted.
  Result<std::string> put(const std::string& role, const std::string& body) {
    return command("snapshot_put", "{\"nonce\":\"" + started_token() + "\",\"role\":\"" + role +
                                       "\",\"body\":" + platform::json_quote(body) + "}");
  }
};

TEST_F(BackupFaultsTest, FullDiskKeepsEarlierFilesWholeAndLeavesNoTemporary) {
  // 40 KiB of filler fits in the 256k data tmpfs; the 600 KiB text below cannot, so writing it
  // fails for lack of space.
  const std::string small = snapshot_text(testing::kSite, std::string(40 * 1024, 's'));
  const std::string huge = snapshot_text(testing::kSite, std::string(600 * 1024, 'h'));
  std::string first_name, stderr_text;
  std::vector<std::string> after;
  // Both start as successes, so the EXPECT_FALSE checks below pass only if `put` really ran and
  // failed.
  Result<std::string> target = std::string(), pre = std::string();
  std::vector<testing::FakeDialogs::Shown> shown;
  Result<void> settings_saved;
  std::string settings_after;

  const std::string why = in_private_mounts([&] {
    // Returning here leaves `first_name` empty, which the check after the lambda turns into a
    // skip.
    if (!mount_tmpfs(dir.path() / "data", "256k") || !mount_tmpfs(dir.path() / "config", "16k")) return;
    // This earlier backup must come through the later failed write whole and alone.
    first_name = write_backup(backups, BackupKind::Manual, small, std::chrono::system_clock::now()).value().name;

    {
      // The capture's scope covers only the backup job, so `stderr_text` holds that job's log line
      // and nothing from the restore.
      testing::StderrCapture err;
      ASSERT_TRUE(start_storage_job(app, StorageJobRequest{StorageJobRequest::Backup{std::nullopt, BackupKind::Manual}}));
      target = put("target", huge);
      stderr_text = err.text();
    }
    // A restore job first asks the page for a "pre" copy of the current data; the huge text cannot
    // fit either, and the test expects the restore to be called off with its own dialog.
    ASSERT_TRUE(start_storage_job(app, StorageJobRequest{StorageJobRequest::Restore{std::make_shared<const std::string>(small)}}));
    pre = put("pre", huge);
    // Read after both failures: a leftover temporary file from either write would show up here.
    after = entries_of(backups);
    shown = dialogs();

    // settings.json: a first save fits, a second one that cannot fit fails
    // and leaves the first whole.
    Settings s;
    // Default settings fit in the 16k config tmpfs.
    ASSERT_TRUE(save_settings(state->settings_path, s));
    // A path of 64 KiB plus the slash cannot fit in 16k, so this save has to fail with ENOSPC.
    s.start_path = "/" + std::string(64 * 1024, 'p');
    settings_saved = save_settings(state->settings_path, s);
    // Read while the tmpfs is still mounted; it must still be the first save's text, which shows
    // that the failed save did not truncate the file.
    settings_after = testing::file_text(*state->settings_path);
    ::umount2((dir.path() / "data").c_str(), MNT_DETACH);
    ::umount2((dir.path() / "config").c_str(), MNT_DETACH);
  });
  // `first_name` is set only after both mounts succeeded, so an empty name with an empty `why`
  // means tmpfs was refused.
  if (!why.empty() || first_name.empty()) GTEST_SKIP() << (why.empty() ? "tmpfs could not be mounted" : why);

  EXPECT_FALSE(target);
  EXPECT_EQ(target.message(), "保存できませんでした");
  EXPECT_EQ(stderr_text, "[tvk] バックアップを保存できませんでした\n");
  EXPECT_FALSE(pre);
  EXPECT_EQ(pre.message(), "控えを保存できませんでした");
  // Both failed jobs must have cleared the job slot.
  EXPECT_FALSE(job_present());
  EXPECT_EQ(after, std::vector<std::string>{first_name});  // no temporary file, the first file alone
  // One dialog per failed job: the backup's first, then the restore's.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "バックアップを保存できませんでした。空き容量を確認してください。");
  EXPECT_EQ(shown[1].title, "データを戻す");
  EXPECT_EQ(shown[1].text, "戻す前の控えを保存できないため中止しました。空き容量を確認してください。");
  EXPECT_FALSE(settings_saved);
  EXPECT_EQ(settings_saved.message(), std::strerror(ENOSPC));
  EXPECT_EQ(settings_after, settings_json_text(Settings{}));
}

TEST_F(BackupFaultsTest, ReadOnlyFoldersRefuseWritesAndKeepWhatIsThere) {
  const std::string body = snapshot_text();
  std::string existing;
  // These also start as successes, so a failure must come from the calls made inside the mounts.
  Result<BackupEntry> direct = BackupEntry{};
  Result<std::string> exported = std::string();
  std::vector<std::string> backups_after, export_after;
  std::vector<testing::FakeDialogs::Shown> shown;
  // Set only after both remounts succeed; otherwise the test skips instead of asserting on writes
  // that never ran.
  bool mounted = false;

  const std::string why = in_private_mounts([&] {
    const fs::path out = dir.path() / "export";
    if (!mount_tmpfs(dir.path() / "data", "1m") || !mount_tmpfs(out, "1m")) return;
    // Written while the tmpfs is still writable; it must outlive the refused write below.
    existing = write_backup(backups, BackupKind::Auto, body, std::chrono::system_clock::now()).value().name;
    if (!remount_read_only(dir.path() / "data") || !remount_read_only(out)) return;
    mounted = true;
    // The folder is now read-only, so the write fails and reports EROFS.
    direct = write_backup(backups, BackupKind::Manual, body, std::chrono::system_clock::now());
    backups_after = entries_of(backups);
    ::umount2((dir.path() / "data").c_str(), MNT_DETACH);

    // The backups folder is writable again; only the export's folder is not.
    ASSERT_TRUE(start_storage_job(app, StorageJobRequest{StorageJobRequest::Backup{out / "mine.json", BackupKind::Manual}}));
    // The job saves its backup into the backups folder, which is writable again, while the copy to
    // the read-only export folder fails.
    exported = put("target", body);
    // The read-only folder must stay empty, with no partial file and no temporary file.
    export_after = entries_of(out);
    shown = dialogs();
    ::umount2(out.c_str(), MNT_DETACH);
  });
  if (!why.empty() || !mounted) GTEST_SKIP() << (why.empty() ? "read-only mounts are not available" : why);

  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.message(), std::strerror(EROFS));
  EXPECT_EQ(backups_after, std::vector<std::string>{existing});
  EXPECT_EQ(exported.value(), "null");  // the backup itself was saved
  EXPECT_TRUE(export_after.empty());
  // The data tmpfs is detached by now, so this listing sees the underlying folder, where only the
  // job's backup exists.
  EXPECT_EQ(list_backups(backups).size(), 1u);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "バックアップを書き出す");
  EXPECT_EQ(shown[0].text, "書き出せませんでした。保存先を確認してください。");
}

}  // namespace
}  // namespace tvk
