// Host parsing for the URL parser: IPv6 and IPv4 addresses, opaque hosts,
// and domains (domain to ASCII through libidn2, UTS 46 nontransitional).
#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "platform/url.h"
#include "platform/utf8.h"

namespace tvk {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_digit(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && lower(static_cast<unsigned char>(label[0])) == 'x' &&
         lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' && label[3] == '-';
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ----

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    uint32_t value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<uint32_t>(hex_digit(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_len = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    uint16_t piece = address[static_cast<std::size_t>(i)];
    if (ignore0 && piece == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (piece >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----

// An IPv4 number: decimal, 0x-hex or 0-octal. Values are capped just above
// 2^32 so that no input can overflow.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  uint64_t value = 0;
  constexpr uint64_t kCap = (uint64_t{1} << 32) + 1;
  for (unsigned char c : in) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_digit(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (value > kCap) value = kCap;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (unsigned char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- Punycode (RFC 3492), decoding only ----

// Punycode parameters and bias adaptation, shared by the decoder and the encoder.
constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kMax = 0x7FFFFFFF;

uint32_t punycode_adapt(uint32_t delta, uint32_t numpoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numpoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

std::optional<std::u32string> punycode_decode(std::string_view in) {
  std::u32string out;
  std::size_t b = in.rfind('-');
  std::size_t pos = 0;
  if (b != std::string_view::npos) {
    for (std::size_t j = 0; j < b; ++j) {
      unsigned char c = static_cast<unsigned char>(in[j]);
      if (c >= 0x80) return std::nullopt;
      out += c;
    }
    pos = b + 1;
  }
  uint32_t n = 128, i = 0, bias = 72;
  while (pos < in.size()) {
    uint32_t oldi = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return std::nullopt;
      unsigned char c = static_cast<unsigned char>(in[pos++]);
      uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = c - '0' + 26;
      else if (c >= 'a' && c <= 'z')
        digit = c - 'a';
      else if (c >= 'A' && c <= 'Z')
        digit = c - 'A';
      else
        return std::nullopt;
      if (digit > (kMax - i) / w) return std::nullopt;
      i += digit * w;
      uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    uint32_t count = static_cast<uint32_t>(out.size()) + 1;
    bias = punycode_adapt(i - oldi, count, oldi == 0);
    if (i / count > kMax - n) return std::nullopt;
    n += i / count;
    i %= count;
    if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::optional<std::string> punycode_encode(const std::u32string& in) {
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  std::string out;
  for (char32_t c : in) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const uint32_t basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out += '-';
  uint32_t n = 128, delta = 0, bias = 72;
  while (handled < in.size()) {
    uint32_t m = 0x10FFFF + 1;
    for (char32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    const uint64_t step = uint64_t{m - n} * (handled + 1);
    if (step > kMax - delta) return std::nullopt;
    delta += static_cast<uint32_t>(step);
    n = m;
    for (char32_t c : in) {
      if (c < n && ++delta > kMax) return std::nullopt;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = punycode_adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::u32string decode_valid_utf8(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    char32_t c;
    std::size_t n;
    if (b < 0x80) { c = b; n = 1; }
    else if (b < 0xE0) { c = b & 0x1F; n = 2; }
    else if (b < 0xF0) { c = b & 0x0F; n = 3; }
    else { c = b & 0x07; n = 4; }
    for (std::size_t k = 1; k < n && i + k < utf8.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out += c;
    i += n;
  }
  return out;
}

// ---- Domain to ASCII ----

struct Idn2Free {
  void operator()(uint8_t* p) const { idn2_free(p); }
};

int idn2_lookup(const std::string& label, int flags, std::string& result) {
  uint8_t* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &out, flags);
  std::unique_ptr<uint8_t, Idn2Free> owned(out);
  if (rc == IDN2_OK && out) result = reinterpret_cast<const char*>(out);
  return out || rc != IDN2_OK ? rc : IDN2_MALLOC;
}

// Code points where transitional and nontransitional processing differ.
bool has_deviation(std::string_view utf8) {
  return utf8.find("\xC3\x9F") != std::string_view::npos ||      // U+00DF
         utf8.find("\xCF\x82") != std::string_view::npos ||      // U+03C2
         utf8.find("\xE2\x80\x8C") != std::string_view::npos ||  // U+200C
         utf8.find("\xE2\x80\x8D") != std::string_view::npos;    // U+200D
}

// Whether the text holds a code point of the blocks where every right-to-left
// and Arabic-number code point lives (Hebrew to Arabic Extended, the
// presentation forms, and their supplementary-plane counterparts).
bool may_be_rtl(std::string_view utf8) {
  for (char32_t c : decode_valid_utf8(utf8)) {
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
        (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF))
      return true;
  }
  return false;
}

// One non-ASCII label through libidn2's UTS 46 nontransitional processing.
// libidn2 also applies IDNA2008's DISALLOWED property, which refuses code
// points UTS 46 keeps valid (symbols such as U+2603). For such a label
// transitional processing, which validates against the UTS 46 table alone,
// gives the same result as long as the label holds no deviation character;
// it skips the Bidi rule, so it is used only for labels without
// right-to-left code points, for which that rule holds anyway.
std::optional<std::string> idn2_to_ascii_label(const std::string& label, int* error = nullptr) {
  std::string out;
  int rc = idn2_lookup(label, IDN2_NONTRANSITIONAL, out);
  if (rc == IDN2_DISALLOWED && !has_deviation(label) && !may_be_rtl(label))
    rc = idn2_lookup(label, IDN2_TRANSITIONAL, out);
  if (error) *error = rc;
  if (rc != IDN2_OK) return std::nullopt;
  return out;
}

std::optional<std::string> to_ascii_label(const std::string& label);

// The Unicode form of one piece of a label, converted on its own.
std::optional<std::u32string> unicode_of_piece(const std::string& piece) {
  std::string ascii;
  if (is_ascii(piece)) {
    ascii = ascii_lowercase(piece);
  } else {
    auto converted = to_ascii_label(piece);
    if (!converted || converted->find('.') != std::string::npos) return std::nullopt;
    ascii = std::move(*converted);
  }
  if (starts_with_xn(ascii)) return punycode_decode(std::string_view(ascii).substr(4));
  return std::u32string(ascii.begin(), ascii.end());
}

std::optional<std::string> encode_label(const std::u32string& label) {
  bool all_ascii = true;
  for (char32_t c : label) all_ascii = all_ascii && c < 0x80;
  if (all_ascii) return std::string(label.begin(), label.end());
  if (label.size() >= 4 && label.compare(0, 4, U"xn--") == 0) return std::nullopt;
  auto encoded = punycode_encode(label);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// libidn2 always applies the hyphen rules (no leading or trailing "-", no
// "--" in the third and fourth positions) and the DNS length limit of 63
// octets, both of which the URL Standard turns off. Such a label is
// converted piece by piece and put together again. The pieces are cut where
// that cannot change the result: at hyphens, or (for length) before a
// letter that never combines with what precedes it. The Bidi rule cannot be
// checked across pieces, so labels that may be right-to-left stay refused.
bool is_safe_cut_before(char32_t c) {
  return (c < 0x80 && (is_digit(static_cast<unsigned char>(c)) || (lower(static_cast<unsigned char>(c)) >= 'a' &&
                                                                   lower(static_cast<unsigned char>(c)) <= 'z'))) ||
         (c >= 0x00C0 && c <= 0x024F) ||  // Latin letters
         (c >= 0x3041 && c <= 0x3096) ||  // Hiragana letters
         (c >= 0x30A1 && c <= 0x30FA) ||  // Katakana letters
         (c >= 0x4E00 && c <= 0x9FFF) ||  // CJK ideographs
         (c >= 0xAC00 && c <= 0xD7A3);    // Hangul syllables
}

std::optional<std::string> to_ascii_label_in_pieces(const std::string& label, bool at_hyphens) {
  if (may_be_rtl(label)) return std::nullopt;
  std::vector<std::string> pieces(1);
  std::size_t piece_length = 0;
  for (char32_t c : decode_valid_utf8(label)) {
    if (at_hyphens && c == '-') {
      pieces.emplace_back();
      continue;
    }
    if (!at_hyphens && piece_length >= 16 && is_safe_cut_before(c)) {
      pieces.emplace_back();
      piece_length = 0;
    }
    append_utf8(pieces.back(), c);
    ++piece_length;
  }
  if (pieces.size() < 2) return std::nullopt;
  std::u32string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && at_hyphens) joined += U'-';
    if (pieces[i].empty()) continue;
    auto unicode = unicode_of_piece(pieces[i]);
    if (!unicode) return std::nullopt;
    joined += *unicode;
  }
  return encode_label(joined);
}

std::optional<std::string> to_ascii_label(const std::string& label) {
  int rc = IDN2_OK;
  auto converted = idn2_to_ascii_label(label, &rc);
  if (converted) return converted;
  if (rc == IDN2_HYPHEN_STARTEND || rc == IDN2_2HYPHEN) return to_ascii_label_in_pieces(label, true);
  if (rc == IDN2_TOO_BIG_LABEL || rc == IDN2_PUNYCODE_BIG_OUTPUT || rc == IDN2_TOO_BIG_DOMAIN)
    return to_ascii_label_in_pieces(label, false);
  return std::nullopt;
}

// An ASCII label starting with "xn--" (lower-cased): its Punycode must decode
// to a non-empty, not all-ASCII label that is already in its mapped, valid
// form, i.e. that processing maps back to this very label.
bool valid_a_label(const std::string& label) {
  auto decoded = punycode_decode(std::string_view(label).substr(4));
  if (!decoded || decoded->empty()) return false;
  bool all_ascii = true;
  for (char32_t c : *decoded) all_ascii = all_ascii && c < 0x80;
  if (all_ascii) return false;
  std::string u_label;
  for (char32_t c : *decoded) append_utf8(u_label, c);
  auto again = to_ascii_label(u_label);
  return again && *again == label;
}

// UTS 46 ToASCII label by label. The label separators U+002E, U+3002,
// U+FF0E and U+FF61 are split here so that ASCII labels never reach libidn2.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  std::vector<std::string> labels(1);
  for (std::size_t i = 0; i < domain.size();) {
    if (domain[i] == '.') {
      labels.emplace_back();
      i += 1;
      continue;
    }
    std::string_view rest = domain.substr(i);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
        rest.starts_with("\xEF\xBD\xA1")) {
      labels.emplace_back();
      i += 3;
      continue;
    }
    labels.back() += domain[i];
    ++i;
  }
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += '.';
    const std::string& label = labels[i];
    if (is_ascii(label)) {
      std::string lowered = ascii_lowercase(label);
      if (starts_with_xn(lowered) && !valid_a_label(lowered)) return std::nullopt;
      out += lowered;
      continue;
    }
    auto converted = to_ascii_label(label);
    if (!converted) return std::nullopt;
    // An A-label in disguise (full-width letters or digits map to ASCII):
    // libidn2 passes it through unchecked, so check it as the plain one is.
    if (starts_with_xn(*converted) && !valid_a_label(*converted)) return std::nullopt;
    out += *converted;
  }
  return out;
}

std::optional<std::string> parse_opaque_host(std::string_view in) {
  for (unsigned char c : in) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  }
  return percent_encode(in, PercentEncodeSet::C0Control);
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool needs_idna = !is_ascii(domain);
  if (!needs_idna) {
    for (auto label : split_dots(domain)) needs_idna = needs_idna || starts_with_xn(label);
  }
  // ASCII passes through UTS 46 unchanged (apart from case), so a forbidden
  // ASCII code point anywhere fails the final check; refusing it first also
  // keeps a decoded NUL from cutting the text libidn2 sees.
  for (unsigned char c : domain) {
    if (c < 0x80 && is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  std::string result;
  if (needs_idna) {
    auto converted = uts46_to_ascii(domain);
    if (!converted) return std::nullopt;
    result = std::move(*converted);
  } else {
    result = ascii_lowercase(domain);
  }
  if (result.empty()) return std::nullopt;
  for (unsigned char c : result) {
    if (c >= 0x80 || is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  return result;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return std::nullopt;
  std::string domain = to_valid_utf8(percent_decode(input));
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::nullopt;
  if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
  return ascii_domain;
}

}  // namespace tvk
