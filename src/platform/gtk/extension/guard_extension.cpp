// Loaded by every web process of the shell's web context. For the pages the
// UI process names (the main window's), a main-frame document request to an
// http(s) URL outside the page's origin is refused before it is sent,
// redirects included, and the view is told of it (with the Referer, which
// says who asked) so its own navigation policy decides that URL instead.
// Frames and other pages load as the engine allows. Built without the
// sanitizers: the web process does not carry their runtime.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

std::map<uint64_t, std::string>& guarded() {
  static std::map<uint64_t, std::string> pages;
  return pages;
}

// Reads a{ts}: page id -> the origin its main frame stays in.
void add_guards(GVariant* data) {
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("a{ts}"))) return;
  GVariantIter iter;
  g_variant_iter_init(&iter, data);
  guint64 id = 0;
  const gchar* origin = nullptr;
  while (g_variant_iter_next(&iter, "{t&s}", &id, &origin)) guarded()[id] = origin;
}

std::string without_fragment(const char* uri) {
  std::string s = uri ? uri : "";
  if (auto h = s.find('#'); h != std::string::npos) s.resize(h);
  return s;
}

// http(s), no user name or password, and scheme://host[:port] equal to
// `origin` (the default port left out, as an origin is written).
bool in_origin(const char* uri, const std::string& origin) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return false;
  bool ok = false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const char* userinfo = g_uri_get_userinfo(parsed);
  if (scheme && host && *host && (!userinfo || !*userinfo)) {
    gchar* lower = g_ascii_strdown(scheme, -1);
    const std::string s = lower;
    g_free(lower);
    if (s == "http" || s == "https") {
      gchar* h = g_ascii_strdown(host, -1);
      std::string text = s + "://" + (std::string(h).find(':') != std::string::npos ? "[" + std::string(h) + "]" : h);
      g_free(h);
      const int port = g_uri_get_port(parsed);
      if (port > 0 && !((s == "http" && port == 80) || (s == "https" && port == 443)))
        text += ":" + std::to_string(port);
      ok = text == origin;
    }
  }
  g_uri_unref(parsed);
  return ok;
}

bool is_http(const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);  // lower case
  return scheme && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https"));
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  auto it = guarded().find(webkit_web_page_get_id(page));
  if (it == guarded().end()) return FALSE;
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || !is_http(uri) || in_origin(uri, it->second)) return FALSE;
  // The page's URI is the main frame's provisional one while its document is
  // requested; before a redirect is followed it is still the old location.
  const std::string page_uri = without_fragment(webkit_web_page_get_uri(page));
  const bool main_document = page_uri == without_fragment(uri) ||
                             (redirected && page_uri == without_fragment(webkit_uri_response_get_uri(redirected)));
  if (!main_document) return FALSE;
  // The Referer tells the view which document asked (a frame cannot pass
  // for the main page).
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new("tvk-leave", g_variant_new("(ss)", uri, referer ? referer : "")), nullptr, nullptr,
      nullptr);
  if (redirected) return TRUE;  // not followed: the page stays as it was
  // An emptied first request would show a blank document in the main frame
  // instead; a URL no process can load fails the load before anything is
  // sent and leaves the page as it was (the view hides that failure).
  webkit_uri_request_set_uri(request, "tvk-refused:");
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

gboolean on_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "tvk-guard") != 0) return FALSE;
  add_guards(webkit_user_message_get_parameters(message));
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  add_guards(const_cast<GVariant*>(user_data));
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_message), nullptr);
}
