// now_ms, random tokens with their fallback, and lower-case hex.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "lib/time_and_tokens.h"

namespace tvk {
namespace {

using namespace std::chrono;

TEST(TimeNowMs, WallClock) {
  using Tp = system_clock::time_point;
  // The epoch itself gives 0.
  EXPECT_EQ(now_ms(Tp{}), 0u);
  // 1,234,999,999 ns is cut to 1234 ms, not rounded up to 1235.
  EXPECT_EQ(now_ms(Tp{duration_cast<system_clock::duration>(nanoseconds(1'234'999'999))}), 1234u);
  // Times before the epoch, even by a year, come out as 0.
  EXPECT_EQ(now_ms(Tp{duration_cast<system_clock::duration>(milliseconds(-1))}), 0u);
  EXPECT_EQ(now_ms(Tp{duration_cast<system_clock::duration>(hours(-24 * 365))}), 0u);

  // now_ms() is read between two direct clock readings, so its value must lie between them.
  const uint64_t before = static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  const uint64_t now = now_ms();
  const uint64_t after = static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(TimeHex, LowerCase) {
  const std::vector<uint8_t> bytes = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(to_lower_hex(bytes), "00abff");
  EXPECT_EQ(to_lower_hex({}), "");
  const std::vector<uint8_t> all = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10};
  EXPECT_EQ(to_lower_hex(all), "0123456789abcdef10");
}

// A scripted entropy source: hands out `chunk` bytes per call, fails with
// EINTR on the first call, and counts the requests.
struct ScriptedSource {
  // These counters are process-wide and start at their initial values, so the expected counts hold
  // for the first use.
  static inline int calls = 0;
  static inline std::size_t largest_request = 0;
  static inline uint8_t next = 1;
  static ssize_t fill(void* buf, std::size_t len, unsigned) {
    ++calls;
    largest_request = std::max(largest_request, len);
    if (calls == 1) {
      errno = EINTR;
      return -1;
    }
    // At most five bytes per call force random_token_bytes to keep filling; counting up from 1
    // shows that the pieces land in order.
    const std::size_t n = std::min<std::size_t>(len, 5);
    auto* p = static_cast<uint8_t*>(buf);
    for (std::size_t i = 0; i < n; ++i) p[i] = next++;
    return static_cast<ssize_t>(n);
  }
};

// A failure other than EINTR makes random_token_bytes give up on the source and use the fallback.
ssize_t failing_source(void*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

TEST(TimeTokens, EntropySourceRetriesAndFillsInPieces) {
  const TokenBytes got = random_token_bytes(&ScriptedSource::fill);
  TokenBytes want{};
  // The interrupted call writes nothing, so byte i holds i + 1.
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(got, want);
  EXPECT_EQ(ScriptedSource::calls, 1 + 4);  // one interrupted, then 5+5+5+1 bytes
  // No single request to the source is larger than 256 bytes.
  EXPECT_LE(ScriptedSource::largest_request, 256u);

  std::set<std::string> seen;
  // Fifty tokens from the default source must all differ, each 16 bytes, so 32 hex characters.
  for (int i = 0; i < 50; ++i) seen.insert(to_lower_hex(random_token_bytes()));
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.begin()->size(), 32u);
}

TEST(TimeTokens, FallbackDigest) {
  // The digest step against the published SHA-256 of "abc".
  EXPECT_EQ(to_lower_hex(token_from_digest("abc")), "ba7816bf8f01cfea414140de5dae2223");
  // The fallback text is the milliseconds, the thread number and the process id, joined as shown.
  EXPECT_EQ(token_fallback_text(1765000000123, 1, 4242), "1765000000123:ThreadId(1):4242");

  const uint64_t before = now_ms();
  const TokenBytes got = random_token_bytes(&failing_source);
  const uint64_t after = now_ms();
  bool matched = false;
  // The exact millisecond the fallback read is unknown, so every value between the two readings is
  // tried.
  for (uint64_t ms = before; ms <= after && !matched; ++ms) {
    matched = got == token_from_digest(token_fallback_text(ms, current_thread_number(), ::getpid()));
  }
  EXPECT_TRUE(matched);
}

TEST(TimeTokens, ThreadNumbers) {
  // gtest runs tests on the main thread.
  EXPECT_EQ(current_thread_number(), 1u);
  uint64_t other = 0;
  // Another thread gets a number above 1, and the main thread keeps 1 afterwards.
  std::thread t([&] { other = current_thread_number(); });
  t.join();
  EXPECT_GT(other, 1u);
  EXPECT_EQ(current_thread_number(), 1u);
}

}  // namespace
}  // namespace tvk
