// Lines on standard error that nobody can act on: "[tvk] ", the sentence,
// a line feed, written at once so lines from threads never interleave.
#pragma once

#include <string_view>

namespace tvk {

void print_diagnostic(std::string_view sentence);
// One whole line (a line feed is added) on standard error, in one write.
void print_line(std::string_view line);

}  // namespace tvk
