/*
 * Reduces a value to lower-case ASCII letters, digits, '.', '-' and '_', or to the word redacted
 * or none. A first pass decodes the UTF-8 text and returns redacted at any white space, control or
 * redaction character. A second pass over the raw bytes keeps and lower-cases the allowed ASCII
 * characters, up to 48 of them.
 */
#include "auth_trace/sanitize_trace_value.h"

#include <cstddef>

#include "platform/utf8.h"

namespace tvk {

namespace {

constexpr std::size_t kMaxKept = 48;

bool is_white_space_or_control(char32_t c) {
  // The single range up to U+00A0 takes in DEL, every C1 control and the no-break space in one
  // test.
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;  // Cc, the blanks, NEL and NBSP among them
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the sequence at `p` (`len` bytes, well-formed).
char32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  // The lead mask is 0xFF shifted right by len + 1: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t c = p[0] & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

}  // namespace

std::string sanitize_trace_value(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(p + i, text.size() - i);
    // A length of 0 marks a byte that starts no valid sequence; stepping over it alone lets the
    // scan continue with the next byte.
    if (len == 0) {
      len = 1;  // a stray byte is dropped below like any non-ASCII character
    } else {
      const char32_t c = decode(p + i, len);
      if (is_white_space_or_control(c)) return "redacted";
      switch (c) {
        case '#': case '%': case '&': case '+': case '/': case ':': case '=': case '?': case '@':
          return "redacted";
        default:
          break;
      }
    }
    i += len;
  }
  std::string kept;
  // Every byte of a multi-byte sequence is 0x80 or above, so non-ASCII characters fail every test
  // below and are dropped whole.
  for (const char ch : text) {
    if (kept.size() == kMaxKept) break;
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') {
      kept += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') {
      kept += static_cast<char>(c);
    }
  }
  return kept.empty() ? "none" : kept;
}

}  // namespace tvk
