/*
 * Exercises the POSIX child-process runner through a small run helper that fills a ProgramRequest
 * and hands it to posix_child_processes().run. Each test writes a shell script into a scratch
 * folder, runs it, and checks the returned ProgramRun: captured stdout and stderr, how the child
 * ended and with what code, that input and stray descriptors are not passed on, that the time
 * limit kills what the child started, and that a program that cannot start comes back as an error.
 * running reads /proc to tell whether a leftover process still lives.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <fstream>
#include <iterator>
#include <sstream>

#include "double/temp_dir.h"

namespace tvk::platform {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

// The defaults are a ten-second limit and a 64 * 1024 byte cap on captured output; tests lower the
// limit to see a timeout or the cap to see output cut, as the 1000-byte case below does.
Result<ProgramRun> run(const std::string& program, std::vector<std::string> args,
                       std::chrono::milliseconds limit = 10s, std::size_t max_bytes = 64 * 1024) {
  ProgramRequest r;
  r.program = program;
  r.args = std::move(args);
  r.limit = limit;
  r.max_bytes = max_bytes;
  return posix_child_processes().run(r);
}

// Alive and not a zombie waiting for whoever adopted it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in /proc/<pid>/stat sits in parentheses and may itself hold ')' or spaces, so
  // the state letter is found from the last ')', one space after it. An empty read, as when the
  // process is gone, gives npos and counts as not running.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ChildProcess, CapturesBothStreamsAndTheExitStatus) {
  ScratchDir dir;
  // Each argument is printed between "out:" and "|", so an empty one still shows as "out:|"; the
  // exit code comes from EXIT, which the child inherits from this process's environment.
  const auto prog = dir.script("p", "printf 'out:%s|' \"$@\"; printf 'err line\\n' >&2; exit \"$EXIT\"\n");
  ::setenv("EXIT", "3", 1);
  // Arguments arrive as they are: no shell splits or expands them.
  auto r = run(prog, {"a b", "$(echo x)", "*", ""});
  ::unsetenv("EXIT");
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->end, ProgramRun::End::Exited);
  EXPECT_EQ(r->code, 3);
  EXPECT_FALSE(r->ok());
  // All four arguments arrive unchanged: the space is kept, $(echo x) is not run, * is not globbed
  // and the empty string still counts.
  EXPECT_EQ(r->out, "out:a b|out:$(echo x)|out:*|out:|");
  EXPECT_EQ(r->err, "err line\n");
}

TEST(ChildProcess, InputIsTheNullDeviceAndNoDescriptorLeaks) {
  ScratchDir dir;
  // cat reads input to its end, so it would hang if input were left open; then the child lists its
  // own descriptors in numeric order.
  const auto prog = dir.script("p", "cat; ls /proc/self/fd | sort -n | tr '\\n' ' '\n");
  // Without close-on-exec this descriptor would reach the child unless the runner closes extra
  // descriptors itself.
  const int inheritable = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  auto r = run(prog, {});
  ::close(inheritable);
  ASSERT_TRUE(r) << r.message();
  EXPECT_TRUE(r->ok());
  // 0 1 2, and the descriptor ls itself has open on the folder.
  std::istringstream fds(r->out);
  std::vector<int> open;
  for (int fd; fds >> fd;) open.push_back(fd);
  ASSERT_GE(open.size(), 3u);
  EXPECT_EQ(std::vector<int>(open.begin(), open.begin() + 3), (std::vector<int>{0, 1, 2}));
  EXPECT_LE(open.size(), 4u) << r->out;
}

TEST(ChildProcess, AProgramThatHangsIsKilledWithWhatItStartedAtTheLimit) {
  ScratchDir dir;
  const auto pidfile = dir.path() / "grandchild";
  // The grandchild keeps the pipes open; the group is killed with the child.
  const auto prog = dir.script("p", "printf started; sleep 30 & echo $! > '" + pidfile.string() + "'; wait\n");
  const auto t0 = std::chrono::steady_clock::now();
  // The 400ms limit cuts the script long before its 30-second sleep ends.
  auto r = run(prog, {}, 400ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->end, ProgramRun::End::TimedOut);
  EXPECT_EQ(r->out, "started");
  // Returning well under 5s shows the runner did not wait for the grandchild to close the pipes it
  // still holds.
  EXPECT_LT(took, 5s);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Polls up to 100 times at 20ms, about two seconds, since the kill may land a moment after run
  // returns.
  for (int i = 0; i < 100 && running(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running(grandchild)) << "the grandchild outlived the limit";
}

TEST(ChildProcess, AChildThatEndsIsNotWaitedForBecauseOfWhatItLeftRunning) {
  ScratchDir dir;
  const auto prog = dir.script("p", "sleep 30 & echo done\n");
  const auto t0 = std::chrono::steady_clock::now();
  // The 20s limit is above the 10s bound checked below, so passing shows run returned when the
  // script exited, neither by timing out nor after the sleep.
  auto r = run(prog, {}, 20s);
  ASSERT_TRUE(r) << r.message();
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(ChildProcess, SignalsAndLongOutput) {
  ScratchDir dir;
  // The shell signals itself, so end is Signalled and code holds the signal number rather than an
  // exit status.
  auto killed = run(dir.script("k", "kill -TERM $$\n"), {});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->end, ProgramRun::End::Signalled);
  EXPECT_EQ(killed->code, SIGTERM);

  // More than a pipe holds: the rest is read and dropped, the child ends.
  auto chatty = run(dir.script("c", "head -c 1000000 /dev/zero; echo end >&2\n"), {}, 10s, 1000);
  ASSERT_TRUE(chatty);
  EXPECT_TRUE(chatty->ok());
  EXPECT_EQ(chatty->out.size(), 1000u);
  // stderr is still read in full after stdout passed its cap.
  EXPECT_EQ(chatty->err, "end\n");
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
  ScratchDir dir;
  std::ofstream(dir.path() / "plain") << "not executable";
  for (const std::string& program :
       std::vector<std::string>{"/nonexistent/osascript", (dir.path() / "plain").string(), dir.path().string()}) {
    auto r = run(program, {"-e", "x"});
    EXPECT_FALSE(r) << program;
  }
}

}  // namespace
}  // namespace tvk::platform
