/*
 * Checks that a link is an https link to an AI host, then runs the browser work on a blocking pool
 * thread. The reply callback moves into the task and is called once on each path: "focused",
 * "opened", the default browser's error, or "external". Any outcome other than focused or opened,
 * including an exception, falls back to opening the normalised link in the default browser.
 */
#include "lib/focus_ai_tab.h"

#include <memory>

#include "lib/navigation.h"
#include "platform/services.h"

namespace tvk {

std::optional<Url> ai_tab_link(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->scheme != "https") return std::nullopt;
  if (!url->username.empty() || !url->password.empty() || url->port) return std::nullopt;
  // The host is tested for presence before it is dereferenced for the AI host check.
  if (!url->host || !is_ai_host(*url->host)) return std::nullopt;
  return url;
}

void focus_ai_tab(platform::App& app, const std::string& url, std::function<void(Result<std::string>)> reply,
                  const ScriptRunner& runner) {
  auto link = ai_tab_link(url);
  if (!link) {
    reply(Error{std::string(AI_LINK_REFUSAL)});
    return;
  }
  // From here on the parser's text is what travels, not the page's.
  std::string normalised = link->href();
  // The host and the normalised text are copied out because `link` is local and is gone before the
  // task runs.
  std::string host = *link->host;
  app.tasks().spawn_blocking([&app, normalised = std::move(normalised), host = std::move(host),
                              reply = std::move(reply), runner]() {
    std::optional<AiTabOutcome> outcome;
    try {
      outcome = focus_ai_tab_in_browser(app, normalised, host, runner);
    } catch (...) {
      // Ended without an outcome: the link still opens the ordinary way.
    }
    // An empty optional compares unequal to both outcomes, so a thrown exception reaches the
    // default-browser fallback.
    if (outcome == AiTabOutcome::Focused) return reply(std::string("\"focused\""));
    if (outcome == AiTabOutcome::Opened) return reply(std::string("\"opened\""));
    if (auto opened = open_in_default_browser(app, normalised); !opened) return reply(opened.error());
    reply(std::string("\"external\""));
  });
}

}  // namespace tvk
