// "--help", "--version" and unknown options: answered before anything of
// the shell starts, so none opens a window nor reaches a running instance.
#pragma once

#include <string>
#include <vector>

namespace tvk {

enum class InfoFlag { None, Help, Version, Unknown };

struct InfoRequest {
  InfoFlag flag = InfoFlag::None;
  std::string option;  // the unknown option as given
};

// The first argument after the program path that is "--help", "--version"
// or an option the program does not know ("-x", "--x", "--hidden=1"); the
// program path itself never counts, nor "-" or anything after "--".
// "--hidden" and callback URLs are no info request.
InfoRequest find_info_flag(const std::vector<std::string>& args);

// What the request prints: the usage text, the version line followed by the
// origins the build reads, or (for standard error, exit status 2) the
// unknown option with the hint to --help.
std::string info_text(const InfoRequest& request);

}  // namespace tvk
