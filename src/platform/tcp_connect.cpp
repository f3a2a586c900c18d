/*
 * Checks whether a TCP host is reachable. resolve_tcp_addresses turns a URL host into socket
 * addresses: it parses literals directly and sends names to getaddrinfo. tcp_connect_within makes
 * one non-blocking connect bounded by a deadline and closes the socket whatever the outcome.
 * tcp_any_connects tries the addresses in order and stops at the first success.
 */
#include "platform/tcp_connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace tvk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Parses an address literal without the resolver. A bracketed host such as [::1] is parsed as IPv6
// from its inner text; anything else must be a dotted IPv4 address, or the result is nothing. The
// size > 2 test sends "[]" to the IPv4 parse, where it fails.
std::optional<SocketAddress> literal_address(std::string_view host, uint16_t port) {
  SocketAddress a;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  const std::string text(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  a.length = sizeof(sockaddr_in);
  return a;
}

}  // namespace

std::vector<SocketAddress> resolve_tcp_addresses(std::string_view host, uint16_t port) {
  if (host.empty()) return {};
  if (auto literal = literal_address(host, port)) return {*literal};
  // A bracketed host that is not a valid IPv6 literal never reaches the resolver; it resolves to
  // nothing.
  if (host.front() == '[') return {};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // No AI_ADDRCONFIG: it ignores loopback, so "localhost" would resolve to
  // nothing on a machine whose only interface is loopback.
  addrinfo* found = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0) return {};
  std::vector<SocketAddress> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Families other than IPv4 and IPv6 are skipped, as is any address longer than
    // sockaddr_storage, so the memcpy below stays in bounds.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(found);
  return out;
}

bool tcp_connect_within(const SocketAddress& address, std::chrono::nanoseconds limit) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  bool connected = false;
  // An immediate success counts as connected without waiting; any errno other than EINPROGRESS
  // fails at once.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // The time left is recomputed on each pass, so a retry after EINTR waits only for what
      // remains; 1.5 s left becomes the timespec {1, 500000000}.
      const auto left = deadline - Clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{time_t(secs.count()), long((left - secs).count())};
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::ppoll(&p, 1, &wait, nullptr);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      // An error, hang-up or invalid descriptor reported by ppoll fails the attempt even if
      // POLLOUT is also set.
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      int error = 0;
      socklen_t len = sizeof error;
      // Being writable is not enough: the socket's pending error, read through SO_ERROR, must also
      // be zero.
      connected = (p.revents & POLLOUT) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
      break;
    }
  }
  ::close(fd);
  return connected;
}

// Addresses are tried one after another, so the worst case waits limit_per_address times the
// number of addresses.
bool tcp_any_connects(const std::vector<SocketAddress>& addresses, std::chrono::nanoseconds limit_per_address) {
  for (const auto& a : addresses)
    if (tcp_connect_within(a, limit_per_address)) return true;
  return false;
}

}  // namespace tvk::platform
