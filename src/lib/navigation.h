// What the main window may show (site pages and the shell's offline page),
// where everything else goes (the default browser, or nowhere), and the
// image-preview windows the site may open.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/result.h"
#include "platform/url.h"

namespace tvk {

// Preview windows are labelled this and their creation time in ms: a label
// is never used twice, so their geometry is not worth keeping.
inline constexpr const char* PREVIEW_LABEL_PREFIX = "preview-";

// The production site origin (a build setting): https, default port, no
// trailing slash.
const std::string& site_origin_text();

// http(s), no user name or password, origin exactly the site origin.
bool is_site_url(const Url& url);
// The same against another origin text (what a build with that setting does).
bool is_site_url(const Url& url, std::string_view site_origin);

// The site origin while the main window shows a site page; nothing while it
// shows the offline page, anything else, or when the URL query fails.
std::optional<std::string> main_site_origin(platform::App& app);

// Opens an http, https or mailto URL, passing `text` as given. Errors:
// "このリンクは外で開けません" (unparsable or another scheme) and
// "既定のブラウザで開けませんでした" (the system failed; also on stderr).
Result<void> open_in_default_browser(platform::App& app, const std::string& text);

// The asset origin's "/offline.html" with any query or fragment.
bool is_offline_page(const platform::App& app, const Url& url);

// Decisions of the main window's web view.
bool on_main_navigation(platform::App& app, const Url& url);
platform::NewWindowResponse on_main_new_window(platform::App& app, const Url& url,
                                               const platform::NewWindowFeatures& features,
                                               std::unique_ptr<platform::NewWindowRequest> request);

// Decisions of a preview window's web view.
bool on_preview_navigation(const Url& url);
platform::NewWindowResponse on_preview_new_window(const Url& url, const platform::NewWindowFeatures& features,
                                                  std::unique_ptr<platform::NewWindowRequest> request);

}  // namespace tvk
