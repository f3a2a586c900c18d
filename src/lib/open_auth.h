// open_auth: the page asks for a native login with the authorize URL it has
// built. The URL is opened only when it points at the auth provider's
// authorize endpoint, names an allowed identity provider and sends the
// result back to the program's own callback URL.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/result.h"
#include "platform/url.h"

namespace tvk {

inline constexpr std::string_view AUTHORIZE_PATH = "/auth/v1/authorize";
inline constexpr std::array<std::string_view, 3> ALLOWED_AUTH_PROVIDERS = {"google", "azure", "custom:line"};
inline constexpr std::string_view AUTH_URL_UNREADABLE = "ログインの URL を読めませんでした";
inline constexpr std::string_view AUTH_URL_REFUSED = "ログインの URL ではありません";

// The auth provider origin (a build setting), in origin serialisation form.
const std::string& auth_origin_text();

// Every check of a parsed authorize URL against `auth_origin`.
bool is_allowed_authorize_url(const Url& url, std::string_view auth_origin);

// Hands the session start to the main thread (at once when already on it).
Result<void> post_login_start(platform::App& app, std::shared_ptr<platform::Window> window, std::string url);

// The command body, after the guard: "null", or one of the two texts above.
Result<std::string> open_auth(platform::App& app, std::shared_ptr<platform::Window> window, const std::string& url);

}  // namespace tvk
