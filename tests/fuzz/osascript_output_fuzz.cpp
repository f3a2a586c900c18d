// The script runner's standard error and output, as ask-AI reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai_tab/browser_tab.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string number = tvk::script_error_number(bytes);
  // Always valid UTF-8, with no ")" left at its end.
  if (tvk::to_valid_utf8(number) != number) std::abort();
  if (!number.empty() && number.back() == ')') std::abort();
  const auto outcome = tvk::script_answer_outcome(bytes);
  if (outcome != tvk::AiTabOutcome::Fallback && bytes.find(outcome == tvk::AiTabOutcome::Focused ? "focused" : "opened") ==
                                                    std::string_view::npos)
    std::abort();
  return 0;
}
