// The embedded-asset table: files fixed at build time, stored compressed
// with Brotli and found by exact key through a perfect hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace tvk::platform {

// One file: its key path ("/offline.html") and its Brotli-compressed bytes.
struct AssetFile {
  std::string key;
  std::vector<std::uint8_t> stored;
};

// Key path -> stored bytes. `slots` has one entry per hash slot: the index
// into `entries` of the one key that hashes there, or -1. The seed is chosen
// so that no two keys share a slot.
struct AssetFiles {
  std::uint32_t seed = 0;
  std::vector<std::int32_t> slots;
  std::vector<AssetFile> entries;
};

struct AssetTable {
  AssetFiles files;
  std::vector<std::string> global_csp_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_csp_hashes;
};

// The key hash the build-time generator and the lookup share (FNV-1a mixed
// with the seed, then a final avalanche). Kept inline so the generator can
// use it without linking the decompressor.
inline std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

struct AssetHashLayout {
  std::uint32_t seed = 0;
  std::size_t slot_count = 0;
};

// Finds a seed and a slot count under which the keys fall into distinct
// slots: as few slots as a short seed search allows, growing the table
// when it fails (a roomier table makes a collision-free seed likely). None
// for repeated keys.
inline std::optional<AssetHashLayout> find_asset_hash_layout(const std::vector<std::string>& keys) {
  if (keys.empty()) return AssetHashLayout{0, 0};
  const std::size_t limit = 4 * keys.size() * keys.size() + 16;
  std::vector<bool> used;
  for (std::size_t slot_count = keys.size(); slot_count <= limit; slot_count += slot_count / 4 + 1) {
    for (std::uint32_t seed = 0; seed < 4096; ++seed) {
      used.assign(slot_count, false);
      bool clash = false;
      for (const auto& k : keys) {
        const std::size_t slot = asset_key_hash(k, seed) % slot_count;
        if (used[slot]) {
          clash = true;
          break;
        }
        used[slot] = true;
      }
      if (!clash) return AssetHashLayout{seed, slot_count};
    }
  }
  return std::nullopt;
}

// Builds a table from files given at run time (tests, tools); the embedded
// table is assembled from build-time output instead. Fails on an empty or
// repeated key.
Result<AssetTable> make_asset_table(std::vector<AssetFile> files);

// The file's bytes, decompressed into a new buffer on every call; none when
// the key is not in the table or its data does not decompress.
std::optional<std::vector<std::uint8_t>> asset_get(const AssetTable& table, std::string_view key);

// Pairs of key and stored (compressed) bytes, in table order.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> asset_list(
    const AssetTable& table);

// Content-security-policy hashes of a page: the global list, then the page's own.
std::vector<std::string> asset_csp_hashes(const AssetTable& table, std::string_view page_key);

// Run once by the platform before serving; nothing needs preparing.
void asset_prepare(AssetTable& table);

// Decompresses one complete Brotli stream; none on any error, a truncated
// stream, or bytes after the end of the stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data);

}  // namespace tvk::platform
