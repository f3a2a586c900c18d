// Backup files: names, stamps, the durable write with rotation and
// clean-up, the listing, labels, and the restore submenus' refill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "backup/backup_files.h"
#include "backup_fixture.h"
#include "lib/restore_menu.h"
#include "platform/data_files.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::LocalZone;
using testing::ScratchDir;

// 2026-12-14 18:30:51.123 UTC (and a bit more, which the stamp drops).
const UtcTime kT = sys_days(year(2026) / 12 / 14) + hours(18) + minutes(30) + seconds(51) + microseconds(123900);

// Keeps the permission bits along with setuid, setgid and sticky (07777); a missing file gives 0,
// which differs from any mode the tests expect.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Creates or truncates `p` and fills it with `size` bytes of 'x'; the default of 0 makes an empty
// file.
void touch(const fs::path& p, std::size_t size = 0) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(size, 'x');
}

// Keeps only the names, in the order given, so listings can be compared as whole vectors.
std::vector<std::string> names(const std::vector<BackupEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}


// Only the exact lower-case pattern with a known kind, 17 digits around an upper-case 'T', and a
// trailing 'Z' before ".json" parses.
TEST(BackupNames, ParseTable) {
  struct Case {
    const char* name;
    bool ok;
    BackupKind kind;
  } cases[] = {
      {"tvk-auto-20261214T183051123Z.json", true, BackupKind::Auto},
      {"tvk-pre-update-20261214T183051123Z.json", true, BackupKind::PreUpdate},
      {"tvk-pre-restore-20261214T183051123Z.json", true, BackupKind::PreRestore},
      {"tvk-pre-import-20261214T183051123Z.json", true, BackupKind::PreImport},
      {"tvk-manual-20261214T183051123Z.json", true, BackupKind::Manual},
      {"tvk-auto-20261399T183051123Z.json", true, BackupKind::Auto},  // digits only; the date is not checked
      {"tvk-auto-20261214T183051123.json", false, {}},
      {"tvk-daily-20261214T183051123Z.json", false, {}},
      {"tvk-auto-2026121xT183051123Z.json", false, {}},
      {"TVK-auto-20261214T183051123Z.json", false, {}},
      {"tvk-auto-20261214T183051123Z.JSON", false, {}},
      {"tvk-auto20261214T183051123Z.json", false, {}},
      {"tvk-pre-20261214T183051123Z.json", false, {}},
      {"tvk-auto-20261214t183051123Z.json", false, {}},
      {"tvk-.json", false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_backup_name(c.name);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    // Kind and stamp are compared only for cases that should parse; a wrong has_value is already
    // reported above.
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->first, c.kind) << c.name;
      // The stamp is the 19 characters before ".json": for "tvk-auto-20261214T183051123Z.json" (33
      // characters), substr(33 - 24, 19) gives "20261214T183051123Z".
      EXPECT_EQ(parsed->second, std::string(c.name).substr(std::string(c.name).size() - 24, 19)) << c.name;
    }
  }
}

// kT carries 123.9 ms; the stamp shows 123, so the fraction is truncated, not rounded up to 124.
TEST(BackupNames, StampIsUtcWithTruncatedMilliseconds) {
  EXPECT_EQ(backup_stamp(kT), "20261214T183051123Z");
  EXPECT_EQ(backup_file_name(BackupKind::PreUpdate, backup_stamp(kT)), "tvk-pre-update-20261214T183051123Z.json");
  // Seven milliseconds are zero-padded to three digits.
  EXPECT_EQ(backup_stamp(sys_days(year(1999) / 1 / 2) + milliseconds(7)), "19990102T000000007Z");
  auto parsed = parse_backup_stamp("20261214T183051123Z");
  ASSERT_TRUE(parsed);
  // Parsing gives whole seconds, so it matches kT floored to seconds, not kT itself.
  EXPECT_EQ(*parsed, floor<seconds>(kT));
  // Month 13 with day 99, February 30, hour 24 and minute 60 are each refused, although the name
  // parser accepts such digits.
  for (const char* bad : {"20261399T183051123Z", "20260230T000000000Z", "20261214T246051123Z", "20261214T186051123Z"})
    EXPECT_FALSE(parse_backup_stamp(bad)) << bad;
}

// Each label is local time to the minute, then the kind word and the size rounded up to whole KiB:
// 0 gives 0KB, 1024 gives 1KB, 1025 gives 2KB, 524288 gives 512KB; a stamp that will not parse
// gets a fallback instead of the time.
TEST(BackupLabels, TimeKindAndRoundedUpKilobytes) {
  // "JST-9" is UTC+9 in POSIX TZ form, so 18:30 UTC on 12/14 shows as 03:30 on 12/15.
  LocalZone zone("JST-9");
  struct Case {
    std::string stamp;
    uint64_t size;
    BackupKind kind;
    std::string label;
  } cases[] = {
      {"20261214T183051123Z", 0, BackupKind::Auto, "12/15 03:30（自動・0KB）"},
      {"20261214T183051123Z", 1024, BackupKind::Manual, "12/15 03:30（手動・1KB）"},
      {"20261214T183051123Z", 1025, BackupKind::PreRestore, "12/15 03:30（戻す前の控え・2KB）"},
      {"20260101T000000000Z", 524288, BackupKind::PreUpdate, "01/01 09:00（更新後の初回・512KB）"},
      {"20261399T183051123Z", 1, BackupKind::PreImport, "日時不明（移行前の控え・1KB）"},
  };
  for (const auto& c : cases) {
    BackupEntry e{"n", c.stamp, c.size, c.kind};
    EXPECT_EQ(backup_menu_label(e), c.label);
  }
}

TEST(WriteBackup, ModesContentAndNoTemporaryLeft) {
  ScratchDir dir;
  const fs::path folder = dir.path() / "a" / "backups";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);  // loosened: the write tightens it
  // The 7-byte body must come back as the entry's size field.
  auto written = write_backup(folder, BackupKind::Manual, "{\"x\":1}", kT);
  ASSERT_TRUE(written) << written.message();
  EXPECT_EQ(*written, (BackupEntry{"tvk-manual-20261214T183051123Z.json", "20261214T183051123Z", 7, BackupKind::Manual}));
  // The folder starts open to all and must end at 0700, with the file at 0600.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / written->name), 0600u);
  EXPECT_EQ(testing::file_text(folder / written->name), "{\"x\":1}");
  EXPECT_EQ(names(list_backups(folder)), std::vector<std::string>{written->name});
  // Exactly one entry in the folder, so the temporary file was renamed away rather than left
  // beside the backup.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(WriteBackup, SameMillisecondGetsTheNextFreeStamp) {
  ScratchDir dir;
  std::vector<std::string> stamps;
  // Three writes at the same instant of the same kind: each finds its stamp taken and moves up by
  // one millisecond, 123 to 124 to 125.
  for (int i = 0; i < 3; ++i) stamps.push_back(write_backup(dir.path(), BackupKind::Auto, "{}", kT).value().stamp);
  EXPECT_EQ(stamps, (std::vector<std::string>{"20261214T183051123Z", "20261214T183051124Z", "20261214T183051125Z"}));
  // Another kind does not collide with these.
  EXPECT_EQ(write_backup(dir.path(), BackupKind::Manual, "{}", kT).value().stamp, "20261214T183051123Z");
}

TEST(WriteBackup, RotationKeepsTheNewestOfItsKindOnly) {
  ScratchDir dir;
  write_backup(dir.path(), BackupKind::Manual, "{}", kT).value();
  write_backup(dir.path(), BackupKind::PreRestore, "{}", kT).value();
  // Eight automatic backups an hour apart, 18:30 to 01:30; automatic backups keep 7, so the 18:30
  // one goes and the oldest left is 19:30.
  for (int i = 0; i < 8; ++i) write_backup(dir.path(), BackupKind::Auto, "{}", kT + hours(i)).value();
  const auto all = list_backups(dir.path());
  const auto autos = backups_of_kind(all, BackupKind::Auto);
  ASSERT_EQ(autos.size(), 7u);
  EXPECT_EQ(autos.back().stamp, "20261214T193051123Z");  // the first (18:30) went
  // The 7 automatic backups plus the manual and the pre-restore one written first: 9.
  EXPECT_EQ(all.size(), 9u);

  // With the manual one from kT this makes 11 manual backups; 10 are kept, so the kT one goes and
  // the oldest left is one minute later, 18:31:51.123.
  for (int i = 1; i <= 10; ++i) write_backup(dir.path(), BackupKind::Manual, "{}", kT + minutes(i)).value();
  const auto manuals = backups_of_kind(list_backups(dir.path()), BackupKind::Manual);
  ASSERT_EQ(manuals.size(), 10u);
  EXPECT_EQ(manuals.back().stamp, "20261214T183151123Z");
}

// Retention counts per kind: 7 automatic, 3 pre-update, 5 pre-restore, 5 pre-import, 10 manual.
TEST(WriteBackup, RetentionPerKind) {
  struct Case {
    BackupKind kind;
    std::size_t kept;
  } cases[] = {{BackupKind::Auto, 7}, {BackupKind::PreUpdate, 3}, {BackupKind::PreRestore, 5},
               {BackupKind::PreImport, 5}, {BackupKind::Manual, 10}};
  for (const auto& c : cases) {
    ScratchDir dir;
    // The bystander is the oldest file in the folder, stamped 1000 hours earlier, and of another
    // kind; it must survive, which shows that rotation counts and removes only the kind being
    // written.
    const BackupKind other = c.kind == BackupKind::Manual ? BackupKind::Auto : BackupKind::Manual;
    const std::string bystander = write_backup(dir.path(), other, "{}", kT - hours(1000)).value().name;
    std::vector<std::string> written;
    // Two more than the limit, one minute apart, so exactly the two oldest are expected to go.
    for (std::size_t i = 0; i < c.kept + 2; ++i)
      written.push_back(write_backup(dir.path(), c.kind, "{}", kT + minutes(i)).value().name);
    const auto left = names(backups_of_kind(list_backups(dir.path()), c.kind));
    // The newest `kept`, newest first; the two oldest went.
    EXPECT_EQ(left, std::vector<std::string>(written.rbegin(), written.rbegin() + c.kept)) << backup_kind_word(c.kind);
    EXPECT_TRUE(fs::exists(dir.path() / bystander));
  }
}

TEST(WriteBackup, AfterTheClockWasSetBackTheFutureStampedFilesGoFirst) {
  ScratchDir dir;
  // Seven automatic backups written while the clock was a year ahead.
  std::vector<std::string> future;
  // Seven automatic backups, one day apart, starting a year past kT: already at the limit of 7.
  for (int i = 0; i < 7; ++i)
    future.push_back(write_backup(dir.path(), BackupKind::Auto, "{}", kT + days(365) + days(i)).value().name);
  // Then six real daily ones: each keeps its predecessors, and one stale
  // file goes per write, the one stamped nearest to now first.
  std::vector<std::string> real;
  // Each real write makes eight automatic backups, so one must go; the test expects it to be a
  // future-stamped one and never a real one.
  for (int i = 0; i < 6; ++i) {
    auto written = write_backup(dir.path(), BackupKind::Auto, "{\"day\":" + std::to_string(i) + "}", kT + days(i));
    ASSERT_TRUE(written) << written.message();
    real.push_back(written->name);
    for (const auto& name : real) EXPECT_TRUE(fs::exists(dir.path() / name)) << "day " << i << ": " << name;
    // The count stays at the limit after every write.
    EXPECT_EQ(backups_of_kind(list_backups(dir.path()), BackupKind::Auto).size(), 7u);
  }
  // The newest real backup holds its own text, not another day's.
  EXPECT_EQ(testing::file_text(dir.path() / real.back()), "{\"day\":5}");
  // After six writes only future[6], the latest-stamped future file, is left.
  for (std::size_t i = 0; i < future.size(); ++i) EXPECT_EQ(fs::exists(dir.path() / future[i]), i == 6) << future[i];

  // The listing, and so the restore menu, still shows stamps as they are.
  EXPECT_EQ(list_backups(dir.path()).front().name, future[6]);
}

TEST(WriteBackup, TheFileARestoreOrImportReadsFromStays) {
  struct Case {
    BackupKind kind;
    bool through_link;  // the source named by a symbolic link elsewhere
  } cases[] = {{BackupKind::PreRestore, false}, {BackupKind::PreImport, true}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const fs::path folder = dir.path() / "backups";
    std::vector<std::string> copies;
    // Five copies an hour apart, exactly the limit for these kinds, so the next write would
    // normally remove copies[0].
    for (int i = 0; i < 5; ++i) copies.push_back(write_backup(folder, c.kind, "{}", kT + hours(i)).value().name);
    fs::path source = folder / copies[0];  // the oldest of its kind
    if (c.through_link) {
      // The link lies outside the backups folder; the test expects the source to be protected even
      // when it is named through the link.
      fs::create_symlink(source, dir.path() / "chosen.json");
      source = dir.path() / "chosen.json";
    }
    // The last argument names the file being read from; the sixth copy is written and copies[0] is
    // kept, so six of the kind remain.
    auto pre = write_backup(folder, c.kind, "{\"pre\":1}", kT + hours(10), source);
    ASSERT_TRUE(pre) << pre.message();
    EXPECT_TRUE(fs::exists(folder / copies[0])) << backup_kind_word(c.kind);
    EXPECT_EQ(backups_of_kind(list_backups(folder), c.kind).size(), 6u);

    // Once nothing reads from it, it is the oldest and goes.
    write_backup(folder, c.kind, "{}", kT + hours(11)).value();
    // A write that names no source removes the stale oldest, bringing the count back to 5.
    EXPECT_FALSE(fs::exists(folder / copies[0])) << backup_kind_word(c.kind);
    EXPECT_EQ(backups_of_kind(list_backups(folder), c.kind).size(), 5u);
  }
}

// A leftover temporary file that follows the backup naming (".tvk-…json.tmp") is removed by the
// next write of any kind; other .tmp files and unrelated files are left alone.
TEST(WriteBackup, LeftoverTemporariesGoOthersStay) {
  ScratchDir dir;
  touch(dir.path() / ".tvk-auto-20200101T000000000Z.json.tmp", 5);
  touch(dir.path() / ".other.tmp");
  touch(dir.path() / "notes.txt");
  write_backup(dir.path(), BackupKind::PreImport, "{}", kT).value();
  EXPECT_FALSE(fs::exists(dir.path() / ".tvk-auto-20200101T000000000Z.json.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() / ".other.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
}

// A temporary file with exactly the name the write needs makes it fail with EEXIST; the write
// still removes that file and adds no backup.
TEST(WriteBackup, AnExistingTemporaryOfTheSameNameFailsTheWriteAndIsRemoved) {
  ScratchDir dir;
  const fs::path tmp = dir.path() / ".tvk-auto-20261214T183051123Z.json.tmp";
  touch(tmp, 3);
  auto written = write_backup(dir.path(), BackupKind::Auto, "{}", kT);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.message(), std::strerror(EEXIST));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(list_backups(dir.path()).empty());
}

// Only regular files with valid names are listed, newest stamp first; equal stamps fall in
// descending name order: pre-update, manual, auto.
TEST(ListBackups, RegularFilesOnlyNewestFirstEqualStampsByName) {
  ScratchDir dir;
  const std::string s = "20261214T183051123Z";
  for (const char* kind : {"auto", "manual", "pre-update"}) touch(dir.path() / ("tvk-" + std::string(kind) + "-" + s + ".json"), 10);
  touch(dir.path() / "tvk-auto-20261215T000000000Z.json", 2048);
  // A directory with a valid backup name is not listed.
  fs::create_directory(dir.path() / "tvk-auto-20301214T183051123Z.json");
  // A symbolic link is not listed, even though it points at a listed backup.
  fs::create_symlink(dir.path() / "tvk-auto-20261215T000000000Z.json", dir.path() / "tvk-auto-20311214T183051123Z.json");
  touch(dir.path() / "tvk-daily-20261214T183051123Z.json");
  // Extra bytes between kind and stamp make the name invalid; it is skipped without failing the
  // listing.
  touch(dir.path() / "tvk-auto-\xff\xfe-20261214T183051123Z.json");
  const auto list = list_backups(dir.path());
  EXPECT_EQ(names(list), (std::vector<std::string>{"tvk-auto-20261215T000000000Z.json", "tvk-pre-update-" + s + ".json",
                                                   "tvk-manual-" + s + ".json", "tvk-auto-" + s + ".json"}));
  // Sizes come from the file system: this one was filled with 2048 bytes.
  EXPECT_EQ(list[0].size, 2048u);
  EXPECT_EQ(list[1].kind, BackupKind::PreUpdate);
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list_backups(dir.path() / "missing").empty());
}

TEST(ExportCopy, LeavesTheUsersFilesBesideTheTargetAlone) {
  ScratchDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path target = out / "talvenko-backup.json";
  fs::create_directories(out);
  // Files a user may keep beside the target, under names a temporary
  // file could once have had.
  const std::vector<std::string> mine = {"talvenko-backup.tmp", "talvenko-backup.json.tmp", ".talvenko-backup.json.tmp"};
  // Each user file holds its own name, so any overwrite or swap shows up in the checks below.
  for (const auto& n : mine) std::ofstream(out / n) << "mine " << n;
  auto listing = [&] {
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(out)) all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
  };
  const auto before = listing();

  // The copy goes directly to the given path; the folder already exists here.
  ASSERT_TRUE(write_export_copy(target, "{\"a\":2}"));
  EXPECT_EQ(testing::file_text(target), "{\"a\":2}");
  EXPECT_EQ(mode_of(target), 0600u);
  auto with_target = before;
  with_target.push_back("talvenko-backup.json");
  std::sort(with_target.begin(), with_target.end());
  // Only the target was added: no temporary file left and no user file removed.
  EXPECT_EQ(listing(), with_target);

  // A failed rename (the target is a folder) leaves no temporary file and
  // the user's files as they were.
  fs::create_directory(out / "taken.json");
  // Renaming onto a directory fails; the call reports failure rather than throwing.
  EXPECT_FALSE(write_export_copy(out / "taken.json", "{}"));
  with_target.push_back("taken.json");
  std::sort(with_target.begin(), with_target.end());
  // The listing gains only the blocking folder itself.
  EXPECT_EQ(listing(), with_target);
  // The user's files keep their contents after both writes.
  for (const auto& n : mine) EXPECT_EQ(testing::file_text(out / n), "mine " + n);

  // A target whose folder cannot be made (a file stands in the way).
  touch(dir.path() / "file");
  // The parent path is a regular file, so its folder cannot be made and the write fails.
  EXPECT_FALSE(write_export_copy(dir.path() / "file" / "x.json", "{}"));
}

// 255 bytes is the usual per-name limit on Linux file systems; the copy must work at that length
// and just below it.
TEST(ExportCopy, ANameAtTheFileSystemsLimitWorks) {
  ScratchDir dir;
  for (std::size_t length : {251u, 255u}) {
    // Length minus 5 'b's plus ".json" makes a name of exactly `length` bytes.
    const std::string name = std::string(length - 5, 'b') + ".json";
    const fs::path target = dir.path() / name;
    auto written = write_export_copy(target, "{\"a\":3}");
    ASSERT_TRUE(written) << length << ": " << written.message();
    EXPECT_EQ(testing::file_text(target), "{\"a\":3}");
    EXPECT_EQ(mode_of(target), 0600u);
  }
  // Exactly the two targets: nothing temporary remains after either write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// "a" and "b" would both read 03:30 as manual at 2KB, so both show seconds; "c" is of another kind
// and "d" of another minute, so they keep the plain minute label.
TEST(RestoreLabels, EqualLabelsShowTheirSeconds) {
  LocalZone zone("JST-9");
  const std::vector<BackupEntry> entries = {
      {"a", "20261214T183051123Z", 2048, BackupKind::Manual},
      {"b", "20261214T183005000Z", 2048, BackupKind::Manual},  // a's twin to the minute
      {"c", "20261214T183004000Z", 2048, BackupKind::Auto},    // same minute, another kind
      {"d", "20261214T182959000Z", 2048, BackupKind::Manual},
  };
  std::vector<std::string> texts;
  for (const auto& item : restore_menu_items(entries)) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"12/15 03:30:51（手動・2KB）", "12/15 03:30:05（手動・2KB）",
                                             "12/15 03:30（自動・2KB）", "12/15 03:29（手動・2KB）"}));
}

// The restore submenus, refilled from the folder on the double.
class RestoreMenuTest : public testing::BackupFixture {
 protected:
  // Each submenu starts with a placeholder item, so the tests can see that a rebuild replaces old
  // children rather than appending to them.
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      auto sub = std::make_shared<testing::FakeSubmenu>();
      sub->children.push_back(std::make_shared<testing::FakeMenuItem>(platform::MenuItemSpec{}));
      subs.push_back(sub);
      // Registered through the state's locked menus, where rebuild_restore_menu looks for them.
      state->menus.lock()->restore_submenus.push_back(sub);
    }
  }
  std::vector<std::shared_ptr<testing::FakeSubmenu>> subs;
};

// With no backups each submenu holds exactly one disabled "restore-none" item.
TEST_F(RestoreMenuTest, EmptyFolderShowsOneDisabledItem) {
  rebuild_restore_menu(app);
  for (const auto& sub : subs) {
    ASSERT_EQ(sub->children.size(), 1u);
    EXPECT_EQ(sub->children[0]->spec.id, "restore-none");
    EXPECT_EQ(sub->children[0]->spec.text, "まだありません");
    EXPECT_FALSE(sub->children[0]->spec.enabled);
  }
}

// 10 manual, 5 pre-restore and 1 automatic backup make 16, more than the menu shows; the automatic
// one is stamped an hour later, so it comes first, and its 1500 bytes round up to 2KB.
TEST_F(RestoreMenuTest, ListsTheTwelveNewestWithTheirLabels) {
  for (int i = 0; i < 10; ++i) write_backup(backups, BackupKind::Manual, "{}", kT + minutes(i)).value();
  for (int i = 0; i < 5; ++i) write_backup(backups, BackupKind::PreRestore, "{}", kT + seconds(i)).value();
  write_backup(backups, BackupKind::Auto, std::string(1500, ' '), kT + hours(1)).value();
  rebuild_restore_menu(app);
  const auto entries = list_backups(backups);
  for (const auto& sub : subs) {
    // Both submenus are cut to RESTORE_MENU_LIMIT items, in listing order.
    ASSERT_EQ(sub->children.size(), RESTORE_MENU_LIMIT);
    EXPECT_EQ(sub->children[0]->spec.id, "restore:" + entries[0].name);
    EXPECT_EQ(sub->children[0]->spec.text, backup_menu_label(entries[0]));
    EXPECT_NE(sub->children[0]->spec.text.find("（自動・2KB）"), std::string::npos);
    EXPECT_EQ(sub->children[11]->spec.id, "restore:" + entries[11].name);
    // The last item shown is still enabled; only the empty placeholder is disabled.
    EXPECT_TRUE(sub->children[11]->spec.enabled);
  }
}

}  // namespace
}  // namespace tvk
