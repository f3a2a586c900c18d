// The five kinds of backup file.
#pragma once

#include <cstdint>

namespace tvk {

enum class BackupKind : uint8_t {
  Auto = 0,
  PreUpdate = 1,
  PreRestore = 2,
  PreImport = 3,
  Manual = 4,
};

}  // namespace tvk
