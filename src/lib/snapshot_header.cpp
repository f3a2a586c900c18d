/*
 * Reads only the `format` and `origin` members of a snapshot's JSON text, either from an object
 * whose other members are skipped or from a two-string array, and refuses any text with anything
 * but white space after that value. `check_snapshot_header` applies the size cap first, then
 * compares the two strings it read with the expected format and origin. `Kept` carries each wanted
 * member through the read, and `finish` turns the pair into the header.
 */
#include "lib/snapshot_header.h"

#include "lib/json_skim.h"

namespace tvk {

namespace {

using json_skim::Skimmer;

struct Kept {
  std::string value;
  bool overlong = false;
  bool seen = false;
};

// Both members must have been seen, so `{"format":"x"}` gives nothing.
std::optional<SnapshotHeader> finish(Skimmer& s, Kept& format, Kept& origin) {
  s.ws();
  if (!s.at_end() || !format.seen || !origin.seen) return std::nullopt;
  // An overlong value keeps a NUL mark, so it equals no expected text.
  if (format.overlong) format.value.push_back('\0');
  if (origin.overlong) origin.value.push_back('\0');
  return SnapshotHeader{std::move(format.value), std::move(origin.value)};
}

}  // namespace

std::optional<SnapshotHeader> read_snapshot_header(std::string_view text) {
  Skimmer s(text);
  Kept format, origin;
  s.ws();
  // Exactly two strings: `["a","b","c"]` fails at the `]` check.
  if (s.eat('[')) {
    s.ws();
    if (!s.string(&format.value, &format.overlong)) return std::nullopt;
    s.ws();
    if (!s.eat(',')) return std::nullopt;
    s.ws();
    if (!s.string(&origin.value, &origin.overlong)) return std::nullopt;
    s.ws();
    if (!s.eat(']')) return std::nullopt;
    format.seen = origin.seen = true;
    return finish(s, format, origin);
  }
  if (!s.eat('{')) return std::nullopt;
  s.ws();
  if (!s.eat('}')) {
    for (;;) {
      s.ws();
      std::string key;
      bool key_overlong = false;
      if (!s.string(&key, &key_overlong)) return std::nullopt;
      s.ws();
      if (!s.eat(':')) return std::nullopt;
      s.ws();
      // An overlong key never matches either name, so its value is skipped like any unknown
      // member.
      Kept* wanted = key_overlong ? nullptr : key == "format" ? &format : key == "origin" ? &origin : nullptr;
      if (wanted) {
        // A repeated `format` or `origin` key refuses the whole text, even when both values agree.
        if (wanted->seen || !s.string(&wanted->value, &wanted->overlong)) return std::nullopt;
        wanted->seen = true;
      } else if (!s.skip_value()) {
        return std::nullopt;
      }
      s.ws();
      // A trailing comma, as in `{"a":1,}`, loops back and then fails reading a key at `}`.
      if (s.eat(',')) continue;
      if (s.eat('}')) break;
      return std::nullopt;
    }
  }
  return finish(s, format, origin);
}

std::optional<std::string_view> check_snapshot_header(std::string_view text, std::string_view expected_origin) {
  if (text.size() > MAX_SNAPSHOT_BYTES) return "TOO_LARGE";
  auto header = read_snapshot_header(text);
  // Unreadable text and a wrong format both give "FORMAT"; the origin is compared only once the
  // format matches.
  if (!header || header->format != SNAPSHOT_FORMAT) return "FORMAT";
  if (header->origin != expected_origin) return "ORIGIN";
  return std::nullopt;
}

}  // namespace tvk
