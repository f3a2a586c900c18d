// Single-instance guard, deep-link arguments, XDG folders and the window-state file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <cstring>

#include "platform/deep_links.h"
#include "platform/single_instance.h"
#include "platform/window_state_file.h"
#include "platform/xdg_folders.h"

namespace fs = std::filesystem;
using namespace tvk::platform;

namespace {

// Makes a fresh unique directory under /tmp with mkdtemp and removes it with all its contents at
// scope end, so each test's folders, locks and sockets are its own.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tvk-unit-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Collects the SecondLaunch values that a primary's callback delivers on another thread. The mutex
// guards got; wait_for blocks until at least n have arrived and returns false if they have not
// come after 5 s.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondLaunch> got;
  void push(SecondLaunch l) {
    std::lock_guard g(m);
    got.push_back(std::move(l));
    cv.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock g(m);
    return cv.wait_for(g, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

// Returns a stream socket connected to the Unix socket at socket_path, or -1. The path is cut to
// fit sun_path, and the socket is closed when connecting fails.
int connect_to(const fs::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// True once the other end closed `fd`, waiting up to `limit` for it.
bool closed_by_peer(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  pollfd p{fd, POLLIN, 0};
  // With the default limit of zero this only looks and does not wait; a timeout or poll error
  // counts as still open.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  // MSG_PEEK leaves data unread. A result of 0 is an orderly end and a negative result is an error
  // such as a reset, while a readable byte means the peer is still there.
  return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// A client that sends a byte every 50 ms and never ends its message.
struct Trickler {
  // If connect_to gave -1, the first send fails and the thread ends at once.
  explicit Trickler(const fs::path& socket_path) : fd(connect_to(socket_path)) {
    thread = std::thread([this] {
      // stop is read each round; the destructor sets it and joins before closing fd, so the thread
      // never sends on a closed descriptor.
      while (!stop) {
        // MSG_NOSIGNAL makes a send to a dropped connection fail instead of raising SIGPIPE, which
        // ends the loop.
        if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Trickler() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  int fd;
  std::atomic<bool> stop{false};
  std::thread thread;
};

}  // namespace

// The first acquire for an id becomes Primary and creates a folder named by the id with mode 0700.
// A second acquire with the same id becomes Secondary, and its args, cwd and activation token
// reach the primary's callback unchanged.
TEST(SingleInstance, SecondLaunchHandsOverArgsAndCwd) {
  TempDir dir;
  Inbox inbox;
  auto first = SingleInstance::acquire(dir.path, "com.example.app", {{"prog"}, "/"},
                                       [&](SecondLaunch l) { inbox.push(std::move(l)); });
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "com.example.app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  SecondLaunch second{{"prog", "--hidden", "com.talvenkoquiz.desktop://auth-callback?code=ü x"}, "/home/someone",
                      "mutter-token_TIME42"};
  // A secondary never receives launches, so it needs no callback.
  auto other = SingleInstance::acquire(dir.path, "com.example.app", second, nullptr);
  ASSERT_TRUE(other.ok()) << other.message();
  EXPECT_EQ((*other)->role(), SingleInstance::Role::Secondary);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, second.args);
  EXPECT_EQ(inbox.got[0].cwd, second.cwd);
  EXPECT_EQ(inbox.got[0].activation_token, second.activation_token);
}

// Either side may be of the version before activation tokens: a launch
// without one is that version's message, and its message reads as a launch
// without one.
TEST(SingleInstance, HandOverFormatStaysReadableAcrossVersions) {
  // Encoding leaves the activation_token key out entirely when the token is empty.
  EXPECT_EQ(encode_second_launch({{"p", "x"}, "/w", ""}), R"({"args":["p","x"],"cwd":"/w"})");
  // Key order is free, a token that is present must be a string, and cwd is required.
  struct Case {
    std::string text;
    bool ok;
    std::string token;
  } cases[] = {
      {R"({"args":["p"],"cwd":"/"})", true, ""},
      {R"({"args":["p"],"cwd":"/","activation_token":"t-1"})", true, "t-1"},
      {R"({"activation_token":"t-2","cwd":"/","args":[]})", true, "t-2"},
      {R"({"args":["p"],"cwd":"/","activation_token":7})", false, ""},
      {R"({"args":["p"],"activation_token":"t"})", false, ""},
  };
  for (const auto& c : cases) {
    auto got = decode_second_launch(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(got->activation_token, c.token) << c.text;
  }
}

// XDG_ACTIVATION_TOKEN wins when it is set and non-empty. An empty one counts as unset, so
// DESKTOP_STARTUP_ID is used; with neither set, the token is empty.
TEST(SingleInstance, ActivationTokenComesFromTheLaunchEnvironment) {
  struct Case {
    const char* wayland;
    const char* x11;
    std::string want;
  } cases[] = {
      {"wl-token", "x-token_TIME5", "wl-token"},
      {nullptr, "x-token_TIME5", "x-token_TIME5"},
      {"", "x-token_TIME5", "x-token_TIME5"},
      {nullptr, nullptr, ""},
  };
  auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  };
  for (const auto& c : cases) {
    set("XDG_ACTIVATION_TOKEN", c.wayland);
    set("DESKTOP_STARTUP_ID", c.x11);
    EXPECT_EQ(activation_token_from_env(), c.want);
  }
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  ::unsetenv("DESKTOP_STARTUP_ID");
}

// a ends with its block before the junk is written, so b finds no live primary yet a file in the
// socket's place.
TEST(SingleInstance, StaleSocketIsReplacedAfterTheFirstEnds) {
  TempDir dir;
  { auto a = SingleInstance::acquire(dir.path, "app", {{"p"}, "/"}, nullptr); ASSERT_TRUE(a.ok()); }
  // A leftover socket file from a crash must not make the next start a secondary.
  std::ofstream(dir.path / "app" / "instance.sock") << "junk";
  Inbox inbox;
  auto b = SingleInstance::acquire(dir.path, "app", {{"p"}, "/"}, [&](SecondLaunch l) { inbox.push(std::move(l)); });
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ((*b)->role(), SingleInstance::Role::Primary);
  // c reaching b's callback shows that b listens on a new socket rather than on the junk file.
  auto c = SingleInstance::acquire(dir.path, "app", {{"p", "x"}, "/"}, nullptr);
  ASSERT_TRUE(c.ok()) << c.message();
  ASSERT_TRUE(inbox.wait_for(1));
}

// A folder open to all users is refused outright; the peer-check part needs root and is skipped
// otherwise.
TEST(SingleInstance, RefusesASharedFolderAndIgnoresOtherUsers) {
  TempDir dir;
  fs::create_directory(dir.path / "open");
  ::chmod((dir.path / "open").c_str(), 0777);
  EXPECT_FALSE(SingleInstance::acquire(dir.path, "open", {{"p"}, "/"}, nullptr).ok());

  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Inbox inbox;
  auto a = SingleInstance::acquire(dir.path, "app", {{"p"}, "/"}, [&](SecondLaunch l) { inbox.push(std::move(l)); });
  ASSERT_TRUE(a.ok());
  // Let another user reach the socket at all, so only the peer check stands in the way.
  ::chmod(dir.path.c_str(), 0755);
  ::chmod((dir.path / "app").c_str(), 0755);
  ::chmod((*a)->socket_path().c_str(), 0777);
  // Prepared before fork: the child only makes system calls.
  const std::string msg = encode_second_launch({{"p", "evil"}, "/"});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (*a)->socket_path().c_str(), sizeof addr.sun_path - 1);
  // The child switches to uid 65534 and reports through its exit code: 2 means setuid failed, 3
  // means connect failed, 4 means a reply byte came back, and 0 means no reply.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // The server may drop a foreign peer before reading: that must not kill the child.
    (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char ack;
    ::_exit(::read(fd, &ack, 1) == 1 ? 4 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign peer was answered";
  // Gives the primary time to hand on anything it wrongly accepted before the inbox is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard g(inbox.m);
  EXPECT_TRUE(inbox.got.empty());
}

// Six idle connections and a trickler are open while a second launch comes in; that launch must
// finish within 3 s and still be delivered.
TEST(SingleInstance, IdleAndTricklingClientsHoldUpNoSecondLaunch) {
  TempDir dir;
  Inbox inbox;
  auto first = SingleInstance::acquire(dir.path, "app", {{"p"}, "/"}, [&](SecondLaunch l) { inbox.push(std::move(l)); });
  ASSERT_TRUE(first.ok()) << first.message();
  const fs::path sock = (*first)->socket_path();
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(connect_to(sock));
  auto trickler = std::make_unique<Trickler>(sock);

  auto second = std::async(std::launch::async, [&] {
    return SingleInstance::acquire(dir.path, "app", {{"p", "again"}, "/"}, nullptr).ok();
  });
  // Well under the message deadline of 5 s that each of them may use.
  const bool in_time = second.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // Served while the others were still connected, not after them.
  for (int fd : idle) EXPECT_FALSE(closed_by_peer(fd));
  EXPECT_FALSE(closed_by_peer(trickler->fd));
  for (int fd : idle) ::close(fd);
  trickler.reset();
  EXPECT_TRUE(in_time) << "the second launch waited behind idle clients";
  EXPECT_TRUE(second.get());
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"p", "again"}));
}

TEST(SingleInstance, AClientHasOneDeadlineForItsWholeMessage) {
  TempDir dir;
  // The message deadline is 300 ms and the trickler sends every 50 ms, so only a deadline counted
  // from the connection, not from the last byte, closes it.
  auto first = SingleInstance::acquire(dir.path, "app", {{"p"}, "/"}, nullptr, {.message = std::chrono::milliseconds(300)});
  ASSERT_TRUE(first.ok()) << first.message();
  const int idle = connect_to((*first)->socket_path());
  Trickler trickler((*first)->socket_path());
  // Bytes keep coming, yet the deadline holds.
  EXPECT_TRUE(closed_by_peer(trickler.fd, std::chrono::seconds(5)));
  EXPECT_TRUE(closed_by_peer(idle, std::chrono::seconds(5)));
  ::close(idle);
}

// The test holds the lock itself, with either a socket that queues connections and never answers
// or no socket at all. acquire with a 300 ms launch limit must end with SECOND_LAUNCH_UNANSWERED
// instead of waiting.
TEST(SingleInstance, ALaunchThatNobodyTakesEndsWithTheMessage) {
  struct Case {
    const char* what;
    bool listening;  // a socket that accepts into its backlog and never answers
  } cases[] = {{"listens, never answers", true}, {"holds the lock, never listens", false}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path folder = dir.path / "app";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // While this lock is held, acquire cannot become the primary.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int server = -1;
    if (c.listening) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, (folder / "instance.sock").c_str(), sizeof addr.sun_path - 1);
      server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(server, 8), 0);
    }
    auto launch = std::async(std::launch::async, [&] {
      auto r = SingleInstance::acquire(dir.path, "app", {{"p"}, "/"}, nullptr, {.launch = std::chrono::milliseconds(300)});
      // "<taken>" marks an unexpected success so that it shows in the comparison below.
      return r ? std::string("<taken>") : r.message();
    });
    const bool ended = launch.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Unblocks a launch that would wait for ever.
    if (server >= 0) ::close(server);
    EXPECT_TRUE(ended) << c.what;
    EXPECT_EQ(launch.get(), SECOND_LAUNCH_UNANSWERED) << c.what;
    ::close(lock);
  }
}

// The first argument is skipped even when it looks like a link. The scheme matches without regard
// to case but must be exact and followed by "://", so the bare scheme and a longer scheme are
// dropped.
TEST(DeepLinks, PicksSchemeUrlsAndBuildsPayload) {
  auto urls = deep_link_urls({"com.talvenkoquiz.desktop://ignored-program-path", "--hidden",
                              "com.talvenkoquiz.desktop://auth-callback?code=1", "https://x.example/",
                              "COM.TALVENKOQUIZ.DESKTOP://auth-callback?error=a", "com.talvenkoquiz.desktopx://y",
                              "com.talvenkoquiz.desktop", "com.talvenkoquiz.desktop://auth-\x9e?code=2"},
                             "com.talvenkoquiz.desktop");
  // The last one is not UTF-8: no URL, and it would make the payload invalid JSON.
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "com.talvenkoquiz.desktop://auth-callback?code=1");
  // The payload is a JSON array of strings: quotes are escaped, UTF-8 stays as it is, and no URLs
  // give "[]".
  EXPECT_EQ(deep_link_payload({"a:\"b\"", "c:日本"}), "[\"a:\\\"b\\\"\",\"c:日本\"]");
  EXPECT_EQ(deep_link_payload({}), "[]");
}

// An absolute XDG_CONFIG_HOME is used as given, while a relative one is ignored in favour of
// HOME/.config. An id containing ".." is refused. XDG_CONFIG_HOME is put back at the end.
TEST(XdgFolders, FollowTheEnvironment) {
  const char* saved_cfg = std::getenv("XDG_CONFIG_HOME");
  std::string keep = saved_cfg ? saved_cfg : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(xdg_config_dir("com.talvenkoquiz.desktop").value(), fs::path("/cfg/com.talvenkoquiz.desktop"));
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(xdg_config_dir("id").value(), fs::path("/home/u/.config/id"));
  EXPECT_FALSE(xdg_config_dir("../escape").ok());
  if (saved_cfg) ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

// A missing file reads as no states. Writing creates the parent folder, leaves no
// .window-state.tmp behind and gives the file mode 0600.
TEST(WindowStateFile, RoundTripsAndToleratesBadFiles) {
  TempDir dir;
  fs::path file = dir.path / "sub" / ".window-state.json";
  EXPECT_TRUE(read_window_states(file).empty());
  // Odd numbers too: each must read back as the very double written.
  WindowStates s{{"main", {1200, 800, 40, 60, true, false, true, false}},
                 {"preview-1", {7e202, 0.30000000000000004, -1.1111111111111111e65, 0}}};
  ASSERT_TRUE(write_window_states(file, s).ok());
  EXPECT_EQ(read_window_states(file), s);
  EXPECT_FALSE(fs::exists(dir.path / "sub" / ".window-state.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Entries are judged one by one: "main" with a string width and the non-object "x" are dropped
  // while "ok" survives. Text that is not JSON reads as empty.
  std::ofstream(file) << "{\"main\": {\"width\": \"wide\"}, \"ok\": {\"width\": 10}, \"x\": 3}";
  auto partial = read_window_states(file);
  EXPECT_EQ(partial.count("main"), 0u);
  EXPECT_EQ(partial.at("ok").width, 10);
  std::ofstream(file) << "not json";
  EXPECT_TRUE(read_window_states(file).empty());
}
