// Build-time tool: writes the C++ source of the embedded asset table's
// perfect hash for the given keys and their embedded data symbols.
//   make_asset_table <out.cpp> <key> <symbol> [<key> <symbol>]...
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/assets.h"

namespace {

// Accepts only a non-empty run of ASCII letters, digits and underscores that does not start with a
// digit, so the symbol can be pasted verbatim into the generated source as a C++ identifier, and
// again with "_size" appended.
bool is_symbol(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A key must start with '/' and hold only printable ASCII from '!' to '~' other than '"' and '\\',
// so it can sit inside the generated string literal without escaping; spaces and non-ASCII bytes
// are refused.
bool is_plain_key(const std::string& s) {
  if (s.empty() || s[0] != '/') return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything after the output path must come in key/symbol pairs: one pair gives argc 4 and (4 -
  // 2) % 2 == 0, while a dangling key leaves an odd count.
  if (argc < 4 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "usage: %s <out.cpp> <key> <symbol> [<key> <symbol>]...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> keys, symbols;
  for (int i = 2; i < argc; i += 2) {
    keys.emplace_back(argv[i]);
    symbols.emplace_back(argv[i + 1]);
    if (!is_plain_key(keys.back())) {
      std::fprintf(stderr, "make_asset_table: bad key \"%s\"\n", argv[i]);
      return 1;
    }
    if (!is_symbol(symbols.back())) {
      std::fprintf(stderr, "make_asset_table: bad symbol \"%s\"\n", argv[i + 1]);
      return 1;
    }
  }
  // Equal keys hash alike under every seed, so they are refused here by pairwise comparison before
  // any layout is searched for.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) {
        std::fprintf(stderr, "make_asset_table: the key \"%s\" repeats\n", keys[i].c_str());
        return 1;
      }
    }
  }
  const auto layout = tvk::platform::find_asset_hash_layout(keys);
  if (!layout) {
    std::fprintf(stderr, "make_asset_table: no collision-free seed\n");
    return 1;
  }
  const std::uint32_t seed = layout->seed;
  const std::size_t slot_count = layout->slot_count;
  // Each slot receives the index of the key whose hash modulo slot_count lands there, and that
  // index also selects the key's row in asset_blobs; -1 stays in slots that no key reaches.
  std::vector<int> slots(slot_count, -1);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    slots[tvk::platform::asset_key_hash(keys[i], seed) % slot_count] = static_cast<int>(i);
  }

  std::string src;
  src += "// Generated at build time by make_asset_table.\n";
  src += "#include \"config/assets_data.h\"\n\n";
  for (const auto& s : symbols) {
    src += "extern const unsigned char " + s + "[];\nextern const std::size_t " + s + "_size;\n";
  }
  src += "\nnamespace tvk::config::generated {\n\n";
  src += "const std::uint32_t asset_hash_seed = " + std::to_string(seed) + "u;\n";
  src += "const std::size_t asset_slot_count = " + std::to_string(slot_count) + ";\n";
  src += "const std::int32_t asset_slots[] = {";
  for (std::size_t i = 0; i < slots.size(); ++i) src += (i ? ", " : "") + std::to_string(slots[i]);
  src += "};\n";
  src += "const std::size_t asset_blob_count = " + std::to_string(keys.size()) + ";\n";
  src += "const AssetBlob asset_blobs[] = {\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    src += "    {\"" + keys[i] + "\", " + symbols[i] + ", &" + symbols[i] + "_size},\n";
  }
  src += "};\n\n}  // namespace tvk::config::generated\n";

  // The text goes to out.tmp first and is renamed over out only after the flush succeeds, so a
  // failed write leaves any earlier output in place; the inner scope closes the file before the
  // rename.
  const std::string out = argv[1];
  {
    std::ofstream f(out + ".tmp", std::ios::binary | std::ios::trunc);
    f << src;
    if (!f.flush()) {
      std::fprintf(stderr, "make_asset_table: cannot write %s\n", out.c_str());
      return 1;
    }
  }
  if (std::rename((out + ".tmp").c_str(), out.c_str()) != 0) {
    std::fprintf(stderr, "make_asset_table: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
