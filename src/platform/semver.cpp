/*
 * Parses and prints semantic versions. parse_semver cuts the text at the first "+" and then at the
 * first "-" before it. It checks the three core numbers with parse_number and each dotted list
 * with parse_identifiers, then fills a SemVer. to_string joins the fields back with the same
 * separators. A valid text has no leading zeros and keeps its identifiers verbatim, so a parsed
 * value prints as the text it came from.
 */
#include "platform/semver.h"

#include <limits>

namespace tvk {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Rejects empty, non-digit and zero-led parts before adding anything up: "0" passes but "07" does
// not.
Result<std::uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (part.empty()) return make_error("version: the " + std::string(what) + " number is empty");
  if (!all_digits(part)) {
    return make_error("version: the " + std::string(what) + " number \"" + std::string(part) +
                      "\" is not a decimal number");
  }
  if (part.size() > 1 && part[0] == '0') {
    return make_error("version: the " + std::string(what) + " number \"" + std::string(part) +
                      "\" has a leading zero");
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks that value * 10 + digit still fits before computing it. With "18446744073709551616",
    // value is 1844674407370955161 at the last digit 6, and (max - 6) / 10 is 1844674407370955160,
    // so the part is refused. A last digit of 5 passes and gives the maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return make_error("version: the " + std::string(what) + " number \"" + std::string(part) +
                        "\" is too large");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Splits a dot-separated identifier list and checks each identifier.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  // Used only to word the error messages.
  const std::string what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // The last identifier runs to the end of the text. A leading, trailing or doubled dot, as in
    // "rc..1", yields an empty identifier that fails just below.
    const std::string_view ident =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ident.empty()) return make_error("version: an empty " + what + " identifier");
    for (char c : ident) {
      if (!is_ident_char(c)) {
        return make_error("version: the " + what + " identifier \"" + std::string(ident) +
                          "\" has a character other than letters, digits and hyphens");
      }
    }
    // Build metadata may have leading zeros; numeric pre-release parts may not.
    if (pre_release && ident.size() > 1 && ident[0] == '0' && all_digits(ident)) {
      return make_error("version: the pre-release identifier \"" + std::string(ident) +
                        "\" has a leading zero");
    }
    out.emplace_back(ident);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

void append_joined(std::string& out, const std::vector<std::string>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre_release.empty()) {
    out += '-';
    append_joined(out, pre_release);
  }
  if (!build.empty()) {
    out += '+';
    append_joined(out, build);
  }
  return out;
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;

  // Build metadata starts at the first "+"; the pre-release at the first "-"
  // before it (hyphens may occur inside both lists).
  std::string_view build_text;
  // Flags rather than empty views: "1.2.3-" or "1.2.3+" must still reach parse_identifiers and
  // fail on their empty identifier instead of passing as a plain version.
  bool has_build = false;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  std::string_view pre_text;
  bool has_pre = false;
  // Only the text before "+" is searched, so "1.0.0-alpha-1+b-2" gives the pre-release "alpha-1"
  // and the build "b-2".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  std::string_view core[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = rest.find('.', start);
    if (count == 3) return make_error("version: \"" + std::string(text) + "\" has more than three numbers");
    core[count++] =
        rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Fewer than three parts, as in "1.2" or an empty text, ends here. Empty parts such as the
  // middle of "1..3" are left to parse_number.
  if (count != 3) {
    return make_error("version: \"" + std::string(text) + "\" is not of the form major.minor.patch");
  }
  static constexpr std::string_view names[3] = {"major", "minor", "patch"};
  // Pointers let one loop fill the three fields in order, each with its matching name for
  // messages.
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = parse_number(core[i], names[i]);
    if (!n) return n.error();
    *fields[i] = *n;
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre_text, true);
    if (!ids) return ids.error();
    v.pre_release = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_text, false);
    if (!ids) return ids.error();
    v.build = std::move(*ids);
  }
  return v;
}

}  // namespace tvk
