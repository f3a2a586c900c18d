/*
 * Keeps one instance per identifier, using an exclusive flock on a file inside a private per-user
 * folder. The process that gets the lock becomes primary: it removes any old socket, binds a Unix
 * socket and starts a thread that runs listen_loop. A process that finds the lock taken becomes
 * secondary: forward sends its arguments, working folder and activation token as JSON and waits
 * for a one-byte acknowledgement before a deadline. The primary decodes each complete message in
 * hand_over and passes it to the handler on the listener thread. The destructor wakes that thread
 * through a pipe and joins it before closing anything it polls.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tvk::platform {
namespace {

// One mebibyte. A larger message is closed unanswered, which the secondary reports as not taken.
constexpr size_t kMaxMessage = 1 << 20;
// Clients served at once; more wait in the backlog until one is done,
// which takes at most the message deadline.
constexpr size_t kMaxClients = 64;

using Clock = std::chrono::steady_clock;

// Reads errno at the call, so it must be called before anything else can change errno.
Error errno_error(const std::string& what) { return make_error(what + ": " + std::strerror(errno)); }
// Every missed deadline in forward gives this same text.
Error unanswered() { return make_error(std::string(SECOND_LAUNCH_UNANSWERED)); }

// Fails when the path plus its terminating NUL does not fit in sun_path. The copy of size() + 1
// bytes includes that NUL.
bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Milliseconds until `deadline` for poll, rounded up so that a wake-up
// never comes before it; 0 once it has passed.
int poll_timeout(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Example: 1.2 ms left becomes 2, not 1.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits until `fd` is ready for `events`; false when the deadline passed
// first or the wait failed.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  // After EINTR the timeout is recomputed from the deadline, so retries never extend the wait.
  // Error or hang-up events also count as ready, and they then surface through the send or recv
  // that follows.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, poll_timeout(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Closes the socket on every return path of forward.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects and hands over; the primary answers one byte once it has read
// all. Everything, the connection included, has to happen before `limit`.
Result<void> forward(const std::filesystem::path& socket_path, const SecondLaunch& self,
                     std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return make_error("socket path too long");
  const auto deadline = Clock::now() + limit;
  const std::string message = encode_second_launch(self);
  FdCloser sock{-1};
  for (;;) {
    // Non-blocking, so connect, send and recv never wait past the deadline on their own. Each
    // attempt uses a fresh socket because a failed connect leaves the old one unusable.
    sock.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock.fd < 0) return errno_error("socket");
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    ::close(sock.fd);
    sock.fd = -1;
    // The primary holds the lock but may not listen yet, or its backlog is
    // full: try again until the deadline.
    if (err != ECONNREFUSED && err != ENOENT && err != EAGAIN) {
      // close may have overwritten errno, so the saved value is put back for the message.
      errno = err;
      return errno_error("connect to the running instance");
    }
    if (Clock::now() >= deadline) return unanswered();
    // Retries at most every 50 ms and never sleeps past the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - Clock::now()));
  }
  // Sends resume at off after partial writes. A zero return or any other error means the primary
  // dropped the connection.
  for (size_t off = 0; off < message.size();) {
    const ssize_t n = ::send(sock.fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_ready(sock.fd, POLLOUT, deadline)) return unanswered();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return make_error("the running instance did not take the launch");
    }
  }
  ::shutdown(sock.fd, SHUT_WR);
  // The write shutdown gives the primary end-of-file, which is how it knows the message is
  // complete. A close with no byte first (recv returns 0) means the primary refused the message.
  for (;;) {
    char ack = 0;
    const ssize_t n = ::recv(sock.fd, &ack, 1, 0);
    if (n == 1) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!wait_ready(sock.fd, POLLIN, deadline)) return unanswered();
      continue;
    }
    return make_error("the running instance did not take the launch");
  }
}

}  // namespace

// Returns the first non-empty variable of the two, in this order, or an empty string when neither
// is set.
std::string activation_token_from_env() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

// The token key is left out when it is empty. Explicit lengths keep any embedded NUL bytes.
std::string encode_second_launch(const SecondLaunch& launch) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("args");
  w.StartArray();
  for (const auto& a : launch.args) w.String(a.data(), static_cast<rapidjson::SizeType>(a.size()));
  w.EndArray();
  w.Key("cwd");
  w.String(launch.cwd.data(), static_cast<rapidjson::SizeType>(launch.cwd.size()));
  if (!launch.activation_token.empty()) {
    w.Key("activation_token");
    w.String(launch.activation_token.data(), static_cast<rapidjson::SizeType>(launch.activation_token.size()));
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

Result<SecondLaunch> decode_second_launch(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) return make_error(std::string("bad hand-over: ") + rapidjson::GetParseError_En(doc.GetParseError()));
  // Members other than args, cwd and activation_token are ignored. A missing token leaves the
  // field empty.
  if (!doc.IsObject() || !doc.HasMember("args") || !doc["args"].IsArray() || !doc.HasMember("cwd") ||
      !doc["cwd"].IsString())
    return make_error("bad hand-over: expected {args, cwd}");
  SecondLaunch out;
  for (const auto& a : doc["args"].GetArray()) {
    if (!a.IsString()) return make_error("bad hand-over: argument is not a string");
    out.args.emplace_back(a.GetString(), a.GetStringLength());
  }
  out.cwd.assign(doc["cwd"].GetString(), doc["cwd"].GetStringLength());
  if (auto token = doc.FindMember("activation_token"); token != doc.MemberEnd()) {
    if (!token->value.IsString()) return make_error("bad hand-over: activation_token is not a string");
    out.activation_token.assign(token->value.GetString(), token->value.GetStringLength());
  }
  return out;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& runtime_dir,
                                                                const std::string& identifier,
                                                                const SecondLaunch& self, Handler on_second,
                                                                InstanceDeadlines deadlines) {
  // inst owns every descriptor opened below, so an early error return destroys it and the
  // destructor closes whatever was opened.
  std::unique_ptr<SingleInstance> inst(new SingleInstance());
  std::filesystem::path dir = runtime_dir / identifier;
  // An existing folder is accepted here and checked just below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error("create " + dir.string());
  struct stat st {};
  // lstat does not follow links, so a symlink in the folder's place fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return errno_error("stat " + dir.string());
  // A folder with mode 0755 gives 0755 & 077 = 055, so it is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return make_error(dir.string() + " is not a private folder of this user");
  inst->socket_path_ = dir / "instance.sock";

  std::filesystem::path lock_path = dir / "instance.lock";
  inst->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (inst->lock_fd_ < 0) return errno_error("open " + lock_path.string());
  // LOCK_NB fails at once instead of waiting. The lock lasts as long as lock_fd_ stays open, and
  // the kernel drops it when the process ends.
  if (::flock(inst->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return errno_error("lock " + lock_path.string());
    // A secondary keeps its lock descriptor but never listens. It returns once forward has
    // succeeded.
    inst->role_ = Role::Secondary;
    if (auto r = forward(inst->socket_path_, self, deadlines.launch); !r) return r.error();
    return inst;
  }

  // The lock is ours: any socket left there is stale.
  inst->role_ = Role::Primary;
  ::unlink(inst->socket_path_.c_str());
  sockaddr_un addr{};
  if (!fill_address(inst->socket_path_, addr)) return make_error("socket path too long");
  inst->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (inst->listen_fd_ < 0) return errno_error("socket");
  // Under umask 077 the socket file is created for its owner only. The old mask is restored right
  // after bind.
  mode_t old = ::umask(077);
  int rc = ::bind(inst->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return errno_error("bind " + inst->socket_path_.string());
  if (::listen(inst->listen_fd_, 8) != 0) return errno_error("listen");
  // Lets the destructor break the listener out of an indefinite poll.
  if (::pipe2(inst->wake_pipe_, O_CLOEXEC) != 0) return errno_error("pipe");
  inst->on_second_ = std::move(on_second);
  inst->deadlines_ = deadlines;
  // Every field the thread reads is set before it starts. The raw pointer stays valid because the
  // destructor joins the thread before the object goes away.
  inst->listener_ = std::thread([p = inst.get()] { p->listen_loop(); });
  return inst;
}

// One poll loop serves every client at once, so an idle or slow one holds
// up nobody else; each has a deadline for its whole message.
void SingleInstance::listen_loop() {
  struct Client {
    int fd;
    std::string message;
    Clock::time_point deadline;
  };
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  // Closes only client sockets. The listening socket and the pipe are closed by the destructor.
  auto drop_all = [&] {
    for (auto& c : clients) ::close(c.fd);
  };
  for (;;) {
    fds.clear();
    // The layout is fixed: index 0 is the wake pipe, 1 is the listener, and client i sits at i +
    // 2.
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    // A full house leaves new connections in the backlog.
    fds.push_back({listen_fd_, static_cast<short>(clients.size() < kMaxClients ? POLLIN : 0), 0});
    auto first_deadline = Clock::time_point::max();
    for (const auto& c : clients) {
      fds.push_back({c.fd, POLLIN, 0});
      first_deadline = std::min(first_deadline, c.deadline);
    }
    // With no clients the poll waits without limit. Otherwise it wakes by the earliest deadline so
    // expired clients get closed.
    const int timeout = clients.empty() ? -1 : poll_timeout(first_deadline);
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      drop_all();
      return;
    }
    // Any event on the wake pipe ends the thread.
    if (fds[0].revents) {
      drop_all();
      return;
    }

    const auto now = Clock::now();
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      bool done = false, failed = false;
      // Reads until EAGAIN, since the accepted sockets are non-blocking and one readiness can
      // cover several chunks.
      if (fds[i + 2].revents) {
        char buf[4096];
        for (;;) {
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n > 0) {
            c.message.append(buf, static_cast<size_t>(n));
            if (c.message.size() <= kMaxMessage) continue;
            failed = true;
          } else if (n == 0) {
            done = true;
          } else if (errno == EINTR) {
            continue;
          } else if (errno != EAGAIN) {
            failed = true;
          }
          break;
        }
      }
      // End-of-file is tested first, so a message finished in the same round its deadline passes
      // is still handed over.
      if (done) {
        hand_over(c.fd, c.message);
      } else if (failed || now >= c.deadline) {
        ::close(c.fd);
      } else {
        continue;
      }
      c.fd = -1;
    }
    // Removal waits until after the scan, so fds[i + 2] keeps matching clients[i] throughout it.
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });

    // POLLIN can only appear when fewer than kMaxClients were being served, since the listener's
    // events were 0 otherwise.
    if (!(fds[1].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only this user's own launches may steer the instance.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    // Each client's deadline counts from its accept and covers its whole message.
    clients.push_back({fd, {}, Clock::now() + deadlines_.message});
  }
}

// Acknowledges only a message that decodes. MSG_NOSIGNAL keeps a vanished secondary from raising
// SIGPIPE. The socket is closed before the handler runs, so the secondary does not wait on it;
// other clients wait until the handler returns.
void SingleInstance::hand_over(int fd, const std::string& message) {
  Result<SecondLaunch> launch = decode_second_launch(message);
  if (launch) {
    char ack = 1;
    ::send(fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd);
  if (launch && on_second_) on_second_(std::move(launch).value());
}

// The wake and the join come before closing the descriptors that the listener polls.
SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    char c = 0;
    (void)!::write(wake_pipe_[1], &c, 1);
    listener_.join();
  }
  // Only a primary that created its listening socket removes the socket file.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace tvk::platform
