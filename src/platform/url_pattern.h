// URL patterns (WHATWG URL Pattern, constructor strings) compiled to
// ECMAScript regular expressions run by std::regex.
//
// std::regex cannot express everything a pattern may hold; such patterns
// fail to compile with a message starting "unsupported", never with a
// silently different match: custom regular expressions are limited to a
// subset whose meaning is the same in std::regex and in a JavaScript `v`
// regular expression applied to the (always ASCII) canonical components.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/url.h"

namespace tvk {

struct UrlPatternOptions {
  bool ignore_case = false;
};

// The component strings a constructor string names, as pattern strings;
// absent components are wildcards once compiled.
struct UrlPatternInit {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash;
  std::optional<std::string> base_url;
};

// Splits a constructor string into its components (no canonicalisation).
Result<UrlPatternInit> parse_url_pattern_constructor_string(std::string_view input);

enum class UrlPatternPartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class UrlPatternModifier { None, Optional, ZeroOrMore, OneOrMore };

struct UrlPatternPart {
  UrlPatternPartType type = UrlPatternPartType::FixedText;
  std::string value;  // fixed text, or the regexp of a Regexp part
  UrlPatternModifier modifier = UrlPatternModifier::None;
  std::string name;
  std::string prefix;
  std::string suffix;
};

struct UrlPatternComponent {
  std::string pattern_string;  // normalised pattern text
  std::string regexp_string;   // the generated ECMAScript expression
  std::vector<std::string> group_names;
  bool has_regexp_groups = false;
  // Set when the expression is a fixed text, or a fixed text followed by
  // one plain "*" (as in "/*"): matched by comparison, without a regexp.
  std::optional<std::string> fixed_text;
  bool fixed_text_then_wildcard = false;
  bool ignore_case = false;
  // The same expression twice: a backtracking matcher (exact group
  // choice, stack use grows with the input) and a linear-stack one used for
  // long inputs.
  std::shared_ptr<const std::regex> regexp;
  std::shared_ptr<const std::regex> regexp_linear;
};

enum class UrlPatternComponentName { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };
inline constexpr std::array<const char*, 8> kUrlPatternComponentNames = {
    "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};

struct UrlPatternComponentResult {
  std::string input;
  // Group name and value; an unmatched optional group has no value.
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
  std::vector<std::string> inputs;
  std::array<UrlPatternComponentResult, 8> components;  // in kUrlPatternComponentNames order
  const UrlPatternComponentResult& operator[](UrlPatternComponentName n) const {
    return components[static_cast<std::size_t>(n)];
  }
};

struct UrlPattern {
  std::array<UrlPatternComponent, 8> components;  // in kUrlPatternComponentNames order

  const UrlPatternComponent& operator[](UrlPatternComponentName n) const {
    return components[static_cast<std::size_t>(n)];
  }
  std::optional<UrlPatternResult> match(const Url& url) const;
  // Parses `input` (against `base` when given) first; an unparsable input
  // or base does not match.
  std::optional<UrlPatternResult> match(std::string_view input,
                                        std::optional<std::string_view> base = std::nullopt) const;
  bool test(const Url& url) const;
  bool test(std::string_view input, std::optional<std::string_view> base = std::nullopt) const;
};

// Compiles a constructor string, e.g. "https://example.com/*", optionally
// relative to `base_url`.
Result<UrlPattern> compile_url_pattern(std::string_view pattern,
                                       std::optional<std::string_view> base_url = std::nullopt,
                                       UrlPatternOptions options = {});
// Compiles from components already split (absent ones are "*").
Result<UrlPattern> compile_url_pattern(const UrlPatternInit& init, UrlPatternOptions options = {});

// Pattern-string escaping, for building patterns from literal text such as
// a host name.
std::string escape_url_pattern_string(std::string_view input);

}  // namespace tvk
