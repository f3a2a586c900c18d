// The set_status argument reader on arbitrary argument texts; whatever it
// reads must also go through the validity check and the status line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/study_status.h"
#include "platform/command_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvk::platform::CommandArgs args("set_status", std::string(reinterpret_cast<const char*>(data), size));
  auto status = tvk::read_status_arg(args);
  if (status.ok() && status.value()) {
    const tvk::Status& s = *status.value();
    (void)tvk::status_text(s, 1'700'000'000'000, s.day);
    (void)tvk::questions_remaining(s, s.updatedAt, s.day);
  }
  return 0;
}
