/*
 * Builds and reads the asset table. make_asset_table checks the keys, asks find_asset_hash_layout
 * for a collision-free seed and slot count, and fills the slot array with entry indexes. asset_get
 * hashes a key with that same seed to reach one candidate entry, then decompresses its stored
 * bytes with brotli_decompress. asset_csp_hashes joins the global hash list with every list
 * recorded under the page's key.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

#include <set>

namespace tvk::platform {

Result<AssetTable> make_asset_table(std::vector<AssetFile> files) {
  std::vector<std::string> keys;
  // Views into the keys inside files; they stay valid because files is moved only after this loop.
  std::set<std::string_view> seen;
  for (const auto& f : files) {
    if (f.key.empty()) return make_error("asset table: an empty key");
    if (!seen.insert(f.key).second) return make_error("asset table: the key \"" + f.key + "\" repeats");
    keys.push_back(f.key);
  }
  AssetTable table;
  // With no files the slot array stays empty, which asset_get treats as a table with no keys.
  if (files.empty()) return table;
  const auto layout = find_asset_hash_layout(keys);
  if (!layout) return make_error("asset table: no collision-free hash seed found");
  table.files.seed = layout->seed;
  table.files.slots.assign(layout->slot_count, -1);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Each slot holds its key's index in files, the order entries keeps after the move below; e.g.
    // three keys in five slots leave two slots at -1.
    table.files.slots[asset_key_hash(keys[i], layout->seed) % layout->slot_count] =
        static_cast<std::int32_t>(i);
  }
  table.files.entries = std::move(files);
  return table;
}

std::optional<std::vector<std::uint8_t>> asset_get(const AssetTable& table, std::string_view key) {
  const AssetFiles& files = table.files;
  if (files.slots.empty()) return std::nullopt;
  const std::int32_t index = files.slots[asset_key_hash(key, files.seed) % files.slots.size()];
  if (index < 0 || static_cast<std::size_t>(index) >= files.entries.size()) return std::nullopt;
  const AssetFile& file = files.entries[static_cast<std::size_t>(index)];
  // The hash only picks the candidate; the key itself must match exactly.
  if (file.key != key) return std::nullopt;
  return brotli_decompress(file.stored);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> asset_list(
    const AssetTable& table) {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(table.files.entries.size());
  for (const auto& f : table.files.entries) out.emplace_back(f.key, f.stored);
  return out;
}

std::vector<std::string> asset_csp_hashes(const AssetTable& table, std::string_view page_key) {
  std::vector<std::string> out = table.global_csp_hashes;
  for (const auto& [key, hashes] : table.page_csp_hashes) {
    if (key == page_key) out.insert(out.end(), hashes.begin(), hashes.end());
  }
  return out;
}

void asset_prepare(AssetTable&) {}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    const std::size_t used = out.size();
    // The buffer doubles each round from 4096 bytes (4096, 8192, 16384...), so large output needs
    // few decoder calls.
    out.resize(used + (used < 4096 ? 4096 : used));
    std::size_t available_out = out.size() - used;
    std::uint8_t* next_out = out.data() + used;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                           nullptr);
    // Drops the new space the decoder left unwritten, so used is the real output length next
    // round.
    out.resize(out.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Anything but a finished stream with all input consumed is corrupt:
  // an error, a cut-off stream, or trailing bytes.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

}  // namespace tvk::platform
