// The snapshot header check: size, one well-formed JSON value, format and
// origin; and agreement with the strict JSON parser on what is JSON.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/snapshot_header.h"
#include "platform/json.h"

namespace tvk {
namespace {

// kHead is the format and origin members without braces, so cases can wrap it in an object or add
// members around it.
constexpr const char* kOrigin = "https://localhost:8443";
const std::string kHead = std::string("\"format\":\"talvenko-storage-snapshot/1\",\"origin\":\"") + kOrigin + "\"";

// `levels` nested containers, alternating arrays and objects, around
// `inside`; the closing bracket of level `wrong` (counted from the inside)
// is the other kind.
std::string deep(std::size_t levels, const std::string& inside = "1", std::size_t wrong = static_cast<std::size_t>(-1)) {
  std::string open, close;
  // Even levels open an array, odd levels an object with key "k"; levels=3 gives `[{"k":[`.
  for (std::size_t i = 0; i < levels; ++i) open += i % 2 ? "{\"k\":" : "[";
  // Closes from the innermost level outward; levels-1-i is the distance from the inside, 0 for the
  // first bracket written.
  for (std::size_t i = levels; i-- > 0;) {
    const bool object = i % 2 != 0;
    // At distance `wrong` the bracket flips kind. For levels=3 and wrong=1 the text is
    // `[{"k":[1]]]`, with the object closed by ']'. The default wrong never equals a distance, so
    // nothing flips.
    close += (object != (levels - 1 - i == wrong)) ? '}' : ']';
  }
  return open + inside + close;
}

// check_snapshot_header gives nullopt on success, mapped to "ok"; otherwise its code text.
std::string code_of(std::string_view text) {
  auto code = check_snapshot_header(text, kOrigin);
  return code ? std::string(*code) : "ok";
}

// Accepted forms are an object holding format and origin in any order among other members, or a
// two-element array of format then origin. JSON whitespace may surround the value. A BOM, form
// feed, trailing text, second value, duplicate format, bad UTF-8 or control character gives
// FORMAT. Escapes are decoded before comparing. The origin must match exactly, so a trailing
// slash, other case or other host gives ORIGIN.
TEST(SnapshotHeader, CodesTable) {
  struct Case {
    std::string text;
    const char* code;
  } cases[] = {
      {"{" + kHead + "}", "ok"},
      {" \t\r\n{" + kHead + "} \n", "ok"},
      {"[\"talvenko-storage-snapshot/1\",\"https://localhost:8443\"]", "ok"},
      {"{\"origin\":\"https://localhost:8443\",\"x\":[1,{\"y\":[[[{\"z\":null}]]]}],\"format\":\"talvenko-storage-snapshot/1\"}", "ok"},
      {"{" + kHead + ",\"deep\":" + std::string(300, '[') + std::string(300, ']') + "}", "ok"},
      // Skipped members may nest however deeply; the brackets must still match.
      {"{" + kHead + ",\"deeper\":" + deep(70000) + "}", "ok"},
      {"{\"a\":" + deep(4097) + "," + kHead + ",\"b\":" + deep(129) + "}", "ok"},
      {"{" + kHead + ",\"deeper\":" + deep(70000, "1", 69999) + "}", "FORMAT"},
      {"{\"format\":\"talvenko-storage-snapshot\\/1\",\"origin\":\"https:\\/\\/localhost:8443\"}", "ok"},
      {"{\"form\\u0061t\":\"talvenko-storage-snapshot/1\",\"origin\":\"https://localhost:8443\"}", "ok"},
      {"{" + kHead + ",\"s\":\"\\ud83d\\ude00 \\u00e9 日本 \\\" \\\\\"}", "ok"},
      {"{" + kHead + ",\"lone\":\"\\ud800\"}", "ok"},  // the page's parser takes it too
      {"\xEF\xBB\xBF{" + kHead + "}", "FORMAT"},
      {"{" + kHead + "}x", "FORMAT"},
      {"{" + kHead + "} {}", "FORMAT"},
      {"{" + kHead + "}\f", "FORMAT"},
      {"{\"format\":1,\"origin\":\"https://localhost:8443\"}", "FORMAT"},
      {"{\"format\":null,\"origin\":\"https://localhost:8443\"}", "FORMAT"},
      {"{\"format\":\"talvenko-storage-snapshot/2\",\"origin\":\"https://localhost:8443\"}", "FORMAT"},
      {"{\"format\":\"TALVENKO-storage-snapshot/1\",\"origin\":\"https://localhost:8443\"}", "FORMAT"},
      {"{\"origin\":\"https://localhost:8443\"}", "FORMAT"},
      {"{" + kHead + ",\"format\":\"talvenko-storage-snapshot/1\"}", "FORMAT"},
      {"{\"format\":\"talvenko-storage-snapshot/1\",\"origin\":[]}", "FORMAT"},
      {"[\"talvenko-storage-snapshot/1\"]", "FORMAT"},
      {"[\"talvenko-storage-snapshot/1\",\"https://localhost:8443\",1]", "FORMAT"},
      {"\"talvenko-storage-snapshot/1\"", "FORMAT"},
      {"", "FORMAT"},
      {"{" + kHead + ",\"bad\":\"\xC3\x28\"}", "FORMAT"},      // invalid UTF-8
      {"{" + kHead + ",\"bad\":\"\xED\xA0\x80\"}", "FORMAT"},  // an encoded surrogate
      {"{" + kHead + ",\"bad\":\"a\x01\"}", "FORMAT"},
      {"{" + kHead + ",\xC3\xA9:1}", "FORMAT"},
      {"{\"format\":\"talvenko-storage-snapshot/1\",\"origin\":\"https://localhost:8443/\"}", "ORIGIN"},
      {"{\"format\":\"talvenko-storage-snapshot/1\",\"origin\":\"https://LOCALHOST:8443\"}", "ORIGIN"},
      {"{\"format\":\"talvenko-storage-snapshot/1\",\"origin\":\"" + std::string(5000, 'a') + "\"}", "ORIGIN"},
      {"[\"talvenko-storage-snapshot/1\",\"https://other.example\"]", "ORIGIN"},
  };
  // The 200-character cut keeps failure output readable for the 70000-level texts.
  for (const auto& c : cases) EXPECT_EQ(code_of(c.text), c.code) << c.text.substr(0, 200);
}

// Values that are not JSON, each hidden in a skipped member: the header
// check must refuse every one as the strict parser does.
TEST(SnapshotHeader, MalformedSkippedValuesAgreeWithTheParser) {
  // Each value is placed in member "v" after a valid head. Both the strict parser and the header
  // check must refuse it, so the part the check skips is still validated, not just
  // bracket-counted.
  const char* values[] = {
      "[1,]", "[,1]", "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}", "{1:2}", "01", "1.", ".5", "1e", "1e+", "-", "--1",
      "+1", "tru", "nul", "falsey", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"abc", "[", "]", "{", "1 2",
      "NaN", "Infinity", "'a'", "[1 2]", "{\"a\":1 \"b\":2}",
  };
  for (const char* v : values) {
    const std::string text = "{" + kHead + ",\"v\":" + v + "}";
    EXPECT_FALSE(parse_json(text)) << v;
    EXPECT_EQ(code_of(text), "FORMAT") << v;
  }
  // Valid values in the same slot must be taken by both, so the check is not simply refusing
  // everything unusual.
  for (const char* v : {"-0.5e-7", "0", "1E+2", "[]", "{}", "\"\"", "[true,false,null]", "{\"\":{\"\":[]}}"}) {
    const std::string text = "{" + kHead + ",\"v\":" + v + "}";
    EXPECT_TRUE(parse_json(text)) << v;
    EXPECT_EQ(code_of(text), "ok") << v;
  }
}

TEST(SnapshotHeader, SizeLimitIsInclusive) {
  // Padding goes inside a string value, so the text stays valid JSON at any length.
  const std::string head = "{" + kHead + ",\"pad\":\"";
  std::string text = head;
  // Fills with 'a' up to two bytes short of the limit, leaving room for the closing quote and
  // brace. This relies on head being shorter than MAX_SNAPSHOT_BYTES.
  text.resize(MAX_SNAPSHOT_BYTES - 2, 'a');
  text += "\"}";
  ASSERT_EQ(text.size(), MAX_SNAPSHOT_BYTES);
  EXPECT_EQ(code_of(text), "ok");
  // One 'a' inserted before the closing `"}` makes the text one byte past the limit.
  text.insert(text.size() - 2, "a");
  EXPECT_EQ(code_of(text), "TOO_LARGE");
}

}  // namespace
}  // namespace tvk
