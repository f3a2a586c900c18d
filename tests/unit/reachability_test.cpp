/*
 * Tests the reachability probe: after a main-window navigation to the site, a probe waits a delay,
 * then only opens and closes a TCP connection to the page's host and port. When nothing answers,
 * it switches the main window to an offline page. A probe may act only while probe_is_current
 * holds for its generation and start time. That check is made before any network work and again on
 * the main thread in show_offline_page, so a later navigation or page-ok report cancels it.
 * Loopback listeners count the connections and check that no byte arrives, and closed ports give
 * refusals. The last tests cover the platform TCP helpers, including dropped packets in a private
 * network namespace.
 */
#include "lib/reachability.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "double/core_fixture.h"
#include "lib/app_state_access.h"
#include "lib/main_window.h"
#include "lib/navigation.h"
#include "lib/time_and_tokens.h"
#include "platform/tcp_connect.h"

namespace tvk {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::must_parse;
using testing::site;

// A TCP listener on loopback that counts the connections made to it.
class Listener {
 public:
  // The zeroed address leaves the port at 0, so bind lets the kernel pick a free port, which
  // getsockname reads back afterwards. The socket is nonblocking so that accept_all stops when no
  // connection is waiting.
  explicit Listener(int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    }
    // When socket, bind or listen fails, the descriptor is closed and ok() reports false; port_
    // then stays 0.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 128) != 0) {
      close();
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname fills the port in network byte order; ntohs turns it into the number tests put
    // in URLs.
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~Listener() { close(); }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Setting fd_ to -1 makes close idempotent, so an explicit close followed by the destructor
  // closes the descriptor once.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Takes every waiting connection; each must have sent nothing.
  int accept_all() {
    // accept4 on the nonblocking listener fails with nothing pending, which ends the loop; n
    // counts the connections taken.
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) {
      char byte;
      ::fcntl(c, F_SETFL, 0);
      // F_SETFL 0 made the accepted socket blocking, so read waits until the peer closes: 0 means
      // it closed without sending, 1 means a byte came. Call this only after the client is done,
      // or it blocks.
      EXPECT_EQ(::read(c, &byte, 1), 0) << "the probe sent data";
      ::close(c);
    }
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on loopback where nothing listens.
uint16_t closed_port() {
  // The port was just bound and is then closed, so a connection to it on loopback is refused
  // rather than accepted.
  Listener l;
  const uint16_t port = l.port();
  l.close();
  return port;
}

// Each entry of /proc/self/task is one thread of this process, so counting them measures threads
// started or ended by the probe.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls every 10 ms until the count is at most `count`; returns false if the deadline passes
// first.
bool wait_for_threads(size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (thread_count() > count)
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    else
      std::this_thread::sleep_for(10ms);
  return true;
}

// A probe is current only while nav_generation equals its generation and last_page_ok_ms is
// strictly below its start. For example, with start 1000, a report at 999 keeps it current, while
// one at 1000 or 1001 ends it. The last row checks that values near UINT64_MAX are compared
// without wrapping.
TEST(ReachabilityChecks, CurrentOnlyWhileNewestAndUnreported) {
  struct Case {
    uint64_t nav_generation, last_page_ok, generation, started;
    bool current;
  } cases[] = {
      {3, 0, 3, 1000, true},     // never reported
      {3, 999, 3, 1000, true},   // an earlier page's report
      {3, 1000, 3, 1000, false}, // the same millisecond counts as a report
      {3, 1001, 3, 1000, false},
      {4, 0, 3, 1000, false},    // a newer probe
      {2, 0, 3, 1000, false},
      {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX, UINT64_MAX, true},  // unsigned, no wrap
  };
  for (const auto& c : cases) {
    // Each case gets a fresh AppState, so no field set by an earlier row leaks into the next.
    AppStateInit init;
    init.site_url = must_parse(site("/"));
    AppState state(std::move(init));
    state.nav_generation = c.nav_generation;
    state.last_page_ok_ms = c.last_page_ok;
    EXPECT_EQ(probe_is_current(state, c.generation, c.started), c.current)
        << c.nav_generation << " " << c.last_page_ok << " " << c.generation << " " << c.started;
  }
}

// The host comes from the URL, brackets kept for IPv6; the port is the explicit one, else 443 for
// https and 80 for http. A URL without a host takes the site's host but still port 443, not the
// site's 8443.
TEST(ReachabilityChecks, TargetHostAndPort) {
  const Url site_url = must_parse("https://quiz.example:8443/");
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"https://localhost:8443/a?b#c", "localhost", 8443},
      {"https://quiz.example/", "quiz.example", 443},
      {"https://quiz.example:443/", "quiz.example", 443},
      {"http://quiz.example/", "quiz.example", 80},
      {"http://10.1.2.3:81/", "10.1.2.3", 81},
      {"https://[::1]:9/", "[::1]", 9},
      {"data:text/plain,x", "quiz.example", 443},  // no host: the site's; no default port: 443
  };
  for (const auto& c : cases) {
    const ProbeTarget t = probe_target(must_parse(c.url), site_url);
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
  }
}

// The whole target URL goes into the to= parameter percent-encoded, e.g. ':' as %3A, '/' as %2F,
// '?' as %3F. '*', '-', '.' and '_' stay, while '~' becomes %7E and '+' becomes %2B. The '%' of
// the parser's own escapes becomes %25, so its %20 for a space turns into %2520.
TEST(ReachabilityChecks, OfflinePageUrlCarriesTheWholeUrlFormEncoded) {
  struct Case {
    const char* url;
    const char* offline;
  } cases[] = {
      {"https://host/path?x=1", "tvk://localhost/offline.html?to=https%3A%2F%2Fhost%2Fpath%3Fx%3D1"},
      {"https://localhost:8443/a b/~*-._?q=漢 字&r=+#frag ment",
       // The parser's text is encoded: its own escapes get %25.
       "tvk://localhost/offline.html?to=https%3A%2F%2Flocalhost%3A8443%2Fa%2520b%2F%7E*-._%3Fq%3D%25E6%25BC%25A2%2520"
       "%25E5%25AD%2597%26r%3D%2B%23frag%2520ment"},
  };
  for (const auto& c : cases) EXPECT_EQ(offline_page_url("tvk://localhost", must_parse(c.url)), c.offline) << c.url;
}

class ReachabilityProbeTest : public ::testing::Test {
 protected:
  // Registers an AppState on the fake app and opens the "main" window at the site root; the tests
  // read that window's navigations.
  void SetUp() override {
    state = &testing::manage_app_state(app);
    main = app.add_window("main", site("/"));
  }
  // A probe as start_reachability_probe makes it, for `url`, not slept.
  ReachabilityProbe probe_for(const std::string& url) {
    ReachabilityProbe p;
    p.app = &app;
    p.probe_url = must_parse(url);
    p.delay = 0ms;
    // Incrementing nav_generation makes this probe the newest and every earlier probe stale, as
    // start_reachability_probe does per navigation.
    p.generation = ++state->nav_generation;
    // started_ms of now means any report made before this call counts as older than the probe.
    p.started_ms = now_ms();
    p.connect_timeout = 2s;
    p.state = app.state().try_get_shared<AppState>();
    return p;
  }
  FakeApp app;
  AppState* state = nullptr;
  std::shared_ptr<testing::FakeWindow> main;
};

TEST_F(ReachabilityProbeTest, UnreachableSiteSwitchesToTheOfflinePage) {
  const std::string url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/quiz?x=1#f";
  // The closed port refuses the connection, so the probe switches to the offline page for the full
  // URL, query and fragment included.
  reachability_probe_thread(probe_for(url));  // on the main thread: the switch runs inline
  EXPECT_EQ(main->navigations(), std::vector<std::string>{offline_page_url(app.asset_origin(), must_parse(url))});
}

TEST_F(ReachabilityProbeTest, ReachableSiteIsLeftAloneAndNothingIsSent) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  // The connection succeeds, so the probe leaves the window alone; accept_all's read check also
  // proves it sent no bytes.
  reachability_probe_thread(probe_for("https://127.0.0.1:" + std::to_string(listener.port()) + "/"));
  EXPECT_TRUE(main->navigations().empty());
  EXPECT_EQ(listener.accept_all(), 1);
}

TEST_F(ReachabilityProbeTest, AReportOrANewerProbeEndsItBeforeAnyNetworkWork) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/";

  auto reported = probe_for(url);
  // A report in the probe's own start millisecond already counts, so this probe must stop.
  state->last_page_ok_ms = reported.started_ms;
  reachability_probe_thread(reported);

  auto stale = probe_for(url);
  // The generation moves on after the probe was made, so stale is no longer the newest.
  ++state->nav_generation;
  reachability_probe_thread(stale);

  // Zero accepted connections shows both probes ended before connecting, not merely before
  // navigating.
  EXPECT_EQ(listener.accept_all(), 0);
  EXPECT_TRUE(main->navigations().empty());
}

TEST_F(ReachabilityProbeTest, TheSwitchChecksAgainOnTheMainThread) {
  const std::string url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/";
  // A report, or a navigation, while the probe was connecting.
  auto p = probe_for(url);
  // A report one millisecond after the start stands for a page that loaded while p was connecting.
  state->last_page_ok_ms = now_ms() + 1;
  show_offline_page(p);
  auto q = probe_for(url);
  ++state->nav_generation;
  show_offline_page(q);
  EXPECT_TRUE(main->navigations().empty());

  // Still current: the switch happens; without a main window nothing does.
  state->last_page_ok_ms = 0;
  auto r = probe_for(url);
  // With no report and an unchanged generation, show_offline_page navigates once.
  show_offline_page(r);
  EXPECT_EQ(main->navigations().size(), 1u);
  FakeApp bare;
  testing::manage_app_state(bare);
  r.app = &bare;
  // Pointed at an app that has no main window, with its generation reset to 0, r is expected to
  // make the call return without navigating anything.
  r.generation = 0;
  show_offline_page(r);
}

// A load that has already failed needs no wait: the main window's report of
// it switches at once, back to the page the probe was started for when that
// is the one that failed, and the probe has nothing left to decide.
TEST_F(ReachabilityProbeTest, AFailedLoadSwitchesAtOnceAndEndsTheProbe) {
  using platform::LoadFailure;
  const std::string origin = app.asset_origin();
  struct Case {
    const char* what;
    std::string probed, failed;
    LoadFailure failure;
    std::string offline;  // empty: no switch
  } cases[] = {
      {"no server, the fragment the request dropped kept", site("/quiz?x=1#part"), site("/quiz?x=1"),
       LoadFailure::Network, offline_page_url(origin, must_parse(site("/quiz?x=1#part")))},
      {"a refused certificate says so", site("/a"), site("/a"), LoadFailure::Certificate,
       offline_page_url(origin, must_parse(site("/a"))) + "&reason=certificate"},
      {"a redirect's target failed: that is the way back", site("/old"), site("/new"), LoadFailure::Network,
       offline_page_url(origin, must_parse(site("/new")))},
      {"another site's failure is none of the shell's", site("/"), "https://other.example/", LoadFailure::Network, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto probe = probe_for(c.probed);
    *state->probe_url.lock() = must_parse(c.probed);
    const auto before = main->navigations().size();
    platform::WindowEvent e;
    e.kind = platform::WindowEvent::Kind::LoadFailed;
    e.url = c.failed;
    e.failure = c.failure;
    // The event arrives as the window would send it, with the failed URL and failure kind. The
    // first case shows a failed URL lacking only the fragment still counts as the probed page.
    on_window_event(app, *main, e);
    const auto navigations = main->navigations();
    if (c.offline.empty()) {
      EXPECT_EQ(navigations.size(), before);
      continue;
    }
    ASSERT_EQ(navigations.size(), before + 1);
    EXPECT_EQ(navigations.back(), c.offline);
    // After a switch the probe is no longer current, so its thread would stop at its next check
    // without connecting.
    EXPECT_FALSE(probe_is_current(*state, probe.generation, probe.started_ms));
  }
}

// The injected failure of the window's navigate, then of the app's dispatch, must each produce its
// own fixed stderr line with the [tvk] prefix.
TEST_F(ReachabilityProbeTest, FailuresToPostOrToNavigateAreReported) {
  const std::string url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/";
  {
    testing::StderrCapture err;
    main->failures.fail("navigate");
    reachability_probe_thread(probe_for(url));
    EXPECT_EQ(err.text(), "[tvk] 圏外の案内を開けませんでした\n");
  }
  {
    testing::StderrCapture err;
    app.failures.fail("dispatch");
    reachability_probe_thread(probe_for(url));
    EXPECT_EQ(err.text(), "[tvk] 圏外の案内を更新できませんでした\n");
  }
}

TEST_F(ReachabilityProbeTest, AThreadPerProbeThatSleepsAndSwitchesFromTheMainThread) {
  const size_t before = thread_count();
  const Url url = must_parse("https://127.0.0.1:" + std::to_string(closed_port()) + "/late");
  // With a 100 ms delay, the probe runs on a new thread that sleeps, fails to connect and queues
  // the switch for the main thread.
  start_reachability_probe(app, url, 100ms);
  EXPECT_EQ(state->nav_generation.load(), 1u);
  EXPECT_EQ(thread_count(), before + 1);
  // The queued task is run only by drain, so until then the window must still have no navigation.
  ASSERT_TRUE(app.wait_queued(1, 10s));
  EXPECT_TRUE(main->navigations().empty());  // nothing touched the window off the main thread
  app.drain();
  EXPECT_EQ(main->navigations(), std::vector<std::string>{offline_page_url(app.asset_origin(), url)});
  // The probe thread exits once its work is queued, bringing the count back to where it started.
  EXPECT_TRUE(wait_for_threads(before, 10s));
}

// A page that redirects itself: every navigation starts a probe, but only
// the newest one may touch the network.
TEST_F(ReachabilityProbeTest, ABurstOfNavigationsMakesOneConnectionAttempt) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  const size_t before = thread_count();
  const Url url = must_parse("https://127.0.0.1:" + std::to_string(listener.port()) + "/hop");
  // Each call bumps the generation, so after the 300 ms sleep only the hundredth probe is still
  // current and connects. The other 99 end at their first check.
  for (int i = 0; i < 100; ++i) start_reachability_probe(app, url, 300ms);
  EXPECT_EQ(state->nav_generation.load(), 100u);
  ASSERT_TRUE(wait_for_threads(before, 20s));
  EXPECT_EQ(listener.accept_all(), 1);
  // The single connection succeeded, so no switch was queued.
  EXPECT_EQ(app.queued(), 0u);
}

// Every navigation of the main window to the site starts a probe; the
// offline page never does, so an unreachable site cannot loop.
TEST_F(ReachabilityProbeTest, SiteNavigationsStartProbesAndTheOfflinePageDoesNot) {
  // Site URLs return true and each bumps the generation once, for 2 after these two calls.
  EXPECT_TRUE(on_main_navigation(app, must_parse(site("/a"))));
  EXPECT_TRUE(on_main_navigation(app, must_parse(site("/b?x#y"))));
  EXPECT_EQ(state->nav_generation.load(), 2u);
  // The offline page is accepted but starts no probe, as the unchanged generation shows; another
  // origin is refused.
  EXPECT_TRUE(on_main_navigation(app, must_parse(offline_page_url(app.asset_origin(), must_parse(site("/b"))))));
  EXPECT_FALSE(on_main_navigation(app, must_parse("https://example.org/")));
  EXPECT_EQ(state->nav_generation.load(), 2u);
  // These probes sleep the release delay; they end on their own once this
  // application is gone.
}

TEST(TcpConnect, ListeningClosedAndLiteralAddresses) {
  Listener v4;
  ASSERT_TRUE(v4.ok());
  // A literal IPv4 address resolves to exactly that one address, and a connection to the listener
  // succeeds well inside 2 s.
  auto open = platform::resolve_tcp_addresses("127.0.0.1", v4.port());
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(platform::tcp_connect_within(open[0], 2s));
  EXPECT_EQ(v4.accept_all(), 1);

  auto closed = platform::resolve_tcp_addresses("127.0.0.1", closed_port());
  ASSERT_EQ(closed.size(), 1u);
  // The refusal comes at once, so this returns false without using the 2 s limit.
  EXPECT_FALSE(platform::tcp_connect_within(closed[0], 2s));

  // The first address that answers wins; a refusing one before it is passed.
  EXPECT_TRUE(platform::tcp_any_connects({closed[0], open[0]}, 2s));
  EXPECT_EQ(v4.accept_all(), 1);
  EXPECT_FALSE(platform::tcp_any_connects({}, 2s));

  Listener v6(AF_INET6);
  // IPv6 loopback can be missing on a host, so that part runs only when its listener could bind;
  // the bracketed literal resolves to one AF_INET6 address.
  if (v6.ok()) {
    auto six = platform::resolve_tcp_addresses("[::1]", v6.port());
    ASSERT_EQ(six.size(), 1u);
    EXPECT_EQ(six[0].family(), AF_INET6);
    EXPECT_TRUE(platform::tcp_connect_within(six[0], 2s));
  }
  auto local = platform::resolve_tcp_addresses("localhost", 443);
  EXPECT_FALSE(local.empty());
  // An empty host and brackets that are unclosed or do not hold an IPv6 address resolve to
  // nothing.
  for (const char* bad : {"", "[", "[::1", "[not-v6]"}) EXPECT_TRUE(platform::resolve_tcp_addresses(bad, 1).empty()) << bad;
}

// In a network namespace of its own (root only): an address whose packets go
// nowhere, and a name no resolver can answer.
TEST(TcpConnect, DroppedPacketsRunOutOfTimeInAPrivateNetwork) {
  // The child reports over this pipe, since assertions in a forked child would not reach the
  // parent's test results.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    // Exit code 77 means the new network namespace was not allowed, which the parent turns into a
    // skip; _exit keeps the child from running the parent's exit handlers.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    // A link whose far end never answers ARP: connections there hang.
    const char* setup =
        "ip link set lo up && ip link add tvk0 type veth peer name tvk1 && ip addr add 10.213.0.1/24 dev tvk0 && "
        "ip link set tvk0 up && ip link set tvk1 up";
    if (std::system(setup) != 0) ::_exit(78);
    const auto dropped = platform::resolve_tcp_addresses("10.213.0.2", 443);
    const auto t0 = std::chrono::steady_clock::now();
    const bool connected = !dropped.empty() && platform::tcp_connect_within(dropped[0], 300ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Names under .invalid never resolve, and this namespace has no route to a resolver.
    const bool unresolved = platform::resolve_tcp_addresses("tvk-nowhere.invalid", 443).empty();
    // The report is four space-separated numbers: addresses found, whether it connected,
    // milliseconds taken, and whether the name failed.
    const std::string report = std::to_string(dropped.size()) + " " + std::to_string(connected) + " " +
                               std::to_string(took.count()) + " " + std::to_string(unresolved);
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  char buf[128] = {};
  // Reading at most 127 bytes keeps the zeroed last byte as the terminator sscanf needs.
  const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace (needs root)";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the namespace could not be set up";
  ASSERT_GT(n, 0);
  size_t addresses = 0;
  // connected starts at 1 so a missing value cannot pass as a failed connect; sscanf must also
  // fill all four fields.
  int connected = 1, unresolved = 0;
  long took = 0;
  ASSERT_EQ(std::sscanf(buf, "%zu %d %ld %d", &addresses, &connected, &took, &unresolved), 4) << buf;
  EXPECT_EQ(addresses, 1u);
  EXPECT_EQ(connected, 0);
  // A drop must use nearly the whole 300 ms; an earlier failure would be a refusal or an error.
  EXPECT_GE(took, 290) << "the attempt failed before its time: not a drop";
  EXPECT_EQ(unresolved, 1);
}

}  // namespace
}  // namespace tvk
