// The snapshot_done result reader on any arguments text: a value or the
// reader's error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/storage_jobs.h"
#include "platform/command_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvk::platform::CommandArgs args("snapshot_done", std::string(reinterpret_cast<const char*>(data), size));
  auto nonce = args.required_string("nonce");
  auto result = args.required_record<tvk::SnapshotResult>("result");
  if (result && result->error) (void)tvk::storage_error_message(result->error->substr(0, 64));
  return 0;
}
