// Semantic versions (major.minor.patch[-pre-release][+build]).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tvk {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, in order
  std::vector<std::string> build;        // build metadata identifiers, in order

  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

// Parses the whole text; anything that is not a valid version (leading
// zeros in numeric parts, empty identifiers, stray characters, numbers that
// do not fit 64 bits) is an error naming the fault.
Result<SemVer> parse_semver(std::string_view text);

}  // namespace tvk
