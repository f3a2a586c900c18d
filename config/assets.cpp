/*
 * Copies the build-time asset data into a platform::AssetTable: the hash seed, the slot array, and
 * one entry per blob, in blob order, holding its key and a copy of its bytes.
 */
#include "config/assets.h"

#include "config/assets_data.h"

namespace tvk::config {

platform::AssetTable build_asset_table() {
  namespace g = generated;
  platform::AssetTable table;
  table.files.seed = g::asset_hash_seed;
  table.files.slots.assign(g::asset_slots, g::asset_slots + g::asset_slot_count);
  table.files.entries.reserve(g::asset_blob_count);
  for (std::size_t i = 0; i < g::asset_blob_count; ++i) {
    const g::AssetBlob& blob = g::asset_blobs[i];
    table.files.entries.push_back({blob.key, {blob.data, blob.data + *blob.size}});
  }
  return table;
}

}  // namespace tvk::config
