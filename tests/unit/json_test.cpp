// The JSON layer: strict parsing, record readers and their messages, writers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_args.h"
#include "platform/json.h"

namespace tvk {
namespace {

// Records shaped like the page's study status: every key must be known,
// optional fields may be left out of the object form only.
struct TGoal {
  std::string kind;
  uint32_t done = 0;
  uint32_t target = 0;
  bool operator==(const TGoal&) const = default;
};

// goals nests TGoal, so errors inside a goal surface through this record's reads.
struct TStatus {
  std::string day;
  uint64_t updatedAt = 0;
  uint32_t answers = 0;
  uint32_t minutes = 0;
  std::vector<TGoal> goals;
  // In the object form these three may be absent or null, and either way they read as nullopt; the
  // array form still needs a slot for each.
  std::optional<uint32_t> goalDone;
  std::optional<uint32_t> goalTarget;
  std::optional<std::string> plan;
  bool operator==(const TStatus&) const = default;
};

// One key only, unknown keys refused.
struct TOne {
  int64_t a = 0;
};

// All defaulted, unknown keys skipped; pairs as two-element arrays.
struct TLoose {
  // These initial values are what a read keeps for any field the input leaves out.
  uint32_t n = 7;
  // Each pair is read from a two-element array, never from an object.
  std::vector<std::pair<std::string, uint64_t>> acks;
  double ratio = 0.5;
  bool flag = false;
  bool operator==(const TLoose&) const = default;
};

// Found by overload on a pointer tag. The record gives the name used in "expected struct Goal"
// messages, the message for a wrong-length array, the policy for unknown keys, and the fields in
// order; that order is also the element order of the array form.
const JsonRecord<TGoal>& json_record_of(const TGoal*) {
  static const JsonRecord<TGoal> r{"struct Goal",
                                   "struct Goal with 3 elements",
                                   UnknownKeys::Deny,
                                   {json_field<&TGoal::kind>("kind", FieldRule::Required),
                                    json_field<&TGoal::done>("done", FieldRule::Required),
                                    json_field<&TGoal::target>("target", FieldRule::Required)}};
  return r;
}

// Eight fields, so the array form needs exactly eight elements, and optional fields take null
// there.
const JsonRecord<TStatus>& json_record_of(const TStatus*) {
  static const JsonRecord<TStatus> r{"struct Status",
                                     "struct Status with 8 elements",
                                     UnknownKeys::Deny,
                                     {json_field<&TStatus::day>("day", FieldRule::Required),
                                      json_field<&TStatus::updatedAt>("updatedAt", FieldRule::Required),
                                      json_field<&TStatus::answers>("answers", FieldRule::Required),
                                      json_field<&TStatus::minutes>("minutes", FieldRule::Required),
                                      json_field<&TStatus::goals>("goals", FieldRule::Required),
                                      json_field<&TStatus::goalDone>("goalDone", FieldRule::Optional),
                                      json_field<&TStatus::goalTarget>("goalTarget", FieldRule::Optional),
                                      json_field<&TStatus::plan>("plan", FieldRule::Optional)}};
  return r;
}

const JsonRecord<TOne>& json_record_of(const TOne*) {
  // With a single field, the unknown-key message says "expected `a`" instead of "expected one of".
  static const JsonRecord<TOne> r{
      "struct One", "struct One with 1 element", UnknownKeys::Deny, {json_field<&TOne::a>("a", FieldRule::Required)}};
  return r;
}

// Ignore skips unknown keys, and Defaulted keeps the struct's own initial value for an absent key,
// so a short array such as "[3]" fills n and leaves the rest.
const JsonRecord<TLoose>& json_record_of(const TLoose*) {
  static const JsonRecord<TLoose> r{"struct Loose",
                                    "struct Loose with 4 elements",
                                    UnknownKeys::Ignore,
                                    {json_field<&TLoose::n>("n", FieldRule::Defaulted),
                                     json_field<&TLoose::acks>("acks", FieldRule::Defaulted),
                                     json_field<&TLoose::ratio>("ratio", FieldRule::Defaulted),
                                     json_field<&TLoose::flag>("flag", FieldRule::Defaulted)}};
  return r;
}

// Parses with both entry points and checks they agree.
Result<Json> parse_both(std::string_view text) {
  // The copying parse is the reference; the in-place parse gets its own copy of the text.
  auto a = parse_json(text);
  auto b = parse_json_in_place(std::string(text));
  EXPECT_EQ(a.ok(), b.ok()) << text;
  if (a.ok() && b.ok()) {
    EXPECT_TRUE(a.value() == b.value()) << text;
  }
  if (!a.ok() && !b.ok()) {
    EXPECT_EQ(a.message(), b.message()) << text;
  }
  return a;
}

template <class T>
std::string read_error(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  if (!parsed) return "parse: " + parsed.message();
  auto r = read_json_as<T>(parsed.value());
  return r ? std::string("ok") : r.message();
}

TEST(JsonParse, StrictWholeText) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {" \t\r\n[1, 2]\n\r\t ", true},
      {"\"\xE3\x81\x82\"", true},  // あ
      {"\"\\ud83d\\ude00\"", true},
      {"", false},
      {" \n ", false},
      {"{} x", false},
      {"{}}", false},
      {"[1] [2]", false},
      {"\xEF\xBB\xBF{}", false},      // byte-order mark
      {"\"\xC3\x28\"", false},        // bad continuation byte
      {"\"\xC0\xAF\"", false},        // overlong
      {"\"\xED\xA0\x80\"", false},    // encoded surrogate
      {"\"\xE0\x80\xAF\"", false},    // overlong, three bytes
      {"\"\xF0\x80\x80\xAF\"", false},  // overlong, four bytes
      {"\"\xF4\x90\x80\x80\"", false},  // beyond U+10FFFF
      {"\"\xF8\x88\x80\x80\x80\"", false},
      {"\"\xE3\x81\"", false},        // cut short
      {"\"abcdefghijklmnop\x80\"", false},
      {"\"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBF\"", true},
      {"\"abcdefghijklmno\xE3\x81\x82\"", true},
      {"\"\\udc00\"", false},         // lone low surrogate escape
      {"\"\\ud800x\"", false},        // lone high surrogate escape
      {"\"a\x01" "b\"", false},       // raw control character
      {std::string("{}\0", 3), false},
      {std::string("\"a\0b\"", 5), false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"01", false},
      {"NaN", false},
      {"1e400", false},
      {"// c\n{}", false},
      {"\f{}", false},  // form feed is not JSON whitespace
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_both(c.text).ok(), c.ok) << "text: " << c.text;
  }
  EXPECT_EQ(parse_json("").message(), "EOF while parsing a value");
  EXPECT_EQ(parse_json("{} x").message(), "trailing characters");
  EXPECT_EQ(parse_json("\"\\udc00\"").message(), "lone leading surrogate in hex escape");
  EXPECT_EQ(parse_json("\"a\x01\"").message(), "control character (\\u0000-\\u001F) found while parsing a string");
  EXPECT_EQ(parse_json("\"\xC3\x28\"").message(), "invalid unicode code point");
  // A surrogate pair escape decodes to one four-byte UTF-8 sequence, not two.
  EXPECT_EQ(parse_json("\"\\ud83d\\ude00\"").value().as_string(), "\xF0\x9F\x98\x80");
}

// Depth 128 is the most allowed; 129 fails with its own message, and 200000 must fail without
// exhausting the stack.
TEST(JsonParse, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_both(nested(128)).ok());
  auto deep = parse_both(nested(129));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.message(), "recursion limit exceeded");
  // Far beyond the limit: refused, not a stack overflow.
  EXPECT_FALSE(parse_json(nested(200000)).ok());
}

// Integers without fraction or exponent are UInt up to UINT64_MAX and NegInt down to INT64_MIN.
// One past either, "-0", and anything with '.' or an exponent become Double.
TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    Json::Type type;
  };
  const std::vector<Case> cases = {
      {"0", Json::Type::UInt},
      {"5", Json::Type::UInt},
      {"4294967296", Json::Type::UInt},
      {"18446744073709551615", Json::Type::UInt},
      {"18446744073709551616", Json::Type::Double},
      {"-1", Json::Type::NegInt},
      {"-9223372036854775808", Json::Type::NegInt},
      {"-9223372036854775809", Json::Type::Double},
      {"-0", Json::Type::Double},
      {"1.0", Json::Type::Double},
      {"1e2", Json::Type::Double},
      {"1E+2", Json::Type::Double},
  };
  for (const auto& c : cases) {
    auto v = parse_both(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    // The type follows the text's form, not its value, so "1.0" is a Double though it is whole.
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(parse_json("18446744073709551615")->as_uint(), UINT64_MAX);
  EXPECT_EQ(parse_json("-9223372036854775808")->as_negint(), INT64_MIN);
  // "-0" keeps its sign as a negative zero double.
  EXPECT_TRUE(std::signbit(parse_json("-0")->as_double()));
  // Full precision: the nearest double, as strtod gives it.
  for (const char* text : {"0.1", "2.2250738585072011e-308", "9007199254740993.0", "1.7976931348623157e308",
                           "0.30000000000000004441", "123456789012345678901234567890", "7e202"}) {
    auto v = parse_both(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(v->as_double(), std::strtod(text, nullptr)) << text;
  }
  // A zero significand with a large exponent is zero (the reader's own
  // full-precision path made 1.3e33 of "0e59").
  for (const char* text : {"0e59", "0.0e300", "-0.000e250", "[1, 0e59]"}) {
    auto v = parse_both(text);
    ASSERT_TRUE(v.ok()) << text;
    const Json& number = v->is_array() ? v->as_array()[1] : *v;
    EXPECT_EQ(number.as_double(), 0.0) << text;
    // The sign comes from a leading '-': "-0.000e250" must be -0.0, and "[1, 0e59]" starts with
    // '[', so its element must be +0.0.
    EXPECT_EQ(std::signbit(number.as_double()), text[0] == '-') << text;
  }
}

// Objects keep their members as a vector in source order, duplicates included; find returns the
// first member with the key and nullptr when there is none.
TEST(JsonParse, KeepsMemberOrderAndDuplicates) {
  auto v = parse_both(R"({"b":1,"a":[true,null],"b":"x"})");
  ASSERT_TRUE(v.ok());
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[2].value.as_string(), "x");
  EXPECT_EQ(v->find("b")->as_uint(), 1u);  // the first one
  EXPECT_EQ(v->find("zz"), nullptr);
}

TEST(JsonRecordReader, Messages) {
  const std::string goals = R"([{"kind":"solve","done":3,"target":10}])";
  // With an empty replace_key nothing is replaced, which gives the valid baseline row.
  auto status = [&](const std::string& replace_key, const std::string& value) {
    // A valid status object with one member's value replaced.
    std::vector<std::pair<std::string, std::string>> m = {
        {"day", "\"2026-12-16\""}, {"updatedAt", "1"}, {"answers", "2"}, {"minutes", "3"}, {"goals", goals}};
    std::string out = "{";
    for (auto& [k, v] : m) {
      if (out.size() > 1) out += ",";
      out += "\"" + k + "\":" + (k == replace_key ? value : v);
    }
    return out + "}";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Out-of-range integers give "invalid value" and wrong kinds give "invalid type". A number that
  // parsed as a double is a float even when whole and is printed with ".0", so "1e2" shows as
  // `100.0`. Missing fields are reported in record order, and an unknown key lists every known
  // key. An array shorter than the record names the record's length while a longer one asks for
  // fewer elements, so the 7-element Status fails though its last fields are optional.
  const std::vector<Case> cases = {
      {status("", ""), "ok"},
      {R"({"day":"d","updatedAt":1,"answers":1,"minutes":1,"goals":[],"x":1})",
       "unknown field `x`, expected one of `day`, `updatedAt`, `answers`, `minutes`, `goals`, `goalDone`, "
       "`goalTarget`, `plan`"},
      {R"({"goals":[],"minutes":1})", "missing field `day`"},
      {R"({"day":"d","goals":[]})", "missing field `updatedAt`"},
      {R"({"day":"d","day":"e","updatedAt":1,"answers":1,"minutes":1,"goals":[]})", "duplicate field `day`"},
      {status("answers", "-1"), "invalid value: integer `-1`, expected u32"},
      {status("answers", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {status("answers", "4294967295"), "ok"},
      {status("answers", "1.5"), "invalid type: floating point `1.5`, expected u32"},
      {status("answers", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {status("answers", "1e2"), "invalid type: floating point `100.0`, expected u32"},
      {status("answers", "-0"), "invalid type: floating point `-0.0`, expected u32"},
      {status("answers", "\"5\""), "invalid type: string \"5\", expected u32"},
      {status("answers", "true"), "invalid type: boolean `true`, expected u32"},
      {status("updatedAt", "18446744073709551615"), "ok"},
      {status("updatedAt", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {status("day", "5"), "invalid type: integer `5`, expected a string"},
      {status("day", "null"), "invalid type: null, expected a string"},
      {status("day", "[]"), "invalid type: sequence, expected a string"},
      {status("day", "{}"), "invalid type: map, expected a string"},
      {status("goals", "{}"), "invalid type: map, expected a sequence"},
      {status("goals", R"(["x"])"), "invalid type: string \"x\", expected struct Goal"},
      {status("goals", R"([{"kind":"solve","done":1,"target":2,"extra":0}])"),
       "unknown field `extra`, expected one of `kind`, `done`, `target`"},
      {status("goals", R"([{"kind":"solve","target":2}])"), "missing field `done`"},
      {status("goals", R"([["solve",1]])"), "invalid length 2, expected struct Goal with 3 elements"},
      {status("goals", R"([["solve",1,2,3]])"), "invalid length 4, expected fewer elements in array"},
      {status("goals", R"([["solve",1,2]])"), "ok"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Status"},
      {"null", "invalid type: null, expected struct Status"},
      {"12", "invalid type: integer `12`, expected struct Status"},
      {R"(["d",1,2,3,[],null,null])", "invalid length 7, expected struct Status with 8 elements"},
      {R"(["d",1,2,3,[],null,null,null])", "ok"},
      {R"(["d",1,2,3,[],null,null,null,0])", "invalid length 9, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct Status with 8 elements"},
      // Debug quotation of the unexpected string.
      {status("answers", R"("a\"b\\c\n\u0001\u007f")"),
       "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\\u{7f}\", expected u32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<TStatus>(c.text), c.message) << "text: " << c.text;
  }

  EXPECT_EQ(read_error<TOne>(R"({"b":1})"), "unknown field `b`, expected `a`");
  // i64 takes the whole NegInt range; 9223372036854775808 parses as UInt and is one above the i64
  // maximum.
  EXPECT_EQ(read_error<TOne>(R"({"a":-9223372036854775808})"), "ok");
  EXPECT_EQ(read_error<TOne>(R"({"a":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  // A pair must be a two-element array; a map is refused by type, not by length.
  EXPECT_EQ(read_error<TLoose>(R"({"acks":[["x"]]})"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(read_error<TLoose>(R"({"acks":[["x",1,2]]})"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_error<TLoose>(R"({"acks":[{"x":1}]})"), "invalid type: map, expected a tuple of size 2");
  EXPECT_EQ(read_error<TLoose>(R"({"flag":1})"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_error<TLoose>(R"({"ratio":"x"})"), "invalid type: string \"x\", expected f64");
  EXPECT_EQ(read_error<TLoose>("[1,[],2,true,5]"), "invalid length 5, expected fewer elements in array");
}

// Object keys may come in any order, and each goal may be in object or array form; "goalDone":null
// and the absent goalTarget both read as nullopt.
TEST(JsonRecordReader, Values) {
  auto v = parse_json(
      R"({"plan":"集中","goals":[{"target":10,"kind":"solve","done":3},["understand",5,5]],)"
      R"("minutes":30,"answers":12,"updatedAt":1765000000000,"day":"2026-12-16","goalDone":null})");
  ASSERT_TRUE(v.ok());
  auto s = read_json_as<TStatus>(v.value());
  ASSERT_TRUE(s.ok()) << s.message();
  const TStatus want{"2026-12-16", 1765000000000, 12, 30, {{"solve", 3, 10}, {"understand", 5, 5}},
                     std::nullopt, std::nullopt, "集中"};
  EXPECT_EQ(s.value(), want);

  // In array form, elements go to fields in record order, and null gives nullopt.
  auto arr = parse_json(R"(["d",1,2,3,[],4,null,"p"])");
  auto sa = read_json_as<TStatus>(arr.value());
  ASSERT_TRUE(sa.ok()) << sa.message();
  EXPECT_EQ(sa->goalDone, std::optional<uint32_t>(4));
  EXPECT_EQ(sa->goalTarget, std::nullopt);
  EXPECT_EQ(sa->plan, std::optional<std::string>("p"));

  // Defaulted fields keep the record's own defaults; unknown keys of any
  // shape are skipped, also when repeated.
  auto loose = parse_json(R"({"zz":{"a":[1,{}]},"zz":null,"flag":true,"acks":[["id",5]]})");
  auto l = read_json_as<TLoose>(loose.value());
  ASSERT_TRUE(l.ok()) << l.message();
  EXPECT_EQ(l.value(), (TLoose{7, {{"id", 5}}, 0.5, true}));
  // This is allowed only because every TLoose field is Defaulted.
  auto short_array = parse_json("[3]");
  EXPECT_EQ(read_json_as<TLoose>(short_array.value()).value(), (TLoose{3, {}, 0.5, false}));
  auto int_ratio = parse_json(R"({"ratio":2})");
  // An integer is accepted for a double field and converted.
  EXPECT_EQ(read_json_as<TLoose>(int_ratio.value())->ratio, 2.0);
}

// Reading from an in-place parse moves strings out of the tree, so the record's string uses the
// node's storage; the pointer is taken before the read.
TEST(JsonRecordReader, MovesStringsOut) {
  const std::string big(1 << 20, 'x');
  auto v = parse_json_in_place("{\"day\":\"" + big + "\",\"updatedAt\":1,\"answers\":0,\"minutes\":0,\"goals\":[]}");
  ASSERT_TRUE(v.ok());
  const char* bytes = v->find("day")->as_string().data();
  TStatus s;
  ASSERT_TRUE(read_json(v.value(), s).ok());
  EXPECT_EQ(s.day.data(), bytes);  // the same buffer, not a copy
  EXPECT_EQ(s.day.size(), big.size());
}

// The first long string of an in-place parse becomes the text's own buffer
// (no copy of a snapshot's body); everything else reads as a copying parse
// reads it.
TEST(JsonParse, InPlaceLongStringTakesTheBuffer) {
  // Each case walks path to one string and requires its storage to be the very buffer of the
  // moved-in text. This also holds for the escaped case, whose decoded form is shorter than its
  // source. The copying parse must still give an equal tree.
  const std::string big(1 << 20, 'b');
  const std::string escaped = std::string(1 << 20, 'e') + "\\n\\u00e9\\\"";
  struct Case {
    std::string text;
    std::vector<std::string> path;  // object keys, or array indices as digits
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\"" + big + "\"", {}, big},
      {"{\"nonce\":\"n\",\"body\":\"" + big + "\",\"role\":\"target\"}", {"body"}, big},
      {"{\"a\":[1,{\"k\":\"" + escaped + "\"}],\"z\":\"after\"}", {"a", "1", "k"},
       std::string(1 << 20, 'e') + "\n\u00e9\""},
      // A second long string is copied; the first keeps the buffer.
      {"[\"" + big + "\",\"" + big + "x\"]", {"0"}, big},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    text.reserve(text.size() + 16);  // the room the reader's block scans need, as the channel leaves it
    // Taken before the text is moved into the parser.
    const char* buffer = text.data();
    auto v = parse_json_in_place(std::move(text));
    ASSERT_TRUE(v.ok()) << v.message();
    // The copying parse of the same text is the reference tree.
    auto copied = parse_json(c.text);
    ASSERT_TRUE(copied.ok());
    EXPECT_TRUE(v.value() == copied.value());
    const Json* node = &v.value();
    for (const auto& step : c.path)
      node = node->is_array() ? &node->as_array()[std::stoul(step)] : node->find(step);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->is_string());
    EXPECT_EQ(node->as_string(), c.expected);
    EXPECT_EQ(node->as_string().data(), buffer);
  }
}

// Compact output has no spaces. Pretty output indents by two spaces, puts ": " after keys and
// keeps empty containers as "{}" and "[]".
TEST(JsonWriter, Bytes) {
  const Json doc(JsonObject{
      {"a", Json(JsonArray{Json(1), Json(JsonObject{{"b", Json()}}), Json(JsonArray{})})},
      {"c", Json(JsonObject{})},
      {"d", Json(-5)},
      {"e", Json(true)},
      {"f", Json(1.5)},
  });
  EXPECT_EQ(to_json_text(doc), R"({"a":[1,{"b":null},[]],"c":{},"d":-5,"e":true,"f":1.5})");
  EXPECT_EQ(to_json_text(doc, JsonStyle::Pretty),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": -5,\n"
            "  \"e\": true,\n"
            "  \"f\": 1.5\n"
            "}");
  EXPECT_EQ(to_json_text(Json(JsonObject{}), JsonStyle::Pretty), "{}");
  EXPECT_EQ(to_json_text(Json(JsonArray{}), JsonStyle::Pretty), "[]");
  EXPECT_EQ(to_json_text(Json("x"), JsonStyle::Pretty), "\"x\"");

  const std::string raw = std::string("q\"b\\n\n r\r t\t b\b f\f \x01 \x1f \x7f / \xC3\xA9 \xF0\x9F\x98\x80 ") +
                          std::string(1, '\0');
  EXPECT_EQ(to_json_text(Json(raw)),
            "\"q\\\"b\\\\n\\n r\\r t\\t b\\b f\\f \\u0001 \\u001f \x7f / \xC3\xA9 \xF0\x9F\x98\x80 \\u0000\"");

  EXPECT_EQ(to_json_text(Json(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(to_json_text(Json(INT64_MIN)), "-9223372036854775808");
  // NaN has no JSON form and is written as null.
  EXPECT_EQ(to_json_text(Json(std::nan(""))), "null");

  // What the writer writes, the parser reads back as the same value.
  const std::string round = to_json_text(doc, JsonStyle::Pretty);
  // Pretty output reads back as a value equal to doc, so its whitespace never changes the meaning.
  EXPECT_TRUE(parse_json(round).value() == doc);
  EXPECT_TRUE(parse_json(to_json_text(Json(raw))).value() == Json(raw));
}

// Output uses the shortest digits that read back as the same double, and whole values keep ".0".
// Plain notation runs from 1e-5 up to 1e15; beyond that the exponent form is used, written with no
// '+' and no leading zeros.
TEST(JsonWriter, Doubles) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {-2.0, "-2.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.2345e-7, "1.2345e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(format_json_double(d), text);
    EXPECT_EQ(parse_json(text)->to_double(), d) << text;
  }
}

// Fields are written in record order. A nullopt optional is written as null rather than left out,
// and a pair is written as a two-element array.
TEST(JsonWriter, Records) {
  const TLoose l{1, {{"a", 2}}, 0.25, true};
  EXPECT_EQ(to_json_text_of(l), R"({"n":1,"acks":[["a",2]],"ratio":0.25,"flag":true})");
  TStatus s;
  s.plan = "p";
  EXPECT_EQ(to_json_text_of(s),
            R"({"day":"","updatedAt":0,"answers":0,"minutes":0,"goals":[],"goalDone":null,"goalTarget":null,"plan":"p"})");
}

}  // namespace
}  // namespace tvk

// The relay's size note on a long command body: only a plain number no
// larger than the cap is taken.
TEST(CommandBodySizeHint, ReadsOnlyAPlainNumberUnderTheCap) {
  using tvk::platform::command_body_size_hint;
  using tvk::platform::kMaxCommandBodyHint;
  const std::string cap = std::to_string(kMaxCommandBodyHint);
  // Only an n parameter in the query counts, wherever it sits among the others, and its value is
  // cut at '#'. It must be non-empty, all digits and at most kMaxCommandBodyHint, so overflow, a
  // sign, trailing letters or an n in the fragment give nullopt.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"ipc://localhost/snapshot_put?n=157286482", 157286482},
      {"ipc://localhost/snapshot_put?x=1&n=42#f", 42},
      {"ipc://localhost/snapshot_put?n=" + cap, kMaxCommandBodyHint},
      {"ipc://localhost/snapshot_put?n=" + std::to_string(kMaxCommandBodyHint + 1), std::nullopt},
      {"ipc://localhost/snapshot_put?n=99999999999999999999999", std::nullopt},
      {"ipc://localhost/snapshot_put?n=-1", std::nullopt},
      {"ipc://localhost/snapshot_put?n=12ab", std::nullopt},
      {"ipc://localhost/snapshot_put?n=", std::nullopt},
      {"ipc://localhost/snapshot_put#n=5", std::nullopt},
      {"ipc://localhost/snapshot_put", std::nullopt},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(command_body_size_hint(uri), want) << uri;
}
