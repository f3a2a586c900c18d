/*
 * Decides whether a page may call a command. check_permission looks through the denied grants
 * before the allowed ones, so a matching deny beats any allow, and a command with no matching
 * grant is refused. A grant matches when at least one of its window or web-view globs matches and
 * the caller fits its context: a remote context needs a non-local caller whose URL its pattern
 * accepts, while a local context needs a local caller. Label globs are checked for allowed
 * characters when compiled and matched without recursion. Every refusal text shows the command
 * name cut to a bounded length.
 */
#include "platform/permissions.h"

namespace tvk::platform {
namespace {

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

bool grant_matches(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label,
                   const tvk::Url& url, bool caller_is_local) {
  // Either list may supply the label match; a grant whose window and web-view lists are both empty
  // never matches.
  bool label_ok = false;
  for (const auto& g : grant.windows)
    if (label_glob_matches(g, window_label)) label_ok = true;
  for (const auto& g : grant.webviews)
    if (label_glob_matches(g, webview_label)) label_ok = true;
  if (!label_ok) return false;
  // A local caller never satisfies a remote grant, even when its URL fits the pattern.
  if (const auto* remote = std::get_if<RemoteContext>(&grant.context))
    return !caller_is_local && remote->pattern.test(url);
  return caller_is_local;
}

bool any_grant_matches(const std::map<std::string, std::vector<CommandGrant>>& grants, std::string_view command,
                       std::string_view window_label, std::string_view webview_label, const tvk::Url& url,
                       bool caller_is_local) {
  // The map is keyed by std::string, so the view is copied for the lookup; a command without an
  // entry matches nothing.
  auto it = grants.find(std::string(command));
  if (it == grants.end()) return false;
  for (const auto& grant : it->second)
    if (grant_matches(grant, window_label, webview_label, url, caller_is_local)) return true;
  return false;
}

}  // namespace

Result<LabelGlob> compile_label_glob(std::string_view text) {
  if (text.empty()) return make_error("empty label glob");
  for (char c : text)
    if (!is_label_char(c) && c != '*' && c != '?')
      return make_error("invalid character in label glob \"" + std::string(text) + "\"");
  return LabelGlob{std::string(text)};
}

// Example: glob "a*c" and label "abbc". The 'a' matches, and the '*' records star=1, star_li=1.
// Then 'c' fails against each 'b', so li restarts at 2 and then at 3, where 'c' matches, and gi
// ends at 3, which equals the glob's size.
bool label_glob_matches(const LabelGlob& glob, std::string_view label) {
  // Iterative matching that backtracks only to the last "*": linear in
  // practice and no recursion.
  const std::string_view g = glob.text;
  std::size_t gi = 0, li = 0;
  std::size_t star = std::string_view::npos, star_li = 0;
  while (li < label.size()) {
    if (gi < g.size() && (g[gi] == '?' || (g[gi] != '*' && g[gi] == label[li]))) {
      ++gi;
      ++li;
    } else if (gi < g.size() && g[gi] == '*') {
      star = gi++;
      star_li = li;
    } else if (star != std::string_view::npos) {
      gi = star + 1;
      li = ++star_li;
    } else {
      return false;
    }
  }
  while (gi < g.size() && g[gi] == '*') ++gi;
  // Stars left over at the end match the empty remainder, so "ab*" accepts "ab"; any other
  // leftover glob character fails the match.
  return gi == g.size();
}

std::string shown_command_name(std::string_view name) {
  std::string text = tvk::to_valid_utf8(name.substr(0, kShownCommandNameBytes + 4));
  // The name is returned uncut only when both the raw bytes and the converted text fit within the
  // limit.
  if (text.size() <= kShownCommandNameBytes && name.size() <= kShownCommandNameBytes) return text;
  std::size_t cut = kShownCommandNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  text.resize(cut);
  return text + "…";
}

const Permission* PermissionSet::find(std::string_view identifier) const {
  for (const auto& p : permissions)
    if (p.identifier == identifier) return &p;
  return nullptr;
}

std::optional<std::string> check_permission(const PermissionAuthority& authority, std::string_view command,
                                            std::string_view window_label, std::string_view webview_label,
                                            const tvk::Url& caller_document_url, bool caller_is_local) {
  // A deny match and a missing allow produce the same text, so the page cannot tell which one
  // refused it.
  std::string refusal = "Command " + shown_command_name(command) + " not allowed by ACL";
  if (any_grant_matches(authority.denied, command, window_label, webview_label, caller_document_url, caller_is_local))
    return refusal;
  if (any_grant_matches(authority.allowed, command, window_label, webview_label, caller_document_url, caller_is_local))
    return std::nullopt;
  return refusal;
}

std::optional<std::string> check_caller_origin(const PermissionAuthority& authority, std::string_view command,
                                               std::string_view window_label, std::string_view origin,
                                               std::string_view asset_origin) {
  std::optional<Url> caller;
  // An empty or "null" origin is opaque and leaves caller unset, so the call gets the usual
  // refusal.
  if (!origin.empty() && origin != "null") caller = parse_url(origin);
  if (!caller) return "Command " + shown_command_name(command) + " not allowed by ACL";
  // The window label also serves as the web-view label; the caller counts as local only when
  // origin equals asset_origin byte for byte.
  return check_permission(authority, command, window_label, window_label, *caller, origin == asset_origin);
}

}  // namespace tvk::platform
