#include "platform/json.h"

// The reader's 16-byte scans of strings and white space; in place they read
// whole aligned blocks, so the text gets that much room after its end.
#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace tvk {

// ---------------------------------------------------------------------------
// Json

double Json::to_double() const {
  switch (type()) {
    case Type::UInt: return static_cast<double>(as_uint());
    case Type::NegInt: return static_cast<double>(as_negint());
    default: return as_double();
  }
}

const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Json* Json::find(std::string_view key) {
  return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

bool Json::operator==(const Json& other) const { return v_ == other.v_; }

// ---------------------------------------------------------------------------
// Parsing

namespace {

constexpr std::size_t kMaxDepth = 128;

// Builds the DOM from the reader's events. Containers under construction sit
// on a stack and are moved into their parent when they close.
class DomBuilder {
 public:
  bool Null() { return add(Json()); }
  bool Bool(bool b) { return add(Json(b)); }
  // The reader reports a negative number through Int and a non-negative one
  // through Uint, so Int(0) can only come from "-0", which stays a float.
  bool Int(int i) { return i == 0 ? add(Json(-0.0)) : add(Json(i)); }
  bool Uint(unsigned u) { return add(Json(u)); }
  bool Int64(int64_t i) { return add(Json(i)); }
  bool Uint64(uint64_t u) { return add(Json(u)); }
  // The reader's own value of a text such as "0e59" can be wrong: the value
  // is taken from the number's text instead. The reader stands at the
  // number's end, or at its start when it works on a copy of the stream.
  bool Double(double d) {
    if (position_) {
      auto in_number = [](char c) { return c != '\0' && std::strchr("0123456789+-.eE", c) != nullptr; };
      const char* at = position_();
      const char* start = at;
      const char* end = at;
      while (start > begin_ && in_number(start[-1])) --start;
      while (end < end_ && in_number(*end)) ++end;
      double exact = 0;
      auto [ptr, ec] = std::from_chars(start, end, exact);
      if (ec == std::errc() && ptr == end) d = exact;
    }
    return add(Json(d));
  }
  // The text being read and where the reader stands in it.
  void track(std::string_view text, std::function<const char*()> position) {
    begin_ = text.data();
    end_ = text.data() + text.size();
    position_ = std::move(position);
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!valid_scalars(s, n)) return false;
    if (adopt_ != nullptr && !large_ && n >= kAdoptAtLeast && s >= adopt_->data() &&
        s + n <= adopt_->data() + adopt_->size()) {
      // Decoded where it lies; the buffer becomes this string once the
      // reader is done with it (see adopt_large_string).
      std::vector<std::size_t> path;
      for (const Frame& f : frames_)
        path.push_back(f.container.is_array() ? f.container.as_array().size() : f.container.as_object().size());
      large_ = Large{std::move(path), static_cast<std::size_t>(s - adopt_->data()), n};
      return add(Json(std::string()));
    }
    return add(Json(std::string(s, n)));
  }
  // An in-place parse of `buffer`: its first long string value is not copied
  // out but takes the buffer over when the parse is done.
  void adopt_from(std::string& buffer) { adopt_ = &buffer; }
  void adopt_large_string() {
    if (!large_) return;
    Json* node = &root_;
    for (std::size_t i : large_->path)
      node = node->is_array() ? &node->as_array()[i] : &node->as_object()[i].value;
    std::string& buffer = *adopt_;
    std::memmove(buffer.data(), buffer.data() + large_->offset, large_->size);
    buffer.resize(large_->size);
    *node = Json(std::move(buffer));
    large_.reset();
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!valid_scalars(s, n)) return false;
    frames_.back().key.assign(s, n);
    return true;
  }
  bool StartObject() { return open(Json(JsonObject{})); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Json(JsonArray{})); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Json& root() { return root_; }
  const char* failure() const { return failure_; }

 private:
  struct Frame {
    Json container;
    std::string key;  // pending key of an object
  };

  // A \u escape of a lone low surrogate decodes to ED B0..BF, which is not
  // UTF-8; raw bytes of that kind were already refused by the reader.
  bool valid_scalars(const char* s, std::size_t n) {
    const char* end = s + n;
    for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, '\xED', end - p))) != nullptr; ++p) {
      if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) {
        failure_ = "lone leading surrogate in hex escape";
        return false;
      }
    }
    return true;
  }

  bool add(Json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = frames_.back();
    if (top.container.is_array()) {
      top.container.as_array().push_back(std::move(v));
    } else {
      top.container.as_object().push_back(JsonMember{std::move(top.key), std::move(v)});
      top.key.clear();
    }
    return true;
  }

  bool open(Json&& container) {
    if (frames_.size() >= kMaxDepth) {
      failure_ = "recursion limit exceeded";
      return false;
    }
    frames_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    Json done = std::move(frames_.back().container);
    frames_.pop_back();
    return add(std::move(done));
  }

  // Below this a string is copied: moving the buffer's bytes down costs
  // about what a copy does, and the saving is in the large ones.
  static constexpr std::size_t kAdoptAtLeast = 1u << 20;
  struct Large {
    std::vector<std::size_t> path;  // child indices from the root
    std::size_t offset;
    std::size_t size;
  };

  std::vector<Frame> frames_;
  Json root_;
  std::string* adopt_ = nullptr;
  std::optional<Large> large_;
  const char* failure_ = nullptr;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  std::function<const char*()> position_;
};

std::string parse_error_text(rapidjson::ParseErrorCode code, std::string_view text, std::size_t offset,
                             const DomBuilder& builder) {
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty: return "EOF while parsing a value";
    case kParseErrorDocumentRootNotSingular: return "trailing characters";
    case kParseErrorValueInvalid: return "expected value";
    case kParseErrorObjectMissName: return "key must be a string";
    case kParseErrorObjectMissColon: return "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket: return "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket: return "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex: return "invalid escape";
    case kParseErrorStringEscapeInvalid:
      // Also what the reader reports for a raw control character.
      if (offset < text.size() && static_cast<unsigned char>(text[offset]) < 0x20) {
        return "control character (\\u0000-\\u001F) found while parsing a string";
      }
      return "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid: return "lone leading surrogate in hex escape";
    case kParseErrorStringMissQuotationMark: return "EOF while parsing a string";
    case kParseErrorStringInvalidEncoding: return "invalid unicode code point";
    case kParseErrorNumberTooBig: return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent: return "invalid number";
    case kParseErrorTermination:
      if (builder.failure() != nullptr) return builder.failure();
      return "invalid JSON";
    default: return "invalid JSON";
  }
}

// The whole text's UTF-8 is checked up front (much faster than the reader's
// own per-character validation); the reader then only parses.
// Not kParseFullPrecisionFlag: for texts like "0e59" that path counts the
// leading zeros of 0 (undefined) and gets the value wrong. The reader's
// quick value is replaced by the exact one (DomBuilder::Double).
constexpr unsigned kParseFlags = rapidjson::kParseNoFlags;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c < 0xC2) {
      return false;
    } else if (c < 0xE0) {
      if (i + 1 >= n || !cont(i + 1)) return false;
      i += 2;
    } else if (c < 0xF0) {
      if (i + 2 >= n || !cont(i + 1) || !cont(i + 2)) return false;
      if ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] >= 0xA0)) return false;
      i += 3;
    } else if (c < 0xF5) {
      if (i + 3 >= n || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      if ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] >= 0x90)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The reader treats NUL as the end of input; a JSON text never holds one.
std::optional<Error> precheck(std::string_view text) {
  if (const void* nul = std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
    return make_error(nul == text.data() ? "expected value" : "trailing characters");
  }
  if (!valid_utf8(text)) return make_error("invalid unicode code point");
  return std::nullopt;
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (auto bad = precheck(text)) return *bad;
  // MemoryStream, not the encoded stream that Document::Parse uses: that one
  // skips a byte-order mark.
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  DomBuilder builder;
  builder.track(text, [&stream] { return stream.src_; });
  if (!reader.Parse<kParseFlags>(stream, builder)) {
    return make_error(parse_error_text(reader.GetParseErrorCode(), text, reader.GetErrorOffset(), builder));
  }
  return std::move(builder.root());
}

Result<Json> parse_json_in_place(std::string&& text) {
  std::string buffer = std::move(text);
  if (auto bad = precheck(buffer)) return *bad;
  if (buffer.capacity() < buffer.size() + 16) buffer.reserve(buffer.size() + 16);
  rapidjson::InsituStringStream stream(buffer.data());
  rapidjson::Reader reader;
  DomBuilder builder;
  builder.track(buffer, [&stream] { return static_cast<const char*>(stream.src_); });
  builder.adopt_from(buffer);
  if (!reader.Parse<kParseFlags | rapidjson::kParseInsituFlag>(stream, builder)) {
    return make_error(parse_error_text(reader.GetParseErrorCode(), buffer, reader.GetErrorOffset(), builder));
  }
  builder.adopt_large_string();
  return std::move(builder.root());
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// 0: written as it is; otherwise the escape letter, or 'u' for \u00xx.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  return t;
}();

}  // namespace

// Bytes added by escaping each byte.
constexpr std::array<uint8_t, 256> kEscapeExtra = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kEscapes[c] == 0 ? 0 : kEscapes[c] == 'u' ? 5 : 1;
  return t;
}();

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Sized exactly first, then filled through a pointer: one allocation and
  // no per-character appends, which matters for texts of many megabytes.
  std::size_t extra = 2;
  for (const char ch : s) extra += kEscapeExtra[static_cast<unsigned char>(ch)];
  const std::size_t start = out.size();
  out.resize(start + s.size() + extra);
  char* dst = out.data() + start;
  *dst++ = '"';
  if (extra == 2) {
    std::memcpy(dst, s.data(), s.size());
    dst += s.size();
  } else {
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      const char e = kEscapes[c];
      if (e == 0) {
        *dst++ = ch;
        continue;
      }
      *dst++ = '\\';
      *dst++ = e;
      if (e == 'u') {
        *dst++ = '0';
        *dst++ = '0';
        *dst++ = kHex[c >> 4];
        *dst++ = kHex[c & 0xF];
      }
    }
  }
  *dst = '"';
}

std::string format_json_double(double d) {
  if (!std::isfinite(d)) return "null";
  // Shortest round-trip digits, then laid out the way the readers of these
  // files print floats.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_items) out_.push_back(',');
  level.has_items = true;
  if (style_ == JsonStyle::Pretty) newline_indent();
}

void JsonWriter::open(char c) {
  before_value();
  levels_.push_back(Level{});
  out_.push_back(c);
}

void JsonWriter::close(char c) {
  const bool had_items = levels_.back().has_items;
  levels_.pop_back();
  if (had_items && style_ == JsonStyle::Pretty) newline_indent();
  out_.push_back(c);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view k) {
  Level& level = levels_.back();
  if (level.has_items) out_.push_back(',');
  level.has_items = true;
  if (style_ == JsonStyle::Pretty) newline_indent();
  append_json_string(out_, k);
  out_.push_back(':');
  if (style_ == JsonStyle::Pretty) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::uint(uint64_t u) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, res.ptr);
}

void JsonWriter::sint(int64_t i) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
}

void JsonWriter::number(double d) {
  before_value();
  out_ += format_json_double(d);
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::value(const Json& v) {
  switch (v.type()) {
    case Json::Type::Null: null(); break;
    case Json::Type::Bool: boolean(v.as_bool()); break;
    case Json::Type::UInt: uint(v.as_uint()); break;
    case Json::Type::NegInt: sint(v.as_negint()); break;
    case Json::Type::Double: number(v.as_double()); break;
    case Json::Type::String: string(v.as_string()); break;
    case Json::Type::Array:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      end_array();
      break;
    case Json::Type::Object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

std::string to_json_text(const Json& v, JsonStyle style) {
  std::string out;
  JsonWriter w(out, style);
  w.value(v);
  return out;
}

// ---------------------------------------------------------------------------
// Reader messages

namespace {

// Code points a debug quotation shows as \u{..}: controls and the invisible
// format characters.
bool shown_as_escape(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

// The string in double quotes with \" \\ \n \r \t \0 and \u{hex} escapes.
std::string debug_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    uint32_t cp = c;
    if (len > 1) {
      cp = c & (0x3F >> (len - 1));
      for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (shown_as_escape(cp)) {
          out += "\\u{";
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            const uint32_t nibble = (cp >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
              out.push_back(kHex[nibble]);
              started = true;
            }
          }
          out += "}";
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

}  // namespace

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::Type::Null: return "null";
    case Json::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Json::Type::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case Json::Type::NegInt: return "integer `" + std::to_string(v.as_negint()) + "`";
    case Json::Type::Double: return "floating point `" + format_json_double(v.as_double()) + "`";
    case Json::Type::String: return "string " + debug_quote(v.as_string());
    case Json::Type::Array: return "sequence";
    case Json::Type::Object: return "map";
  }
  return "unknown";
}

Error json_invalid_type(const Json& v, std::string_view expected) {
  return make_error("invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected));
}

Error json_invalid_value(const Json& v, std::string_view expected) {
  return make_error("invalid value: " + describe_unexpected(v) + ", expected " + std::string(expected));
}

Error json_invalid_length(std::size_t n, std::string_view expected) {
  return make_error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Error json_missing_field(std::string_view name) { return make_error("missing field `" + std::string(name) + "`"); }

Error json_duplicate_field(std::string_view name) {
  return make_error("duplicate field `" + std::string(name) + "`");
}

Error json_unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
  std::string text = "unknown field `" + std::string(name) + "`, ";
  if (expected.empty()) {
    text += "there are no fields";
  } else if (expected.size() == 1) {
    text += "expected `" + std::string(expected[0]) + "`";
  } else {
    text += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) text += ", ";
      text += "`" + std::string(expected[i]) + "`";
    }
  }
  return make_error(std::move(text));
}

// ---------------------------------------------------------------------------
// Codecs

Result<void> JsonCodec<bool>::read(Json& v, bool& out) {
  if (!v.is_bool()) return json_invalid_type(v, "a boolean");
  out = v.as_bool();
  return {};
}

Result<void> JsonCodec<double>::read(Json& v, double& out) {
  if (!v.is_number()) return json_invalid_type(v, "f64");
  out = v.to_double();
  return {};
}

Result<void> JsonCodec<std::string>::read(Json& v, std::string& out) {
  if (!v.is_string()) return json_invalid_type(v, "a string");
  out = v.take_string();
  return {};
}

namespace json_detail {

Result<void> read_integer(const Json& v, int64_t min, uint64_t max, std::string_view name, uint64_t& out_u,
                          int64_t& out_i) {
  switch (v.type()) {
    case Json::Type::UInt:
      if (v.as_uint() > max) return json_invalid_value(v, name);
      out_u = v.as_uint();
      return {};
    case Json::Type::NegInt:
      if (v.as_negint() < min) return json_invalid_value(v, name);
      out_i = v.as_negint();
      return {};
    default: return json_invalid_type(v, name);
  }
}

}  // namespace json_detail

}  // namespace tvk
