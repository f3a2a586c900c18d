// Command permissions: which page, in which window or web view, may call
// which command. Fixed when the application context is built; read-only
// afterwards, so any thread may consult it without a lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "platform/url.h"
#include "platform/url_pattern.h"

namespace tvk::platform {

// A window or web-view label glob: "*" matches any run of characters, "?"
// any one, everything else itself (case-sensitive).
struct LabelGlob {
  std::string text;
};
// Refuses an empty glob and characters that cannot occur in a label
// (labels are ASCII letters, digits, "-", "/", ":" and "_").
Result<LabelGlob> compile_label_glob(std::string_view text);
bool label_glob_matches(const LabelGlob& glob, std::string_view label);

// The calling page comes from a URL the pattern matches.
struct RemoteContext {
  std::string pattern_text;
  UrlPattern pattern;
};
// The calling page comes from the application's own asset origin.
struct LocalContext {};

struct CommandGrant {
  std::variant<RemoteContext, LocalContext> context;
  std::vector<LabelGlob> windows;
  std::vector<LabelGlob> webviews;
  std::optional<std::string> scope;  // key into PermissionAuthority::command_scopes
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::optional<std::string> default_permission;
  std::vector<std::string> permission_sets;
  // Keyed by identifier, in insertion order.
  std::vector<Permission> permissions;

  const Permission* find(std::string_view identifier) const;
};

// Scope values a grant may refer to, as JSON texts.
struct ScopeValues {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionAuthority {
  std::map<std::string, PermissionSet> manifests;
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::string, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> global_scopes;
};

// The key under which the application's own permission set is filed.
inline constexpr const char* kAppAclKey = "__app-acl__";

// A command name as refusal texts show it: valid UTF-8, at most
// kShownCommandNameBytes bytes of it, "…" appended when it was cut. A page
// may send any bytes of any length as a name; the answer stays short.
inline constexpr std::size_t kShownCommandNameBytes = 64;
std::string shown_command_name(std::string_view name);

// Nothing when the call may proceed; otherwise the refusal text handed to
// the page. `caller_is_local` tells whether the calling document comes
// from the application's own asset origin (the backend knows that).
std::optional<std::string> check_permission(const PermissionAuthority& authority, std::string_view command,
                                            std::string_view window_label, std::string_view webview_label,
                                            const tvk::Url& caller_document_url, bool caller_is_local);

// The same from the calling document's origin as the engine reports it (an
// Origin header: "" or "null" for an opaque one, which nothing matches),
// for a call in `window`'s own web view; `asset_origin` is the
// application's own origin.
std::optional<std::string> check_caller_origin(const PermissionAuthority& authority, std::string_view command,
                                               std::string_view window_label, std::string_view origin,
                                               std::string_view asset_origin);

}  // namespace tvk::platform
