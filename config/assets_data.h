// What the build-time asset-table generator emits: the hash seed, the slot
// table and each key with its embedded Brotli bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvk::config::generated {

struct AssetBlob {
  const char* key;
  const unsigned char* data;
  const std::size_t* size;
};

extern const std::uint32_t asset_hash_seed;
extern const std::size_t asset_slot_count;
extern const std::int32_t asset_slots[];
extern const std::size_t asset_blob_count;
extern const AssetBlob asset_blobs[];

}  // namespace tvk::config::generated
