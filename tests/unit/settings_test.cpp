// settings.json: the tolerant reader, the exact bytes written, and the
// atomic replacement with its failure paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/data_files.h"
#include "lib/settings.h"

namespace fs = std::filesystem;

namespace tvk {
namespace {

// mkdtemp replaces the X's with a unique name and creates the folder; the destructor removes it
// with all contents.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tvk-settings-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Binary mode with truncation writes the text byte for byte, so cases with a BOM, invalid UTF-8 or
// an embedded NUL reach the reader unchanged.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A read error becomes text instead of a failure, so a comparison shows why the file could not be
// read.
std::string read_text(const fs::path& p) {
  auto r = read_whole_file(p);
  return r ? r.value() : "<unreadable: " + r.message() + ">";
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // 07777 keeps the permission bits plus setuid, setgid and sticky, dropping the file type bits.
  return st.st_mode & 07777;
}

class SettingsFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir.path / "settings.json";
  // settings.tmp is the name temporary_path_for gives settings.json, so the tests can check it is
  // gone or block it.
  fs::path tmp = dir.path / "settings.tmp";
};

// Starts from the defaults and applies one change, so each case names only the fields it expects
// to differ.
Settings with(void (*change)(Settings&)) {
  Settings s = default_settings();
  change(s);
  return s;
}

TEST_F(SettingsFile, Defaults) {
  const Settings d = default_settings();
  EXPECT_EQ(d.reminder_hours, 0u);
  EXPECT_EQ(d.quiet_from, 22u);
  EXPECT_EQ(d.quiet_to, 8u);
  EXPECT_EQ(d.hotkey, "CmdOrCtrl+Shift+Y");
  EXPECT_EQ(d.start_path, "/");
  EXPECT_EQ(d.last_shell_version, "");

  EXPECT_EQ(load_settings(std::nullopt), d);
  EXPECT_EQ(load_settings(file), d);  // no file
  EXPECT_FALSE(fs::exists(file));     // and reading does not make one
  EXPECT_EQ(load_settings(dir.path), d);  // a folder is unreadable as a file
}

TEST_F(SettingsFile, LoadRules) {
  const Settings d = default_settings();
  struct Case {
    std::string text;
    Settings want;
  };
  // An object is read by key; an array fills fields by position in the order reminder_hours,
  // quiet_from, quiet_to, hotkey, start_path, last_shell_version, and fewer items keep the rest at
  // defaults. Numbers must be plain integers within 32 bits, and unknown keys may repeat and hold
  // any valid JSON. A repeated known key counts as a violation even when spelled with an escape,
  // as do a BOM and trailing bytes.
  const std::vector<Case> cases = {
      {R"({"reminder_hours":3})", with([](Settings& s) { s.reminder_hours = 3; })},
      {" \r\n\t{\"reminder_hours\":3}\r\n\t ", with([](Settings& s) { s.reminder_hours = 3; })},
      {R"({"quiet_to":4294967295,"quiet_from":0})", with([](Settings& s) {
         s.quiet_to = 4294967295u;
         s.quiet_from = 0;
       })},
      {R"({"hotkey":""})", with([](Settings& s) { s.hotkey = ""; })},
      {R"({"hotkey":"\u0041\n\u3042","start_path":"/quiz?a=1"})", with([](Settings& s) {
         s.hotkey = "A\n\xE3\x81\x82";
         s.start_path = "/quiz?a=1";
       })},
      {R"({"x":{"a":[1,{"b":null}]},"x":"again","y":[],"quiet_from":21})",
       with([](Settings& s) { s.quiet_from = 21; })},
      // Unknown keys are skipped whatever number they hold, however deep.
      {R"({"x":1e400,"reminder_hours":3})", with([](Settings& s) { s.reminder_hours = 3; })},
      {R"({"reminder_hours":3,"x":[-1e400,{"y":123456789012345678901234567890e999}]})",
       with([](Settings& s) { s.reminder_hours = 3; })},
      {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"reminder_hours\":3}",
       with([](Settings& s) { s.reminder_hours = 3; })},
      {R"({"hotk\u0065y":"k"})", with([](Settings& s) { s.hotkey = "k"; })},
      {"[1,21,7]", with([](Settings& s) {
         // Three items set the first three fields; hotkey, start_path and last_shell_version keep
         // their defaults.
         s.reminder_hours = 1;
         s.quiet_from = 21;
         s.quiet_to = 7;
       })},
      {R"([0,22,8,"k","/p","0.2.1"])", with([](Settings& s) {
         s.hotkey = "k";
         s.start_path = "/p";
         s.last_shell_version = "0.2.1";
       })},
      {"[]", d},
      {"{}", d},
      // Every violation gives the whole defaults, never a mix.
      {R"({"reminder_hours":3,"reminder_hours":3})", d},
      {R"({"reminder_hours":3,"hotk\u0065y":"a","hotkey":"b"})", d},
      {R"({"reminder_hours":1e400})", d},
      {R"({"reminder_hours":3,"x":1e})", d},
      {R"({"reminder_hours":3,"x":[1,]})", d},
      {R"({"reminder_hours":3,"x":"\ud800"})", with([](Settings& s) { s.reminder_hours = 3; })},
      {R"({"reminder_hours":3,"quiet_to":-1})", d},
      {R"({"reminder_hours":1.5})", d},
      {R"({"reminder_hours":1.0})", d},
      {R"({"reminder_hours":1e0})", d},
      {R"({"reminder_hours":4294967296})", d},
      {R"({"reminder_hours":"3"})", d},
      {R"({"reminder_hours":null})", d},
      {R"({"reminder_hours":3,"hotkey":null})", d},
      {R"({"hotkey":5})", d},
      {R"({"start_path":["/"]})", d},
      {R"({"reminder_hours":3} x)", d},
      {R"({"reminder_hours":3}})", d},
      {R"({"reminder_hours":3},)", d},
      {R"([1,2,3,"a","b","c",7])", d},
      {"\xEF\xBB\xBF{\"reminder_hours\":3}", d},
      {"{\"reminder_hours\":3,\"x\":\"\xFF\"}", d},
      {std::string("{\"reminder_hours\":3}\0", 21), d},
      {"", d},
      {" \n", d},
      {"null", d},
      {"3", d},
      {"\"x\"", d},
      {"true", d},
  };
  // Each case overwrites the same file, and the text is printed on failure to identify the row.
  for (const auto& c : cases) {
    write_text(file, c.text);
    EXPECT_EQ(load_settings(file), c.want) << "text: " << c.text;
  }
}

TEST_F(SettingsFile, SavedBytes) {
  ASSERT_TRUE(save_settings(file, default_settings()).ok());
  // Fields come in fixed order with two-space indents and no newline after the closing brace.
  const std::string want =
      "{\n"
      "  \"reminder_hours\": 0,\n"
      "  \"quiet_from\": 22,\n"
      "  \"quiet_to\": 8,\n"
      "  \"hotkey\": \"CmdOrCtrl+Shift+Y\",\n"
      "  \"start_path\": \"/\",\n"
      "  \"last_shell_version\": \"\"\n"
      "}";
  EXPECT_EQ(read_text(file), want);
  // The file is saved with mode 0600, and the temporary file is gone after the rename.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(tmp));

  Settings s = default_settings();
  s.reminder_hours = 3;
  s.hotkey = "Ctrl+\"Y\"\\\t";
  s.last_shell_version = "版0.2.1/β";
  ASSERT_TRUE(save_settings(file, s).ok());
  EXPECT_EQ(read_text(file),
            "{\n"
            "  \"reminder_hours\": 3,\n"
            "  \"quiet_from\": 22,\n"
            "  \"quiet_to\": 8,\n"
            "  \"hotkey\": \"Ctrl+\\\"Y\\\"\\\\\\t\",\n"
            "  \"start_path\": \"/\",\n"
            "  \"last_shell_version\": \"版0.2.1/β\"\n"
            "}");
  // Loading what was saved gives back the same settings, escapes included.
  EXPECT_EQ(load_settings(file), s);
}

TEST_F(SettingsFile, SaveWithoutPathTouchesNothing) {
  auto r = save_settings(std::nullopt, default_settings());
  ASSERT_FALSE(r.ok());
  // With no path the save fails with a fixed message, and the empty folder shows nothing was
  // written anywhere.
  EXPECT_EQ(r.message(), "設定の保存先がありません");
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST_F(SettingsFile, CreatesMissingFolders) {
  const fs::path nested = dir.path / "a" / "b" / "settings.json";
  ASSERT_TRUE(save_settings(nested, default_settings()).ok());
  EXPECT_EQ(load_settings(nested), default_settings());
  // umask can only be read by setting it, so it is set to 0 and restored at once. New folders get
  // 0777 minus that mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir.path / "a"), 0777u & ~mask);
}

TEST_F(SettingsFile, StaleTemporaryFileIsTruncatedAndReused) {
  // The stale temporary file is longer than the new text, so any leftover 'z' would show that it
  // was not truncated.
  write_text(tmp, std::string(5000, 'z'));
  Settings s = default_settings();
  s.reminder_hours = 1;
  ASSERT_TRUE(save_settings(file, s).ok());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(read_text(file), settings_json_text(s));
  EXPECT_EQ(load_settings(file), s);
}

TEST_F(SettingsFile, FailuresKeepTheOldFile) {
  Settings old_settings = default_settings();
  old_settings.reminder_hours = 3;
  ASSERT_TRUE(save_settings(file, old_settings).ok());
  const std::string old_bytes = read_text(file);
  Settings next = default_settings();
  next.reminder_hours = 1;

  // The temporary file's name is taken by a folder: the open fails.
  fs::create_directories(tmp / "inside");
  auto r = save_settings(file, next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Is a directory");
  EXPECT_EQ(read_text(file), old_bytes);
  fs::remove_all(tmp);

  // The target itself is a folder that cannot be replaced: the rename fails
  // and the written temporary file is removed.
  const fs::path blocked = dir.path / "blocked.json";
  fs::create_directories(blocked / "child");
  r = save_settings(blocked, next);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.message().empty());
  EXPECT_FALSE(fs::exists(dir.path / "blocked.tmp"));
  EXPECT_TRUE(fs::exists(blocked / "child"));

  // A parent "folder" that is a regular file.
  const fs::path plain = dir.path / "plain";
  write_text(plain, "x");
  // A path through a regular file fails when folders are created, and the file keeps its one byte.
  r = save_settings(plain / "sub" / "settings.json", next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Not a directory");
  EXPECT_EQ(read_text(plain), "x");

  EXPECT_EQ(load_settings(file), old_settings);
}

TEST(SettingsAtomicWrite, TemporaryPaths) {
  // The last extension is replaced by .tmp, or .tmp is added when there is none; a leading-dot
  // name counts as having none.
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/c/settings.json", "/c/settings.tmp"},
      {"/c/noext", "/c/noext.tmp"},
      {"/c/a.tar.gz", "/c/a.tar.tmp"},
      {"/c/.hidden", "/c/.hidden.tmp"},
      {"rel.json", "rel.tmp"},
      // Never the target itself, or a failed write would delete it.
      {"/c/export.tmp", "/c/export.tmp.tmp"},
  };
  for (const auto& [target, tmp] : cases) EXPECT_EQ(temporary_path_for(target), tmp) << target;
}

TEST(SettingsAtomicWrite, ForcedModeAndTmpNamedTarget) {
  TempDir dir;
  const fs::path target = dir.path / "queue.json";
  const fs::path tmp = dir.path / "queue.tmp";
  write_text(tmp, "stale");
  ::chmod(tmp.c_str(), 0644);
  // force_mode makes the target 0600 even though the stale temporary file it reuses was 0644.
  ASSERT_TRUE(write_file_atomic(target, "{}", AtomicWriteOptions{.force_mode = true}).ok());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_text(target), "{}");

  // A target named *.tmp that cannot be replaced stays as it was.
  const fs::path odd = dir.path / "odd.tmp";
  // odd.tmp gets odd.tmp.tmp as its temporary file, so the failed rename deletes that file and
  // leaves the target folder alone.
  fs::create_directories(odd / "child");
  EXPECT_FALSE(write_file_atomic(odd, "x").ok());
  EXPECT_TRUE(fs::exists(odd / "child"));
  EXPECT_FALSE(fs::exists(dir.path / "odd.tmp.tmp"));
}

}  // namespace
}  // namespace tvk
