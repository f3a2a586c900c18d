// Login callback intake: the one road for callback URLs from the login
// sheet, from links the desktop hands over while the program runs, and from
// the URLs it was launched with. A callback is checked, given an id, kept
// from repeating, queued, traced, announced to the page, and brings the main
// window forward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/url.h"

namespace tvk {

inline constexpr std::string_view LOGIN_CALLBACK_URL = "com.talvenkoquiz.desktop://auth-callback";
inline constexpr std::string_view LOGIN_CALLBACK_SCHEME = "com.talvenkoquiz.desktop";
inline constexpr std::string_view LOGIN_CALLBACK_HOST = "auth-callback";
inline constexpr std::size_t MAX_PENDING_CALLBACKS = 16;
inline constexpr std::size_t MAX_ERROR_CODE_CHARS = 64;
inline constexpr std::size_t MAX_CODE_BYTES = 4096;

struct CallbackShape {
  enum class Kind { Code, Error, Invalid };
  Kind kind = Kind::Invalid;
  // Code: the decoded code; Error: the sanitized error code.
  std::string value;
};

// By the parsed scheme and host, never by a text prefix.
CallbackShape classify_auth_callback(const Url& url);

// The stored form of an error callback: LOGIN_CALLBACK_URL "?error=" code.
std::string error_callback_url(std::string_view error_code);

// true: queued (and announced); false: refused. `via` is "deeplink" or
// "aswebauth" and only reaches the trace.
bool accept_auth_callback(platform::App& app, const Url& url, std::string_view via);

// The deep-link service's payload: a JSON array of URL strings that all
// parse; nothing otherwise.
std::optional<std::vector<Url>> read_deep_link_payload(std::string_view payload);

// Each URL of a well-formed payload goes to intake with "deeplink"; any
// other payload is dropped whole, silently.
void on_deep_link_urls(platform::App& app, const std::string& payload);

}  // namespace tvk
