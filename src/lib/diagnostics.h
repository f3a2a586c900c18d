// The shell's diagnostic lines on standard error.
#pragma once

#include <string_view>

namespace tvk {

// Writes "[tvk] ", the sentence and a line feed, in one write.
void print_diagnostic(std::string_view sentence);

}  // namespace tvk
