// Throughput and extra memory of the snapshot header check on 150 MiB
// texts: one of many small records, one that is mostly a single long
// string (a large blob). Run with bench/run.sh snapshot_header.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "lib/snapshot_header.h"

namespace {

// Heap use, counted by the global allocation functions.
std::size_t g_now = 0, g_peak = 0;

// The header is two size_t fields wide, so each block handed out starts that far past the pointer
// malloc returned. On a 64-bit target that offset is 16 bytes, which keeps malloc's usual 16-byte
// alignment.
struct Sized {
  std::size_t size;
  std::size_t pad;
};

}  // namespace

// Stores the requested size in a header just before the returned block so delete can subtract it;
// g_peak holds the highest g_now since it was last reset.
void* operator new(std::size_t n) {
  auto* p = static_cast<Sized*>(std::malloc(n + sizeof(Sized)));
  if (!p) throw std::bad_alloc();
  p->size = n;
  g_now += n;
  if (g_now > g_peak) g_peak = g_now;
  return p + 1;
}
// Steps back over the header written by operator new to recover the size and the pointer malloc
// returned.
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* s = static_cast<Sized*>(p) - 1;
  g_now -= s->size;
  std::free(s);
}
// The size argument is ignored; the size stored in the header is used instead.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr const char* kOrigin = "https://localhost:8443";

std::string records_text() {
  std::string t = std::string("{\"format\":\"talvenko-storage-snapshot/1\",\"origin\":\"") + kOrigin +
                  "\",\"localStorage\":{\"k\":\"v\"},\"indexedDB\":[{\"name\":\"db\",\"version\":3,\"stores\":[{\"name\":\"items\",\"records\":[";
  const std::string tail = "]}]}],\"manifest\":{\"sha256\":\"00\"}}";
  unsigned x = 7;
  // A record is appended while the text is still below this bound, so the 200-byte margin is room
  // for it: the result stays under MAX_SNAPSHOT_BYTES while one record is shorter than 200 bytes.
  for (int i = 0; t.size() < tvk::MAX_SNAPSHOT_BYTES - tail.size() - 200; ++i) {
    x = x * 1103515245u + 12345u;
    if (i) t += ',';
    t += "[" + std::to_string(i) + ",{\"id\":" + std::to_string(i) + ",\"day\":\"2024-05-" + std::to_string(1 + x % 28) +
         "\",\"n\":" + std::to_string(x % 1000) + ".5,\"ok\":" + (x & 1 ? "true" : "false") +
         ",\"text\":\"question \\u00e9 日本 " + std::to_string(x) + "\",\"tags\":[null,\"a\",[1,2,{\"b\":[]}]]}]";
  }
  return t + tail;
}

std::string blob_text() {
  std::string t = std::string("{\"format\":\"talvenko-storage-snapshot/1\",\"origin\":\"") + kOrigin + "\",\"blob\":\"";
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned x = 11;
  // The loop stops at MAX_SNAPSHOT_BYTES - 2 characters, and the closing quote and brace add two,
  // so the text is exactly MAX_SNAPSHOT_BYTES long.
  const std::size_t end = tvk::MAX_SNAPSHOT_BYTES - 2;
  t.reserve(tvk::MAX_SNAPSHOT_BYTES);
  while (t.size() < end) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 21 of the state, because the low bits of this kind of generator repeat with
    // short periods.
    t += b64[(x >> 16) & 63];
  }
  return t + "\"}";
}

void check(benchmark::State& state, const std::string& text) {
  std::size_t extra = 0;
  for (auto _ : state) {
    const std::size_t before = g_now;
    // Resetting the peak before each call makes g_peak - before the most heap the check held at
    // once; the counter reports the largest value over all iterations.
    g_peak = g_now;
    const auto code = tvk::check_snapshot_header(text, kOrigin);
    extra = std::max(extra, g_peak - before);
    if (code) state.SkipWithError("the text was refused");
    benchmark::DoNotOptimize(code);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["extra_heap_bytes"] = static_cast<double>(extra);
}

void BM_HeaderOfRecords(benchmark::State& state) {
  // Built once on the first run, before check starts measuring, so its own allocations never count
  // as extra.
  static const std::string text = records_text();
  check(state, text);
}
void BM_HeaderOfOneLongString(benchmark::State& state) {
  static const std::string text = blob_text();
  check(state, text);
}
BENCHMARK(BM_HeaderOfRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderOfOneLongString)->Unit(benchmark::kMillisecond);

}  // namespace

