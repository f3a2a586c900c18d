// A one-pass JSON skimmer over a text in memory: strings (optionally kept,
// up to a bound), numbers of any size, literals, and whole values skipped
// with a bit a level of nesting. Used where only a few members of a large or
// untrusted text matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"

namespace tvk::json_skim {

// Which brackets are open while a value is skipped: one bit a level (set for
// an object), so any depth fits in an eighth of the text's length.
class BracketStack {
 public:
  // The words stay allocated for the next value.
  void clear() { depth_ = 0; }
  bool empty() const { return depth_ == 0; }
  void push(bool object) {
    if (depth_ / 64 == words_.size()) words_.push_back(0);
    uint64_t& word = words_[depth_ / 64];
    const uint64_t bit = uint64_t{1} << (depth_ % 64);
    word = object ? (word | bit) : (word & ~bit);
    ++depth_;
  }
  bool top_is_object() const { return ((words_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1) != 0; }
  void pop() { --depth_; }

 private:
  std::vector<uint64_t> words_;
  std::size_t depth_ = 0;
};
// Header values longer than this cannot be the expected ones; only this
// much of them is kept.
inline constexpr std::size_t kMaxKept = 1024;

inline constexpr uint64_t kOnes = ~uint64_t{0} / 255;
inline constexpr uint64_t kHighs = kOnes * 0x80;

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

inline int hex_value(unsigned char c) {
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
  // Where the cursor stands, as an offset into the text.
  std::size_t offset(std::string_view text) const {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(p_) - text.data());
  }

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
    BracketStack& stack = stack_;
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
          stack.push(true);
          if (!member_key()) return false;
          continue;
        case '[':
          ++p_;
          ws();
          if (eat(']')) break;
          stack.push(false);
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
          if (stack.top_is_object() && !member_key()) return false;
          break;
        }
        if (!eat(stack.top_is_object() ? '}' : ']')) return false;
        stack.pop();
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
  BracketStack stack_;
};

}  // namespace tvk::json_skim
