// "--help" and "--version": answered on standard output before anything of
// the shell starts, so neither opens a window nor reaches a running instance.
#pragma once

#include <string>
#include <vector>

namespace tvk {

enum class InfoFlag { None, Help, Version };

// The first argument after the program path that is exactly "--help" or
// "--version"; the program path itself never counts.
InfoFlag find_info_flag(const std::vector<std::string>& args);

// What the flag prints: the usage text, or the version line followed by the
// origins the build reads.
std::string info_text(InfoFlag flag);

}  // namespace tvk
