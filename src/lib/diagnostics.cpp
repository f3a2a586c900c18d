/*
 * Writes lines to standard error, diagnostics prefixed with "[tvk] ", each built whole and flushed
 * in one write.
 */
#include "lib/diagnostics.h"

#include <cstdio>
#include <string>

namespace tvk {

void print_diagnostic(std::string_view sentence) {
  std::string line = "[tvk] ";
  line.append(sentence);
  print_line(line);
}

void print_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tvk
