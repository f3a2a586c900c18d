/*
 * Runs a program under posix_spawn with its standard output and error on two pipes, then polls
 * those pipes and a pidfd until the child ends or request.limit passes. read_available drains the
 * pipes, keeping at most max_bytes per stream. finished turns the wait status into a ProgramRun.
 * At the limit the child's process group is killed and the run is reported as TimedOut with what
 * was captured so far. posix_child_processes hands out one shared instance, which
 * App::child_processes also returns.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/app.h"

extern char** environ;

namespace tvk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on destruction or reset; -1 means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Reads what is there now; false at end of stream or on an error.
bool read_available(int fd, std::string& into, std::size_t max_bytes) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Bytes past max_bytes are read and dropped so the pipe keeps draining; room is zero once
      // the limit is reached.
      const std::size_t room = into.size() < max_bytes ? max_bytes - into.size() : 0;
      into.append(buf, std::min(room, std::size_t(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The read ends are non-blocking, so EAGAIN means drained for now with the stream still open.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

ProgramRun finished(int status, std::string out, std::string err) {
  ProgramRun r;
  if (WIFSIGNALED(status)) {
    r.end = ProgramRun::End::Signalled;
    r.code = WTERMSIG(status);
  } else {
    r.code = WEXITSTATUS(status);
  }
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class PosixChildProcesses final : public ChildProcesses {
 public:
  Result<ProgramRun> run(const ProgramRequest& request) override {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of the child except where the dup2 actions below copy
    // them to 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + std::strerror(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + std::strerror(errno));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    // Nothing else of this process leaks into the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // The child starts with no blocked signals and every signal at its default action, whatever
    // this process has set.
    posix_spawnattr_setsigdefault(&attr, &all);
    // A group of its own, so a child that runs out of time goes with
    // whatever it started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return make_error(request.program + ": " + std::strerror(spawned));
    // The parent's write ends must close, or the read ends would never report end of stream.
    out_write.reset();
    err_write.reset();
    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
    // Readable once the child has ended, even while something it started
    // keeps the pipes open.
    Fd exit_fd(int(::syscall(SYS_pidfd_open, pid, 0)));

    std::string out, err;
    bool out_open = true, err_open = true;
    const auto deadline = Clock::now() + request.limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd fds[3];
      nfds_t n = 0;
      if (out_open) fds[n++] = {out_read.get(), POLLIN, 0};
      if (err_open) fds[n++] = {err_read.get(), POLLIN, 0};
      // pidfd_open can fail and give -1; then only the pipes are watched.
      if (exit_fd.get() >= 0) fds[n++] = {exit_fd.get(), POLLIN, 0};
      if (n == 0) {
        // No pidfd and both streams closed: look for the end now and then.
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return finished(status, std::move(out), std::move(err));
        ::usleep(10000);
        continue;
      }
      // The wait is capped at 60000 ms so the count fits poll's int timeout; each round recomputes
      // what is left.
      const int ready = ::poll(fds, n, int(std::min<int64_t>(left.count(), 60000)));
      // A poll error other than an interrupt leaves the loop and takes the kill path below, as a
      // timeout does.
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        // A stream that reached end of stream or an error is left out of later polls.
        if (fds[i].fd == out_read.get()) out_open = read_available(out_read.get(), out, request.max_bytes);
        if (fds[i].fd == err_read.get()) err_open = read_available(err_read.get(), err, request.max_bytes);
        if (fds[i].fd == exit_fd.get()) {
          // Ended: what it wrote is in the pipes now.
          if (out_open) read_available(out_read.get(), out, request.max_bytes);
          if (err_open) read_available(err_read.get(), err, request.max_bytes);
          return finished(wait_for(pid), std::move(out), std::move(err));
        }
      }
    }

    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // The signals above go to the process group set up at spawn and to the child itself; waiting
    // then reaps the child.
    wait_for(pid);
    ProgramRun r;
    r.end = ProgramRun::End::TimedOut;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
  }
};

}  // namespace

ChildProcesses& posix_child_processes() {
  // One instance for the whole program; it has no members, so calls share no state.
  static PosixChildProcesses processes;
  return processes;
}

ChildProcesses& App::child_processes() { return posix_child_processes(); }

}  // namespace tvk::platform
