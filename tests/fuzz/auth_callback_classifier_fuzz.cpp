// Login callback URLs: a code or an error code never carries what the
// classifier promises to keep out.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth_trace/auth_trace.h"
#include "lib/auth_intake.h"

// Each input is taken as URL text; only texts that parse_url accepts reach the classifier.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = tvk::parse_url(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) return 0;
  const tvk::CallbackShape shape = tvk::classify_auth_callback(*url);
  using Kind = tvk::CallbackShape::Kind;
  // A code must be non-empty, at most MAX_CODE_BYTES long, and free of white space and control
  // characters.
  if (shape.kind == Kind::Code &&
      (shape.value.empty() || shape.value.size() > tvk::MAX_CODE_BYTES || tvk::has_white_space_or_control(shape.value)))
    std::abort();
  if (shape.kind == Kind::Error) {
    if (shape.value.empty() || shape.value.size() > tvk::MAX_ERROR_CODE_CHARS) std::abort();
    // Error codes may hold only lowercase ASCII letters, digits and underscores; for example
    // "access_denied" passes, while "Access-Denied" aborts.
    for (char c : shape.value)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) std::abort();
  }
  // Any shape other than Invalid must come from the login callback scheme with the host
  // auth-callback.
  if (shape.kind != Kind::Invalid && (url->scheme != tvk::LOGIN_CALLBACK_SCHEME || url->host != "auth-callback"))
    std::abort();
  return 0;
}
