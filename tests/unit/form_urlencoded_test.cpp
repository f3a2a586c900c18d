// application/x-www-form-urlencoded parsing and serialising.
#include <gtest/gtest.h>

#include <string>

#include "platform/url.h"

#include <ostream>

namespace tvk {
namespace {

// One table row: the name that becomes the gtest case name, the raw bytes handed to the parser,
// and the pairs expected back in order.
struct ParseCase {
  const char* name;
  std::string input;
  FormPairs want;
};

// Test names already say which case ran; keep the bytes out of the listing.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Parameterised over ParseCase; the lambda at the end of the instantiation names each generated
// test after the row's name field.
class FormParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FormParse, Pairs) {
  const auto& c = GetParam();
  // FormPairs is compared as a whole, so pair order, duplicates and empty names all count.
  EXPECT_EQ(form_urlencoded_parse(c.input), c.want) << "input: " << c.input;
}

// The bytes the parser puts in place of an invalid UTF-8 unit; the expectations below are built by
// concatenating it.
const std::string kFffd = "\xEF\xBF\xBD";

// Rows pin the decoding rules. '&' splits pieces and empty pieces are dropped, and the first '='
// splits name from value. A literal '+' is a space while "%2B" stays '+'. A malformed escape is
// kept as text, so "%%41" gives '%' then 'A'. UTF-8 is checked after decoding: "%E3%81&b=x" gives
// one kFffd for the cut-short value yet still parses b, and the encoded-surrogate row gives three
// kFffd.
INSTANTIATE_TEST_SUITE_P(
    FormUrlencoded, FormParse,
    ::testing::Values(
        ParseCase{"Empty", "", {}},
        ParseCase{"EmptyPiecesSkipped", "&&a=b&&&c=d&", {{"a", "b"}, {"c", "d"}}},
        ParseCase{"NoEquals", "a", {{"a", ""}}},
        ParseCase{"EmptyName", "=b", {{"", "b"}}},
        ParseCase{"OnlyEquals", "=", {{"", ""}}},
        ParseCase{"FirstEqualsSplits", "a=b=c", {{"a", "b=c"}}},
        ParseCase{"PlusIsSpace", "a+b=c+d", {{"a b", "c d"}}},
        ParseCase{"EncodedPlusStaysPlus", "%2B=%2b%26%3D", {{"+", "+&="}}},
        ParseCase{"BadEscapesKept", "%zz=%4&%=%%41", {{"%zz", "%4"}, {"%", "%A"}}},
        ParseCase{"DuplicatesKeptInOrder", "a=2&b=1&a=1", {{"a", "2"}, {"b", "1"}, {"a", "1"}}},
        ParseCase{"Utf8Escapes", "k=%C3%A9%E3%81%82", {{"k", "\xC3\xA9\xE3\x81\x82"}}},
        ParseCase{"RawUtf8PassesThrough", "\xC3\xA9=\xE3\x81\x82", {{"\xC3\xA9", "\xE3\x81\x82"}}},
        ParseCase{"InvalidByteEscape", "a=%FF", {{"a", kFffd}}},
        ParseCase{"TruncatedSequence", "a=%E3%81&b=x", {{"a", kFffd}, {"b", "x"}}},
        ParseCase{"TruncatedThenAscii", "a=%E3%81z", {{"a", kFffd + "z"}}},
        ParseCase{"EncodedSurrogate", "a=%ED%A0%80", {{"a", kFffd + kFffd + kFffd}}},
        ParseCase{"RawInvalidByte", std::string("a\xFF=1"), {{"a" + kFffd, "1"}}},
        ParseCase{"NulByte", "a=%00", {{"a", std::string(1, '\0')}}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

struct PairCase {
  const char* name;
  std::string key, value, want;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class FormSerialize : public ::testing::TestWithParam<PairCase> {};

TEST_P(FormSerialize, Pair) {
  const auto& c = GetParam();
  EXPECT_EQ(form_urlencoded_serialize_pair(c.key, c.value), c.want);
}

// Only ASCII letters, digits and "*-._" pass through. A space becomes '+', and every other byte,
// '+' and '~' included, becomes %XX with upper-case hex, so "c+d" becomes "c%2Bd".
INSTANTIATE_TEST_SUITE_P(
    FormUrlencoded, FormSerialize,
    ::testing::Values(
        PairCase{"Url", "to", "https://host/path?x=1", "to=https%3A%2F%2Fhost%2Fpath%3Fx%3D1"},
        PairCase{"Unreserved", "AZaz09*-._", "*-._", "AZaz09*-._=*-._"},
        PairCase{"SpaceAndPlus", "a b", "c+d", "a+b=c%2Bd"},
        PairCase{"Punctuation", "k", "~!'()&=%#", "k=%7E%21%27%28%29%26%3D%25%23"},
        PairCase{"Empty", "", "", "="},
        PairCase{"Utf8Bytes", "\xC3\xA9", "\xE3\x81\x82", "%C3%A9=%E3%81%82"},
        PairCase{"ControlAndHighBytes", std::string("\0\x1F", 2), "\x7F\xFF", "%00%1F=%7F%FF"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(FormSerialize, JoinsPairsAndRoundTrips) {
  const FormPairs pairs = {{"a", "1"}, {"", ""}, {"x&y=z", "+ %"}, {"\xE5\x95\x8F", "a=b"}};
  const std::string text = form_urlencoded_serialize(pairs);
  // Pairs are joined by '&' with no trailing separator.
  EXPECT_EQ(text, "a=1&=&x%26y%3Dz=%2B+%25&%E5%95%8F=a%3Db");
  // The empty pair serialises as "=" and so survives the round trip.
  EXPECT_EQ(form_urlencoded_parse(text), pairs);
  // No pairs give an empty string, just as parsing "" gives no pairs.
  EXPECT_EQ(form_urlencoded_serialize({}), "");
}

}  // namespace
}  // namespace tvk
