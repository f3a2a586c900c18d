// The real platform backend: GTK 3 and WebKitGTK 4.1.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/url.h"

namespace tvk::platform {

std::unique_ptr<Backend> make_gtk_backend();

namespace gtk {
// Decides whether a page may call a command: nothing when allowed, else the
// refusal text. `url` is the calling document's URL (its origin) as the
// engine reports it, absent for opaque origins; `local`: it is the
// application's own asset origin.
using PermissionCheck = std::function<std::optional<std::string>(
    const std::string& command, const std::string& window_label, const std::string& webview_label,
    const std::optional<Url>& url, bool local)>;

// The backend with a given permission check (none: every command refused).
std::unique_ptr<Backend> make_gtk_backend_with(PermissionCheck check);
}  // namespace gtk

}  // namespace tvk::platform
