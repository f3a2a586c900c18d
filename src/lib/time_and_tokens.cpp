/*
 * Supplies millisecond wall-clock stamps, 16-byte tokens and lower-case hex. random_token_bytes
 * fills a token through fill_from from an entropy source, by default the getrandom system call.
 * When that fails, it builds a text from the time, a per-thread number and the process id, hashes
 * it with SHA-256 and keeps the first half of the digest. Thread numbers come from one atomic
 * counter and are handed out once per thread.
 */
#include "lib/time_and_tokens.h"

#include <openssl/sha.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tvk {

uint64_t now_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Times before the epoch clamp to 0 instead of wrapping in the unsigned cast. duration_cast
  // truncates, so 1.9 ms gives 1.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

uint64_t now_ms() { return now_ms(std::chrono::system_clock::now()); }

namespace {

std::atomic<uint64_t> next_thread_number{1};

// Taken during static initialisation, which runs on the main thread, so the
// main thread is number 1.
const uint64_t main_thread_number = current_thread_number();

bool fill_from(EntropySource source, uint8_t* out, std::size_t len) {
  // Each request asks for at most 256 bytes, so a 16-byte token takes a single request.
  constexpr std::size_t kMaxRequest = 256;
  std::size_t done = 0;
  while (done < len) {
    const std::size_t want = std::min(kMaxRequest, len - done);
    const ssize_t got = source(out + done, want, 0);
    if (got < 0) {
      // An interrupted call retries the same chunk.
      if (errno == EINTR) continue;
      return false;
    }
    // A source that returns no bytes would make no progress, so it counts as failure.
    if (got == 0) return false;
    // Short reads accumulate until all len bytes are in.
    done += static_cast<std::size_t>(got);
  }
  return true;
}

ssize_t system_getrandom(void* buf, std::size_t len, unsigned flags) { return getrandom(buf, len, flags); }

}  // namespace

uint64_t current_thread_number() {
  // The number is set once per thread, on its first call. The counter starts at 1, so the first
  // thread to ask gets 1.
  thread_local const uint64_t number = next_thread_number.fetch_add(1);
  return number;
}

std::string token_fallback_text(uint64_t ms, uint64_t thread_number, long pid) {
  return std::to_string(ms) + ":ThreadId(" + std::to_string(thread_number) + "):" + std::to_string(pid);
}

TokenBytes token_from_digest(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  TokenBytes out{};
  // Only the first 16 of the 32 digest bytes are kept.
  std::memcpy(out.data(), digest, out.size());
  return out;
}

TokenBytes random_token_bytes(EntropySource source) {
  TokenBytes out{};
  if (fill_from(source, out.data(), out.size())) return out;
  (void)main_thread_number;
  return token_from_digest(token_fallback_text(now_ms(), current_thread_number(), static_cast<long>(getpid())));
}

TokenBytes random_token_bytes() { return random_token_bytes(&system_getrandom); }

std::string to_lower_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high nibble comes first, so 0xA7 becomes "a7".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string sha256_lower_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return to_lower_hex(std::span<const uint8_t>(digest, sizeof digest));
}

}  // namespace tvk
