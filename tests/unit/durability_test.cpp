// What the data-file writers ask of the disk, seen through fsync, fdatasync
// and rename as this test binary interposes them: the new bytes are flushed
// before the rename makes them the file, and a backup's folder is flushed
// after it. A crash test cannot see a missing flush (the page cache outlives
// a killed process); these calls can.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth_trace/auth_trace.h"
#include "backup/backup_files.h"
#include "double/temp_dir.h"
#include "lib/auth_queue.h"
#include "lib/settings.h"

namespace {

// The calls of one thread while a Recorder lives; other threads are ignored.
std::mutex g_mutex;
std::vector<std::string>* g_calls = nullptr;
std::thread::id g_thread;

std::string fd_path(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "fd?";
}

void note(const std::function<std::string()>& what) {
  std::lock_guard lock(g_mutex);
  if (g_calls != nullptr && std::this_thread::get_id() == g_thread) g_calls->push_back(what());
}

template <class F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next_symbol<int (*)(int)>("fsync");
  note([fd] { return "flush " + fd_path(fd); });
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = next_symbol<int (*)(int)>("fdatasync");
  note([fd] { return "flush " + fd_path(fd); });
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = next_symbol<int (*)(const char*, const char*)>("rename");
  note([&] { return "rename " + std::filesystem::absolute(from).string() + " " + std::filesystem::absolute(to).string(); });
  return real(from, to);
}

namespace tvk {
namespace {

namespace fs = std::filesystem;

struct Recorder {
  Recorder() {
    std::lock_guard lock(g_mutex);
    g_calls = &calls;
    g_thread = std::this_thread::get_id();
  }
  ~Recorder() {
    std::lock_guard lock(g_mutex);
    g_calls = nullptr;
  }
  std::vector<std::string> calls;
};

TEST(Durability, FlushThenRenameThenFolderFlushWhereAsked) {
  testing::ScratchDir dir{"tvk-durable"};
  const fs::path root = fs::canonical(dir.path());
  const fs::path backups = root / "backups";
  struct Case {
    const char* what;
    // Writes the file and returns its final path.
    std::function<fs::path()> write;
    bool folder_flush;
  } cases[] = {
      {"backup file",
       [&] {
         auto entry = write_backup(backups, BackupKind::Auto, "{}", std::chrono::system_clock::now());
         EXPECT_TRUE(entry);
         return entry ? backups / entry->name : fs::path();
       },
       true},
      {"export copy",
       [&] {
         EXPECT_TRUE(write_export_copy(root / "out" / "mine.json", "{}"));
         return root / "out" / "mine.json";
       },
       false},
      {"settings",
       [&] {
         EXPECT_TRUE(save_settings(root / "settings.json", Settings{}));
         return root / "settings.json";
       },
       false},
      {"login queue",
       [&] {
         EXPECT_TRUE(write_auth_queue(root / "auth-callbacks.json", AuthQueue{}));
         return root / "auth-callbacks.json";
       },
       false},
      {"login trace",
       [&] {
         EXPECT_TRUE(append_auth_trace_line(root / "auth-trace.jsonl", "{\"stage\":\"x\"}"));
         return root / "auth-trace.jsonl";
       },
       false},
  };
  for (const auto& c : cases) {
    Recorder rec;
    const fs::path target = c.write();
    const auto& calls = rec.calls;
    ASSERT_EQ(calls.size(), c.folder_flush ? 3u : 2u) << c.what << ": " << ::testing::PrintToString(calls);
    // flush <tmp>, rename <tmp> <target>[, flush <folder>]
    ASSERT_TRUE(calls[0].starts_with("flush ")) << c.what;
    const std::string tmp = calls[0].substr(6);
    EXPECT_EQ(calls[1], "rename " + tmp + " " + target.string()) << c.what;
    EXPECT_EQ(fs::path(tmp).parent_path(), target.parent_path()) << c.what;
    EXPECT_NE(tmp, target.string()) << c.what;
    if (c.folder_flush) {
      EXPECT_EQ(calls[2], "flush " + target.parent_path().string()) << c.what;
    }
  }
}

}  // namespace
}  // namespace tvk
