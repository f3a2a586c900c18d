// The page command `focus_ai_tab`: checks the link, runs the browser work on
// the task pool's blocking threads, and turns its outcome into the reply
// ("focused", "opened" or "external"), opening the link in the default
// browser itself in every other case.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai_tab/browser_tab.h"
#include "platform/app.h"
#include "platform/result.h"
#include "platform/url.h"

namespace tvk {

inline constexpr std::string_view AI_LINK_REFUSAL = "このリンクは開けません";

// The link as parsed, when it is https without user name, password or a
// port of its own, and its host is one of AI_HOSTS.
std::optional<Url> ai_tab_link(std::string_view text);

// After the guard. `reply` gets the JSON reply or the error text, once, on
// a blocking thread of the pool (or at once when the link is refused).
void focus_ai_tab(platform::App& app, const std::string& url, std::function<void(Result<std::string>)> reply,
                  const ScriptRunner& runner = {});

}  // namespace tvk
