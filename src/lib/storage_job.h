// The one storage job the shell runs in the page at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "backup/backup_kind.h"
#include "lib/time_and_tokens.h"

namespace tvk {

// A snapshot text shared between the flow that read it and the job.
using SharedText = std::shared_ptr<const std::string>;

struct StorageJobRequest {
  struct Backup {
    std::optional<std::filesystem::path> export_path;  // set only by an export
    BackupKind kind = BackupKind::Manual;
  };
  // `source` is the file the text was read from: the rotation of the
  // job's own pre copy must never delete it.
  struct Restore {
    SharedText text;
    std::optional<std::filesystem::path> source;
  };
  struct Transfer {
    SharedText text;
    std::optional<std::filesystem::path> source;
  };
  std::variant<Backup, Restore, Transfer> value;
};

struct StorageJob {
  std::string token;  // 32 lower-case hex digits
  StorageJobRequest request;
  MonotonicInstant started_at;
  bool pre_saved = false;
};

}  // namespace tvk
