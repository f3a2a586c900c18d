#include "lib/snapshot_header.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/utf8.h"

namespace tvk {

namespace {

// Deeper nesting than any snapshot has; the limit keeps the skip's stack
// (one byte a level) small.
constexpr std::size_t kMaxDepth = 4096;
// Header values longer than this cannot be the expected ones; only this
// much of them is kept.
constexpr std::size_t kMaxKept = 1024;

constexpr uint64_t kOnes = ~uint64_t{0} / 255;
constexpr uint64_t kHighs = kOnes * 0x80;

// true when one of the 8 bytes needs a closer look inside a string: a quote,
// a backslash, a control character or a byte of a multi-byte sequence.
inline bool needs_look(uint64_t x) {
  const uint64_t below_space = (x - kOnes * 0x20) & ~x;
  const uint64_t q = x ^ (kOnes * '"');
  const uint64_t b = x ^ (kOnes * '\\');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t slash = (b - kOnes) & ~b;
  return ((below_space | quote | slash) & kHighs) != 0 || (x & kHighs) != 0;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Skimmer {
 public:
  explicit Skimmer(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == static_cast<unsigned char>(c); }
  bool eat(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  bool at_end() const { return p_ == end_; }

  // A string at the cursor. With `out`, its decoded bytes are kept (at most
  // kMaxKept of them; `*overlong` tells when more were dropped).
  bool string(std::string* out = nullptr, bool* overlong = nullptr) {
    if (!eat('"')) return false;
    for (;;) {
      if (out == nullptr) {
        uint64_t word;
        while (end_ - p_ >= 8) {
          std::memcpy(&word, p_, 8);
          if (needs_look(word)) break;
          p_ += 8;
        }
      }
      if (p_ >= end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out, overlong)) return false;
        continue;
      }
      const std::size_t len = utf8_sequence_length(p_, static_cast<std::size_t>(end_ - p_));
      if (len == 0) return false;
      if (out) keep(out, overlong, reinterpret_cast<const char*>(p_), len);
      p_ += len;
    }
  }

  bool number() {
    eat('-');
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (at('e') || at('E')) {
      ++p_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // Any one value, skipped without keeping anything but the nesting.
  bool skip_value() {
    std::vector<uint8_t>& stack = stack_;
    stack.clear();
    for (;;) {
      // A value.
      ws();
      if (p_ >= end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          ws();
          if (eat('}')) break;
          if (stack.size() >= kMaxDepth) return false;
          stack.push_back('{');
          if (!member_key()) return false;
          continue;
        case '[':
          ++p_;
          ws();
          if (eat(']')) break;
          if (stack.size() >= kMaxDepth) return false;
          stack.push_back('[');
          continue;
        case '"':
          if (!string()) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number()) return false;
      }
      // After a value: close containers until one goes on.
      for (;;) {
        if (stack.empty()) return true;
        ws();
        if (eat(',')) {
          if (stack.back() == '{' && !member_key()) return false;
          break;
        }
        if (!eat(stack.back() == '{' ? '}' : ']')) return false;
        stack.pop_back();
      }
    }
  }

 private:
  bool digits() {
    const unsigned char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool member_key() {
    ws();
    if (!string()) return false;
    ws();
    return eat(':');
  }

  static void keep(std::string* out, bool* overlong, const char* bytes, std::size_t n) {
    if (out->size() + n > kMaxKept) {
      if (overlong) *overlong = true;
      return;
    }
    out->append(bytes, n);
  }

  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  bool escape(std::string* out, bool* overlong) {
    ++p_;  // the backslash
    if (p_ >= end_) return false;
    const unsigned char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        // A pair of surrogates is one code point; a lone one is kept as it
        // is (the page's JSON.parse accepts it), which no expected value holds.
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          const unsigned char* back = p_;
          p_ += 2;
          uint32_t lo = 0;
          if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            p_ = back;
          }
        }
        if (out) {
          std::string bytes;
          append_utf8(bytes, static_cast<char32_t>(cp));
          keep(out, overlong, bytes.data(), bytes.size());
        }
        return true;
      }
      default:
        return false;
    }
    if (out) keep(out, overlong, &plain, 1);
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::vector<uint8_t> stack_;
};

struct Kept {
  std::string value;
  bool overlong = false;
  bool seen = false;
};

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
      Kept* wanted = key_overlong ? nullptr : key == "format" ? &format : key == "origin" ? &origin : nullptr;
      if (wanted) {
        if (wanted->seen || !s.string(&wanted->value, &wanted->overlong)) return std::nullopt;
        wanted->seen = true;
      } else if (!s.skip_value()) {
        return std::nullopt;
      }
      s.ws();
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
  if (!header || header->format != SNAPSHOT_FORMAT) return "FORMAT";
  if (header->origin != expected_origin) return "ORIGIN";
  return std::nullopt;
}

}  // namespace tvk
