#include "lib/diagnostics.h"

#include <cstdio>
#include <string>

namespace tvk {

void print_diagnostic(std::string_view sentence) {
  std::string line = "[tvk] ";
  line.append(sentence);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tvk
