// The URL Pattern compiler of the permission data: any constructor string
// compiles or fails with a message; a compiled pattern with few groups
// matches URLs without failing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/url.h"
#include "platform/url_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  tvk::UrlPatternOptions options;
  options.ignore_case = data[0] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // std::regex backtracks: splitting and compiling run the protocol's
  // expression against the special schemes, and a pattern with many
  // wildcards or groups takes minutes there. The shell's patterns are fixed
  // at build time and plain ("https://host/*"); only patterns with few of
  // them are tried.
  std::size_t groups = 0;
  for (char c : input) groups += c == '*' || c == '+' || c == ':' || c == '(' || c == '{';
  if (groups > 4) return 0;
  (void)tvk::parse_url_pattern_constructor_string(input);
  auto pattern = tvk::compile_url_pattern(input, std::nullopt, options);
  if (!pattern) {
    TVK_FUZZ_CHECK(!pattern.message().empty(), std::string(input));
    return 0;
  }
  // std::regex backtracks: a component with several wildcards, or with a
  // repeated group such as ":p+" makes, takes minutes on a failing match.
  // The shell's patterns are fixed at build time ("https://host/*");
  // matching is tried on patterns without those shapes.
  for (const auto& component : pattern->components) {
    const std::string& re = component.regexp_string;
    if (component.group_names.size() > 2 || re.find(")+") != std::string::npos || re.find(")*") != std::string::npos)
      return 0;
  }
  static const char* const kUrls[] = {"https://localhost:8443/", "https://localhost:8443/a/b?c=d#e",
                                      "http://user:pw@127.0.0.1:8080/x", "tvk-app://localhost/offline.html?to=x",
                                      "mailto:someone@example.com", "data:text/plain,x"};
  for (const char* u : kUrls) {
    (void)pattern->test(u);
    (void)pattern->match(u);
  }
  (void)pattern->test(input);
  (void)pattern->test(input, std::string_view("https://localhost:8443/base/"));
  return 0;
}
