// The window-state store's file: any bytes read as some set of states, and
// the written form of that set reads back the same.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/window_state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tvk;
  const auto& file = fuzz::scratch_file("window-state.json");
  fuzz::put_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
  const auto states = platform::read_window_states(file);
  const std::string text = platform::encode_window_states(states);
  fuzz::put_file(file, text);
  TVK_FUZZ_CHECK(platform::read_window_states(file) == states, text);
  return 0;
}
