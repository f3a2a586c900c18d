// Wall-clock milliseconds, random tokens and lower-case hex.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tvk {

// The clock of intervals and lifetimes. On Linux it stops while the machine
// sleeps, which is what those intervals want.
using MonotonicClock = std::chrono::steady_clock;
using MonotonicInstant = MonotonicClock::time_point;

// Milliseconds since the Unix epoch (sub-millisecond part truncated); a
// time before the epoch gives 0.
uint64_t now_ms();
uint64_t now_ms(std::chrono::system_clock::time_point t);

using TokenBytes = std::array<uint8_t, 16>;

// A getrandom(2)-shaped entropy source, replaceable in tests.
using EntropySource = ssize_t (*)(void* buf, std::size_t len, unsigned flags);

// 16 bytes from the entropy source; if it fails, the first 16 bytes of the
// SHA-256 digest of token_fallback_text for this moment, thread and process.
TokenBytes random_token_bytes();
TokenBytes random_token_bytes(EntropySource source);

// "{now_ms}:ThreadId({thread}):{pid}".
std::string token_fallback_text(uint64_t ms, uint64_t thread_number, long pid);
// The first 16 bytes of the SHA-256 digest of `text`.
TokenBytes token_from_digest(std::string_view text);

// The calling thread's number: 1 for the main thread, then counting up in
// the order threads first ask.
uint64_t current_thread_number();

// Two lower-case hex digits per byte, no separators.
std::string to_lower_hex(std::span<const uint8_t> bytes);

// The SHA-256 digest of `text` as 64 lower-case hex digits.
std::string sha256_lower_hex(std::string_view text);

}  // namespace tvk
