/*
 * Tests parse_semver against the Semantic Versioning grammar. Three numeric core parts without
 * leading zeros are followed by optional dot-separated pre-release identifiers after '-' and build
 * identifiers after '+', each made of ASCII letters, digits and '-'. Every valid version must
 * round-trip exactly through to_string, and every invalid one must fail with a non-empty message.
 * The core parts run up to UINT64_MAX, and one more is refused.
 */
#include "platform/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvk {
namespace {

struct ValidCase {
  std::string text;
  std::uint64_t major, minor, patch;
  std::vector<std::string> pre, build;
};

TEST(Semver, ParsesValidVersions) {
  const std::vector<ValidCase> cases = {
      {"0.2.1", 0, 2, 1, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x.7.z.92", 1, 0, 0, {"x", "7", "z", "92"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0-0a", 1, 0, 0, {"0a"}, {}},  // alphanumeric: a leading zero is fine
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0+001", 1, 0, 0, {}, {"001"}},  // build metadata keeps leading zeros
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0-rc.1+build-1", 1, 0, 0, {"rc", "1"}, {"build-1"}},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v.ok()) << v.message();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build, c.build);
    // Exact round-tripping shows the parser keeps every identifier as written, including the build
    // metadata's leading zeros.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

// Rejected among others: an empty identifier anywhere, a numeric pre-release identifier with a
// leading zero ("01", "00"), characters outside [0-9A-Za-z-], a second '+', surrounding whitespace
// or a prefix, and overflow.
TEST(Semver, RefusesInvalidVersions) {
  const std::vector<std::string> cases = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-+b",
      "1.2.3-a..b",
      "1.2.3-a.",
      "1.2.3-.a",
      "1.2.3+a..b",
      "1.2.3-01",
      "1.2.3-a.00",
      "1.2.3-a_b",
      "1.2.3+b!",
      "1.2.3-é",
      " 1.2.3",
      "1.2.3 ",
      "v1.2.3",
      "1..3",
      "1.2.x",
      "-1.2.3",
      "+1.2.3",
      "1.2.-3",
      "18446744073709551616.0.0",
      "1.2.3-beta+a+b",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto v = parse_semver(text);
    // The streamed to_string runs only when the assertion fails, that is when v did parse, so v
    // holds a value there.
    ASSERT_FALSE(v.ok()) << v->to_string();
    EXPECT_FALSE(v.message().empty());
  }
}

}  // namespace
}  // namespace tvk
