// Whether a TCP peer answers: name resolution and connection attempts with a
// time limit each. Nothing is ever sent on a connection.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tvk::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// The addresses of `host` (a URL host: a domain, a dotted IPv4 address or a
// bracketed IPv6 address) with `port`. An address literal gives itself;
// a domain goes to the system resolver, whose IPv4 and IPv6 answers are
// kept in its order. Empty when resolution fails.
std::vector<SocketAddress> resolve_tcp_addresses(std::string_view host, uint16_t port);

// One connection attempt: a non-blocking connect, then waiting up to
// `limit` for the socket to become writable (an interrupted wait goes on
// with the time left). An error or a hang-up fails. A connection that is
// made is closed at once.
bool tcp_connect_within(const SocketAddress& address, std::chrono::nanoseconds limit);

// Tries each address in turn; true at the first connection made.
bool tcp_any_connects(const std::vector<SocketAddress>& addresses, std::chrono::nanoseconds limit_per_address);

}  // namespace tvk::platform
