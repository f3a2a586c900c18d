// Loaded by every web process of the shell's web context. For the pages the
// UI process names (the main window's), a main-frame document request to an
// http(s) URL outside the page's origin is refused before it is sent,
// redirects included, and the view is told of it (with the Referer, which
// says who asked) so its own navigation policy decides that URL instead.
// Frames and other pages load as the engine allows. Built without the
// sanitizers: the web process does not carry their runtime.
//
// It also gives each document the snapshot take and put (see
// on_window_cleared): for a take the view checks the caller and answers
// with the text in a sealed memfd, which reaches the page as one Uint8Array
// of those bytes, without passing through the engine's 8 KiB custom-scheme
// reads; a put sends the page's text to the view the same way, instead of
// as a request body that the engine takes in on the UI process's main
// thread.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "platform/sealed_memfd.h"
#include "platform/snapshot_handover.h"

namespace {

WebKitWebExtension* the_extension = nullptr;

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

// --- The snapshot take and put -----------------------------------------------

using tvk::platform::kSnapshotErrorReply;
using tvk::platform::kSnapshotJsonReply;
using tvk::platform::kSnapshotPutCommand;
using tvk::platform::kSnapshotPutMessage;
using tvk::platform::kSnapshotTakeCommand;
using tvk::platform::kSnapshotTakeMessage;
using tvk::platform::kSnapshotTextReply;

constexpr char kTakeName[] = "__tvkSnapshotTake";
constexpr char kPutName[] = "__tvkSnapshotPut";

// Development builds, for benchmarks: with TVK_TAKE_TRACE set, each step of a
// take or put is stamped on standard error (the monotonic clock the view's stamps
// use too).
void trace(const char* step) {
#ifdef TVK_TAKE_TRACE_BUILD
  static const bool on = g_getenv("TVK_TAKE_TRACE") != nullptr;
  if (on) g_printerr("[take] %" G_GINT64_FORMAT " web process: %s\n", g_get_monotonic_time(), step);
#else
  (void)step;
#endif
}

// The document a take or put function was made for.
struct TakeSite {
  guint64 page_id;
  WebKitFrame* frame;
};

// One call's promise, settled once.
struct PendingTake {
  JSCContext* context;
  JSCValue* resolve;
  JSCValue* reject;
  const char* command;
};

void settle(PendingTake* p, bool ok, JSCValue* value) {
  JSCValue* r = jsc_value_function_call(ok ? p->resolve : p->reject, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(value);
  g_object_unref(p->resolve);
  g_object_unref(p->reject);
  g_object_unref(p->context);
  delete p;
}

void refuse(PendingTake* p, const char* text) { settle(p, false, jsc_value_new_string(p->context, text)); }

// A JSON answer as the page API's channel decodes one: parsed, or the text
// itself when it is no JSON.
JSCValue* decoded(JSCContext* context, const char* json) {
  JSCValue* v = jsc_value_new_from_json(context, json);
  if (jsc_context_get_exception(context)) {
    jsc_context_clear_exception(context);
    if (v) g_object_unref(v);
    v = nullptr;
  }
  return v ? v : jsc_value_new_string(context, json);
}

// The reply's memfd as a Uint8Array of the calling document.
void settle_with_text(PendingTake* p, WebKitUserMessage* reply, guint64 size) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  if (!fds || g_unix_fd_list_get_length(fds) != 1) return refuse(p, "the snapshot came without its memory");
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a duplicate, ours to close
  if (fd < 0) return refuse(p, "the snapshot came without its memory");
  struct stat st {};
  // Sealed against shrinking, or a mapping could fault under the read.
  const int seals = fcntl(fd, F_GET_SEALS);
  const bool sealed = seals >= 0 && (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) == (F_SEAL_SHRINK | F_SEAL_WRITE);
  if (!sealed || fstat(fd, &st) != 0 || static_cast<guint64>(st.st_size) != size) {
    close(fd);
    return refuse(p, "the snapshot's memory is not what was announced");
  }
  if (size == 0) {
    close(fd);
    return settle(p, true, jsc_value_new_typed_array(p->context, JSC_TYPED_ARRAY_UINT8, 0));
  }
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (data == MAP_FAILED) return refuse(p, "the snapshot's memory could not be mapped");
  trace("mapped");
  // The bytes as they are, copied once into the page's own buffer (the
  // engine keeps a web process's buffers in memory of its own; it will not
  // take a mapping). The page decodes them: copy and decoder together take
  // a third of the engine's string-from-bytes call for the same text.
  JSCValue* bytes = jsc_value_new_typed_array(p->context, JSC_TYPED_ARRAY_UINT8, size);
  gsize room = 0;
  void* into = bytes ? jsc_value_typed_array_get_data(bytes, &room) : nullptr;
  if (!into || room != size) {
    jsc_context_clear_exception(p->context);  // an allocation that failed throws
    munmap(data, size);
    if (bytes) g_object_unref(bytes);
    return refuse(p, "the snapshot's memory could not be handed to the page");
  }
  memcpy(into, data, size);
  munmap(data, size);
  trace("copied");
  settle(p, true, bytes);
  trace("settled");
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<PendingTake*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  trace("reply in");
  if (!reply) {
    g_clear_error(&error);
    return refuse(p, (std::string("command ") + p->command + " could not reach the application").c_str());
  }
  const char* name = webkit_user_message_get_name(reply);
  GVariant* params = webkit_user_message_get_parameters(reply);
  const bool is_take = g_strcmp0(p->command, kSnapshotTakeCommand) == 0;
  if (is_take && g_strcmp0(name, kSnapshotTextReply) == 0 && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(t)"))) {
    guint64 size = 0;
    g_variant_get(params, "(t)", &size);
    settle_with_text(p, reply, size);
  } else if ((g_strcmp0(name, kSnapshotJsonReply) == 0 || g_strcmp0(name, kSnapshotErrorReply) == 0) && params &&
             g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
    const char* json = nullptr;
    g_variant_get(params, "(&s)", &json);
    settle(p, g_strcmp0(name, kSnapshotJsonReply) == 0, decoded(p->context, json));
  } else {
    refuse(p, (std::string("command ") + p->command + " got an answer it cannot read").c_str());
  }
  g_object_unref(reply);
}

struct TakeCall {
  TakeSite* site;
  const char* nonce;
};

struct PutCall {
  TakeSite* site;
  const char* nonce;
  const char* role;
  JSCValue* text;
};

// A new pending call, and the page to send it from: nothing (and the call
// refused) unless the function is called from the document it was made
// for, as a function kept past its document's end would otherwise speak
// for the next one.
WebKitWebPage* begin_call(TakeSite* site, JSCValue* resolve, JSCValue* reject, const char* command,
                          PendingTake** pending) {
  auto* p = new PendingTake{JSC_CONTEXT(g_object_ref(jsc_value_get_context(resolve))), JSC_VALUE(g_object_ref(resolve)),
                            JSC_VALUE(g_object_ref(reject)), command};
  *pending = p;
  WebKitWebPage* page = the_extension ? webkit_web_extension_get_page(the_extension, site->page_id) : nullptr;
  JSCContext* current = webkit_frame_get_js_context(site->frame);
  const bool own = current == p->context;
  if (current) g_object_unref(current);
  if (!page || !own) {
    refuse(p, (std::string("command ") + command + " was not called from its own document").c_str());
    return nullptr;
  }
  return page;
}

void start_take(JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* call = static_cast<TakeCall*>(data);
  PendingTake* p = nullptr;
  WebKitWebPage* page = begin_call(call->site, resolve, reject, kSnapshotTakeCommand, &p);
  if (!page) return;
  WebKitFrame* frame = call->site->frame;
  const char* uri = webkit_frame_get_uri(frame);
  WebKitUserMessage* message = webkit_user_message_new(
      kSnapshotTakeMessage, g_variant_new("(ssb)", call->nonce, uri ? uri : "", webkit_frame_is_main_frame(frame)));
  trace("asked");
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, p);
}

void start_put(JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* call = static_cast<PutCall*>(data);
  PendingTake* p = nullptr;
  WebKitWebPage* page = begin_call(call->site, resolve, reject, kSnapshotPutCommand, &p);
  if (!page) return;
  if (!call->text || !jsc_value_is_string(call->text))
    return refuse(p, "invalid args `body` for command `snapshot_put`: expected a string");
  trace("put asked");
  // The string's UTF-8 as it is, NUL characters included.
  GBytes* bytes = jsc_value_to_string_as_bytes(call->text);
  trace("put encoded");
  gsize size = 0;
  const auto* text = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  const int fd = bytes ? tvk::platform::sealed_memfd(text, size) : -1;
  if (bytes) g_bytes_unref(bytes);
  trace("put filled");
  if (fd < 0) return refuse(p, "command snapshot_put: the text could not be handed to the application");
  WebKitFrame* frame = call->site->frame;
  const char* uri = webkit_frame_get_uri(frame);
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the fd
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      kSnapshotPutMessage,
      g_variant_new("(sssbt)", call->nonce, call->role, uri ? uri : "", webkit_frame_is_main_frame(frame),
                    static_cast<guint64>(size)),
      fds);
  g_object_unref(fds);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, p);
}

// Text that a GVariant can carry: UTF-8, or nothing.
std::string utf8_or_empty(const char* s) { return s && g_utf8_validate(s, -1, nullptr) ? s : ""; }

// The page's call: a promise answered by the view, exactly once, with the
// text's UTF-8 bytes in a Uint8Array or with the refusal.
JSCValue* take(const char* nonce, gpointer data) {
  const std::string n = utf8_or_empty(nonce);
  TakeCall call{static_cast<TakeSite*>(data), n.c_str()};
  return jsc_value_new_promise(jsc_context_get_current(), start_take, &call);
}

// The page's call: a promise answered by the view, exactly once, with the
// command's answer or its refusal, as the command channel gives them.
JSCValue* put(const char* nonce, const char* role, JSCValue* text, gpointer data) {
  const std::string n = utf8_or_empty(nonce);
  const std::string r = utf8_or_empty(role);
  PutCall call{static_cast<TakeSite*>(data), n.c_str(), r.c_str(), text};
  return jsc_value_new_promise(jsc_context_get_current(), start_put, &call);
}

// `name` on the document's global object, bound to that document, neither
// writable nor configurable: no script can put its own in place.
void define_call(JSCContext* context, WebKitWebPage* page, WebKitFrame* frame, const char* name, GCallback callback,
                 std::initializer_list<GType> params) {
  auto* site = new TakeSite{webkit_web_page_get_id(page), WEBKIT_FRAME(g_object_ref(frame))};
  std::vector<GType> types(params);
  JSCValue* fn = jsc_value_new_functionv(context, name, callback, site,
                                         [](gpointer d) {
                                           auto* s = static_cast<TakeSite*>(d);
                                           g_object_unref(s->frame);
                                           delete s;
                                         },
                                         JSC_TYPE_VALUE, static_cast<guint>(types.size()), types.data());
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, name, static_cast<JSCValuePropertyFlags>(0), fn);
  g_object_unref(global);
  g_object_unref(fn);
}

// Each document of every frame gets the functions; the view decides who may
// take or put anything, by the same check as any command.
void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  define_call(context, page, frame, kTakeName, G_CALLBACK(take), {G_TYPE_STRING});
  define_call(context, page, frame, kPutName, G_CALLBACK(put), {G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE});
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  the_extension = extension;
  add_guards(const_cast<GVariant*>(user_data));
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_message), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
}
