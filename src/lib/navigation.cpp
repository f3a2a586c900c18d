/*
 * Decides what the main window's web view may load and where everything else goes. Site pages and
 * the shell's offline page stay in the main window. Other http, https and mailto links go to the
 * default browser, and any other scheme is refused. A site page also resets the status and starts
 * a reachability probe. While a site page is shown, a popup for a data, blob or about:blank URL
 * becomes a preview window. Preview windows have their own handlers, which keep them on about,
 * data and blob URLs and give them no popups.
 */
#include "lib/navigation.h"

#include <cstdio>
#include <string_view>

#include "lib/app_state_access.h"
#include "lib/diagnostics.h"
#include "lib/main_window.h"
#include "lib/reachability.h"
#include "lib/study_status.h"
#include "lib/time_and_tokens.h"
#include "platform/services.h"

namespace tvk {

namespace {

constexpr std::string_view kCannotOpenHere = "このリンクは外で開けません";
constexpr std::string_view kBrowserFailed = "既定のブラウザで開けませんでした";
constexpr std::string_view kPreviewTitle = "画像のプレビュー";


// Any failed step gives false: no main window, an unreadable URL, an unparsable one, or one off
// the site. The caller then opens no preview.
bool main_shows_site_page(platform::App& app) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return false;
  auto current = window->url();
  if (!current) return false;
  auto parsed = parse_url(*current);
  return parsed && is_site_url(*parsed);
}

}  // namespace

// Built from the build setting on the first call; the returned reference stays valid for the whole
// run.
const std::string& site_origin_text() {
  static const std::string origin = TVK_SITE_ORIGIN;
  return origin;
}

bool is_site_url(const Url& url) { return is_site_url(url, site_origin_text()); }

bool is_site_url(const Url& url, std::string_view site_origin) {
  if (url.scheme != "https" && url.scheme != "http") return false;
  if (!url.username.empty() || !url.password.empty()) return false;
  return url.origin() == site_origin;
}

// The same checks as main_shows_site_page, but this one returns the parsed URL's origin.
std::optional<std::string> main_site_origin(platform::App& app) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return std::nullopt;
  auto current = window->url();
  if (!current) return std::nullopt;
  auto parsed = parse_url(*current);
  if (!parsed || !is_site_url(*parsed)) return std::nullopt;
  return parsed->origin();
}

Result<void> open_in_default_browser(platform::App& app, const std::string& text) {
  // The opener takes a C string: what follows a NUL would be cut off, and the
  // text checked here would not be the text opened.
  if (text.find('\0') != std::string::npos) return Error{std::string(kCannotOpenHere)};
  auto parsed = parse_url(text);
  if (!parsed) return Error{std::string(kCannotOpenHere)};
  // Only these three schemes reach the opener; file: or javascript: links end here with an error.
  if (parsed->scheme != "mailto" && parsed->scheme != "https" && parsed->scheme != "http")
    return Error{std::string(kCannotOpenHere)};
  // The opener gets `text` as the caller gave it, not the parsed href, so the bytes opened are the
  // bytes checked above.
  if (!app.opener().open_url(text)) {
    print_diagnostic(kBrowserFailed);
    return Error{std::string(kBrowserFailed)};
  }
  return {};
}

bool is_offline_page(const platform::App& app, const Url& url) {
  const std::string origin = app.asset_origin();
  // The prefix test is a quick filter. The checks that follow compare scheme and host with the
  // parsed asset origin, refuse credentials and any explicit port, and require the exact path. So
  // origin + "/offline.htmlx" passes the prefix test but fails on its path, while a query or
  // fragment is accepted.
  if (!url.href().starts_with(origin + "/offline.html")) return false;
  auto asset = parse_url(origin);
  if (!asset || url.scheme != asset->scheme || url.host != asset->host) return false;
  if (!url.username.empty() || !url.password.empty() || url.port) return false;
  return !url.opaque_path && url.pathname() == "/offline.html";
}

// True lets the load go on and false cancels it. A site page clears both the stored and the shown
// status before its probe starts.
bool on_main_navigation(platform::App& app, const Url& url) {
  if (is_site_url(url)) {
    app_state(app).status.replace(Status{});
    show_status(app, Status{});
    start_reachability_probe(app, url);
    return true;
  }
  if (is_offline_page(app, url)) return true;
  (void)open_in_default_browser(app, url.href());
  return false;
}

platform::NewWindowResponse on_main_new_window(platform::App& app, const Url& url,
                                               const platform::NewWindowFeatures& features,
                                               std::unique_ptr<platform::NewWindowRequest> request) {
  // A site link that asks for a new window loads in the main window instead; the popup itself is
  // always denied.
  if (is_site_url(url)) {
    if (auto window = app.get_window(MAIN_WINDOW_LABEL)) (void)window->navigate(url.href());
    return platform::NewWindowResponse::deny();
  }
  const bool preview_request = url.scheme == "data" || url.scheme == "blob" || url.href() == "about:blank";
  // Previews are only opened from a site page, so the offline page or any other content cannot
  // open them.
  if (preview_request && main_shows_site_page(app)) {
    platform::WindowOptions options;
    // The label is the prefix and the current milliseconds, e.g. "preview-12345".
    options.label = PREVIEW_LABEL_PREFIX + std::to_string(now_ms());
    options.url = "about:blank";
    options.title = std::string(kPreviewTitle);
    options.position = features.position;
    options.inner_size = features.size;
    options.related = std::move(request);
    options.on_navigation = on_preview_navigation;
    // It loads no web page: a script's attempt is refused before its request.
    options.contained_origin = "";
    options.on_new_window = on_preview_new_window;
    auto window = app.create_window(std::move(options));
    // If the window cannot be created, the popup is denied and the moved request is dropped with
    // the options.
    if (!window) return platform::NewWindowResponse::deny();
    return platform::NewWindowResponse::create(std::move(window).value());
  }
  (void)open_in_default_browser(app, url.href());
  return platform::NewWindowResponse::deny();
}

// A preview may move only between about, data and blob URLs; every other scheme, site pages
// included, is refused.
bool on_preview_navigation(const Url& url) {
  return url.scheme == "about" || url.scheme == "data" || url.scheme == "blob";
}

platform::NewWindowResponse on_preview_new_window(const Url&, const platform::NewWindowFeatures&,
                                                  std::unique_ptr<platform::NewWindowRequest>) {
  return platform::NewWindowResponse::deny();
}

}  // namespace tvk
