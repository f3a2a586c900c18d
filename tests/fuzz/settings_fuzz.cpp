// settings.json as the start-up reader meets it: any bytes give the defaults
// or a record, and whatever it reads, the writer's text reads back the same.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "lib/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tvk;
  const auto& file = fuzz::scratch_file("settings.json");
  fuzz::put_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
  const Settings loaded = load_settings(file);
  const std::string text = settings_json_text(loaded);
  fuzz::put_file(file, text);
  TVK_FUZZ_CHECK(load_settings(file) == loaded, text);
  return 0;
}
