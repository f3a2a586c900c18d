// JSON values, a strict parser, typed record readers and the two writers.
//
// Parsing builds a small DOM (`Json`) that keeps member order and duplicate
// keys, so that record readers can refuse duplicates themselves. Record
// readers accept the object form and the positional array form of a record
// and report failures with fixed message shapes ("missing field `x`",
// "invalid type: null, expected a string", ...) that callers show as they are.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace tvk {

class Json;
struct JsonMember;
using JsonArray = std::vector<Json>;
using JsonObject = std::vector<JsonMember>;

class Json {
 public:
  // UInt holds every non-negative integer, NegInt only negative ones, so an
  // integer has exactly one representation.
  enum class Type : uint8_t { Null, Bool, UInt, NegInt, Double, String, Array, Object };

  // Defined below JsonMember: clang builds the variant of an in-class
  // constructor at once, and JsonMember must be complete by then.
  Json() noexcept = default;
  Json(std::nullptr_t) noexcept;
  Json(bool b) noexcept;
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Json(I i) noexcept;
  Json(double d) noexcept;
  Json(std::string s) noexcept;
  Json(std::string_view s);
  Json(const char* s);
  Json(JsonArray a) noexcept;
  Json(JsonObject o) noexcept;

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_integer() const noexcept { return type() == Type::UInt || type() == Type::NegInt; }
  bool is_number() const noexcept { return is_integer() || type() == Type::Double; }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  // Accessors of the held alternative (checked: the wrong type throws
  // std::bad_variant_access, which is a programming error).
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  int64_t as_negint() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // Any number as a double (integers beyond 2^53 are rounded).
  double to_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Moves a string out, leaving this value empty; no copy of the bytes.
  std::string take_string() { return std::move(std::get<std::string>(v_)); }

  // First member with this key (objects only; nothing for other types).
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);

  bool operator==(const Json& other) const;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject> v_;
};

struct JsonMember {
  std::string key;
  Json value;
  bool operator==(const JsonMember&) const = default;
};

inline Json::Json(std::nullptr_t) noexcept {}
inline Json::Json(bool b) noexcept : v_(b) {}
template <std::integral I>
  requires(!std::same_as<I, bool>)
Json::Json(I i) noexcept {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      v_.template emplace<int64_t>(static_cast<int64_t>(i));
      return;
    }
  }
  v_.template emplace<uint64_t>(static_cast<uint64_t>(i));
}
inline Json::Json(double d) noexcept : v_(d) {}
inline Json::Json(std::string s) noexcept : v_(std::move(s)) {}
inline Json::Json(std::string_view s) : v_(std::string(s)) {}
inline Json::Json(const char* s) : v_(std::string(s)) {}
inline Json::Json(JsonArray a) noexcept : v_(std::move(a)) {}
inline Json::Json(JsonObject o) noexcept : v_(std::move(o)) {}

// ---------------------------------------------------------------------------
// Parsing

// Strict parse of a whole text: one value with only JSON whitespace around
// it; empty text, a byte-order mark, invalid UTF-8 (also through \u escapes
// of lone surrogates), NUL bytes and nesting deeper than 128 are refused.
// Numbers keep full precision.
Result<Json> parse_json(std::string_view text);
// The same, decoding strings inside `text` itself (no second buffer for the
// parser); the text is consumed.
Result<Json> parse_json_in_place(std::string&& text);

// ---------------------------------------------------------------------------
// Writing

enum class JsonStyle : uint8_t {
  Compact,  // no whitespace at all
  Pretty,   // two-space indentation, `"key": value`, "{}" and "[]" when empty
};

// Streams JSON text into a string. Strings are written as raw UTF-8 with the
// escapes \" \\ \n \r \t \b \f and \u00xx for the other control characters;
// integers in plain decimal; doubles in their shortest round-trip form
// (non-finite ones as null). The caller keeps keys and values paired.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonStyle style = JsonStyle::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void uint(uint64_t u);
  void sint(int64_t i);
  void number(double d);
  void string(std::string_view s);
  void value(const Json& v);

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent();

  struct Level {
    bool has_items = false;
  };
  std::string& out_;
  JsonStyle style_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

std::string to_json_text(const Json& v, JsonStyle style = JsonStyle::Compact);

// Appends `s` as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view s);
// Shortest round-trip form of a double: "1.5", "100.0", "-0.0", "1e300",
// "1.2345e-7" (positional for magnitudes from 1e-5 up to below 1e16).
std::string format_json_double(double d);

// ---------------------------------------------------------------------------
// Reader messages

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe_unexpected(const Json& v);
Error json_invalid_type(const Json& v, std::string_view expected);
Error json_invalid_value(const Json& v, std::string_view expected);
Error json_invalid_length(std::size_t n, std::string_view expected);
Error json_missing_field(std::string_view name);
Error json_duplicate_field(std::string_view name);
Error json_unknown_field(std::string_view name, const std::vector<std::string_view>& expected);

// ---------------------------------------------------------------------------
// Typed reading and writing
//
// JsonCodec<T> has `static Result<void> read(Json& v, T& out)` and
// `static void write(JsonWriter& w, const T& v)`. Reading may move strings
// out of `v`. Provided for bool, the integer types, double, std::string,
// Json, std::optional, std::vector, std::pair, and records.

template <class T>
struct JsonCodec;

template <class T>
Result<void> read_json(Json& v, T& out) {
  return JsonCodec<T>::read(v, out);
}

// Reads into a value-initialised T (for records: their declared defaults).
template <class T>
Result<T> read_json_as(Json& v) {
  T out{};
  if (auto r = JsonCodec<T>::read(v, out); !r) return r.error();
  return out;
}

template <class T>
Result<T> parse_json_as(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return parsed.error();
  return read_json_as<T>(parsed.value());
}

template <class T>
void write_json(JsonWriter& w, const T& v) {
  JsonCodec<T>::write(w, v);
}

template <class T>
std::string to_json_text_of(const T& v, JsonStyle style = JsonStyle::Compact) {
  std::string out;
  JsonWriter w(out, style);
  JsonCodec<T>::write(w, v);
  return out;
}

template <>
struct JsonCodec<Json> {
  static Result<void> read(Json& v, Json& out) {
    out = std::move(v);
    return {};
  }
  static void write(JsonWriter& w, const Json& v) { w.value(v); }
};

template <>
struct JsonCodec<bool> {
  static Result<void> read(Json& v, bool& out);
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <>
struct JsonCodec<double> {
  static Result<void> read(Json& v, double& out);
  static void write(JsonWriter& w, double v) { w.number(v); }
};

template <>
struct JsonCodec<std::string> {
  static Result<void> read(Json& v, std::string& out);
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

namespace json_detail {
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
Result<void> read_integer(const Json& v, int64_t min, uint64_t max, std::string_view name, uint64_t& out_u,
                          int64_t& out_i);
}  // namespace json_detail

template <std::integral I>
  requires(!std::same_as<I, bool>)
struct JsonCodec<I> {
  static Result<void> read(Json& v, I& out) {
    uint64_t u = 0;
    int64_t i = 0;
    auto r = json_detail::read_integer(v, static_cast<int64_t>(std::numeric_limits<I>::min()),
                                       static_cast<uint64_t>(std::numeric_limits<I>::max()),
                                       json_detail::integer_name<I>(), u, i);
    if (!r) return r;
    out = v.type() == Json::Type::UInt ? static_cast<I>(u) : static_cast<I>(i);
    return {};
  }
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.sint(static_cast<int64_t>(v));
    } else {
      w.uint(static_cast<uint64_t>(v));
    }
  }
};

// null is none; anything else is read as T.
template <class T>
struct JsonCodec<std::optional<T>> {
  static Result<void> read(Json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = JsonCodec<T>::read(v, inner); !r) return r;
    out = std::move(inner);
    return {};
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      JsonCodec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static Result<void> read(Json& v, std::vector<T>& out) {
    if (!v.is_array()) return json_invalid_type(v, "a sequence");
    auto& items = v.as_array();
    out.clear();
    out.reserve(items.size());
    for (auto& item : items) {
      T element{};
      if (auto r = JsonCodec<T>::read(item, element); !r) return r;
      out.push_back(std::move(element));
    }
    return {};
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) JsonCodec<T>::write(w, item);
    w.end_array();
  }
};

// A pair is a two-element array.
template <class A, class B>
struct JsonCodec<std::pair<A, B>> {
  static Result<void> read(Json& v, std::pair<A, B>& out) {
    static constexpr std::string_view kExpected = "a tuple of size 2";
    if (!v.is_array()) return json_invalid_type(v, kExpected);
    auto& items = v.as_array();
    if (items.empty()) return json_invalid_length(0, kExpected);
    if (auto r = JsonCodec<A>::read(items[0], out.first); !r) return r;
    if (items.size() < 2) return json_invalid_length(1, kExpected);
    if (auto r = JsonCodec<B>::read(items[1], out.second); !r) return r;
    if (items.size() > 2) return json_invalid_length(items.size(), "fewer elements in array");
    return {};
  }
  static void write(JsonWriter& w, const std::pair<A, B>& v) {
    w.begin_array();
    JsonCodec<A>::write(w, v.first);
    JsonCodec<B>::write(w, v.second);
    w.end_array();
  }
};

// ---------------------------------------------------------------------------
// Records: structs whose fields are declared in order. A record type T
// becomes readable and writable by declaring, in its own namespace,
//   const JsonRecord<T>& json_record_of(const T*);
// returning a static description built with json_field<&T::member>(...).

enum class FieldRule : uint8_t {
  Required,   // must be present in both forms
  Optional,   // may be left out of the object form (keeps its initial value); must be present in the array form
  Defaulted,  // may be left out of either form (the array form only at its end)
};

enum class UnknownKeys : uint8_t { Ignore, Deny };

template <class T>
struct JsonField {
  std::string_view name;
  FieldRule rule;
  Result<void> (*read)(Json& v, T& out);
  void (*write)(JsonWriter& w, const T& in);
};

template <class T>
struct JsonRecord {
  std::string_view expecting;         // "struct Goal": other JSON types are refused with it
  std::string_view expecting_length;  // "struct Goal with 3 elements": a short array form
  UnknownKeys unknown_keys;
  std::vector<JsonField<T>> fields;
};

namespace json_detail {
template <class M>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Class = C;
  using Type = M;
};
}  // namespace json_detail

template <auto Member>
JsonField<typename json_detail::MemberPointer<decltype(Member)>::Class> json_field(std::string_view name,
                                                                                   FieldRule rule) {
  using C = typename json_detail::MemberPointer<decltype(Member)>::Class;
  using M = typename json_detail::MemberPointer<decltype(Member)>::Type;
  return JsonField<C>{
      name,
      rule,
      [](Json& v, C& out) { return JsonCodec<M>::read(v, out.*Member); },
      [](JsonWriter& w, const C& in) { JsonCodec<M>::write(w, in.*Member); },
  };
}

// Reads either form into `out`, whose fields hold their defaults on entry.
// Object form: members in any order; a known key twice is refused; unknown
// keys are skipped or refused per record; a missing required field is
// reported after all members, the first in declaration order. Array form:
// the fields by position; too many elements are refused.
template <class T>
Result<void> read_record(const JsonRecord<T>& record, Json& v, T& out) {
  const auto& fields = record.fields;
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto& member : v.as_object()) {
      std::size_t index = 0;
      while (index < fields.size() && fields[index].name != member.key) ++index;
      if (index == fields.size()) {
        if (record.unknown_keys == UnknownKeys::Ignore) continue;
        std::vector<std::string_view> names;
        names.reserve(fields.size());
        for (const auto& f : fields) names.push_back(f.name);
        return json_unknown_field(member.key, names);
      }
      if (seen[index]) return json_duplicate_field(fields[index].name);
      seen[index] = true;
      if (auto r = fields[index].read(member.value, out); !r) return r;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].rule == FieldRule::Required) return json_missing_field(fields[i].name);
    }
    return {};
  }
  if (v.is_array()) {
    auto& items = v.as_array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        if (auto r = fields[i].read(items[i], out); !r) return r;
      } else if (fields[i].rule != FieldRule::Defaulted) {
        return json_invalid_length(i, record.expecting_length);
      }
    }
    if (items.size() > fields.size()) return json_invalid_length(items.size(), "fewer elements in array");
    return {};
  }
  return json_invalid_type(v, record.expecting);
}

// Writes the object form, every field in declaration order.
template <class T>
void write_record(const JsonRecord<T>& record, JsonWriter& w, const T& in) {
  w.begin_object();
  for (const auto& f : record.fields) {
    w.key(f.name);
    f.write(w, in);
  }
  w.end_object();
}

template <class T>
concept JsonRecordType = requires(const T* p) {
  { json_record_of(p) } -> std::same_as<const JsonRecord<T>&>;
};

template <JsonRecordType T>
struct JsonCodec<T> {
  static Result<void> read(Json& v, T& out) { return read_record(json_record_of(static_cast<const T*>(nullptr)), v, out); }
  static void write(JsonWriter& w, const T& in) { write_record(json_record_of(static_cast<const T*>(nullptr)), w, in); }
};

}  // namespace tvk
