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

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tvk::platform {
namespace {

constexpr size_t kMaxMessage = 1 << 20;

Error errno_error(const std::string& what) { return make_error(what + ": " + std::strerror(errno)); }

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Connects and hands over; the primary answers one byte once it has read all.
Result<void> forward(const std::filesystem::path& socket_path, const SecondLaunch& self) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return make_error("socket path too long");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_error("socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool sent = write_all(fd, encode_second_launch(self));
      ::shutdown(fd, SHUT_WR);
      char ack = 0;
      ssize_t n;
      do n = ::recv(fd, &ack, 1, 0); while (n < 0 && errno == EINTR);
      ::close(fd);
      if (sent && n == 1) return {};
      return make_error("the running instance did not take the launch");
    }
    int err = errno;
    ::close(fd);
    // The primary holds the lock but may not listen yet: try again briefly.
    if ((err != ECONNREFUSED && err != ENOENT) || std::chrono::steady_clock::now() > deadline) {
      errno = err;
      return errno_error("connect to the running instance");
    }
    ::usleep(50 * 1000);
  }
}

}  // namespace

std::string activation_token_from_env() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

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
                                                                const SecondLaunch& self, Handler on_second) {
  std::unique_ptr<SingleInstance> inst(new SingleInstance());
  std::filesystem::path dir = runtime_dir / identifier;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error("create " + dir.string());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno_error("stat " + dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return make_error(dir.string() + " is not a private folder of this user");
  inst->socket_path_ = dir / "instance.sock";

  std::filesystem::path lock_path = dir / "instance.lock";
  inst->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (inst->lock_fd_ < 0) return errno_error("open " + lock_path.string());
  if (::flock(inst->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return errno_error("lock " + lock_path.string());
    inst->role_ = Role::Secondary;
    if (auto r = forward(inst->socket_path_, self); !r) return r.error();
    return inst;
  }

  // The lock is ours: any socket left there is stale.
  inst->role_ = Role::Primary;
  ::unlink(inst->socket_path_.c_str());
  sockaddr_un addr{};
  if (!fill_address(inst->socket_path_, addr)) return make_error("socket path too long");
  inst->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (inst->listen_fd_ < 0) return errno_error("socket");
  mode_t old = ::umask(077);
  int rc = ::bind(inst->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return errno_error("bind " + inst->socket_path_.string());
  if (::listen(inst->listen_fd_, 8) != 0) return errno_error("listen");
  if (::pipe2(inst->wake_pipe_, O_CLOEXEC) != 0) return errno_error("pipe");
  inst->on_second_ = std::move(on_second);
  inst->listener_ = std::thread([p = inst.get()] { p->listen_loop(); });
  return inst;
}

void SingleInstance::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only this user's own launches may steer the instance.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string msg;
    char buf[4096];
    bool ok = true;
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) { ok = false; break; }
      if (n == 0) break;
      msg.append(buf, static_cast<size_t>(n));
      if (msg.size() > kMaxMessage) { ok = false; break; }
    }
    Result<SecondLaunch> launch = ok ? decode_second_launch(msg) : Result<SecondLaunch>(make_error("read failed"));
    if (launch) {
      char ack = 1;
      ::send(fd, &ack, 1, MSG_NOSIGNAL);
    }
    ::close(fd);
    if (launch && on_second_) on_second_(std::move(launch).value());
  }
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    char c = 0;
    (void)!::write(wake_pipe_[1], &c, 1);
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace tvk::platform
