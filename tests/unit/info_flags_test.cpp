// Which argument makes the program answer and stop before it starts.
#include <gtest/gtest.h>

#include "lib/info_flags.h"

namespace tvk {
namespace {

// args[0] is the program path and is never examined. After it, the first "--help", "--version" or
// unknown option decides. "--hidden", a deep-link URL and "-" are skipped, and "--" ends scanning.
// Matching is exact, so "-h" and "--hidden=1" count as unknown; option holds the unknown word and
// is empty otherwise.
TEST(InfoFlags, FirstHelpVersionOrUnknownOptionDecides) {
  const std::string url = "com.talvenkoquiz.desktop://auth/callback?code=x";
  struct Case {
    std::vector<std::string> args;
    InfoFlag flag;
    std::string option;
  } cases[] = {
      {{"--help"}, InfoFlag::None, ""},  // the program path is no argument
      {{"p", "--hidden", url, "-"}, InfoFlag::None, ""},
      {{"p", "--", "--bogus"}, InfoFlag::None, ""},
      {{"p", "--versoin"}, InfoFlag::Unknown, "--versoin"},
      {{"p", "--hidden", url, "-h"}, InfoFlag::Unknown, "-h"},
      {{"p", "--hidden=1"}, InfoFlag::Unknown, "--hidden=1"},
      {{"p", "--bogus", "--help"}, InfoFlag::Unknown, "--bogus"},
      {{"p", "--help", "--bogus"}, InfoFlag::Help, ""},
      {{"p", "--hidden", "--version", "--help"}, InfoFlag::Version, ""},
  };
  for (const auto& c : cases) {
    const InfoRequest r = find_info_flag(c.args);
    // Prints the argument list so that a failing row names itself.
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.flag, c.flag) << where;
    EXPECT_EQ(r.option, c.option) << where;
  }
}

}  // namespace
}  // namespace tvk
