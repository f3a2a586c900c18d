// The login sheet. It shows where the password goes (the host of the page
// and whether the connection is secure) and never loads the callback URL:
// the main-frame navigation that reaches the callback scheme cannot load, and
// its URL is handed back instead.
//
// Only the provider's own page may end it: a navigation counts when the main
// frame's document started it (its link or form, its script, or a server
// redirect of such a navigation). Frames of that page (captchas, social
// buttons, anything the provider embeds) start nothing in the main frame and
// open no popups. The engine does not say which frame started a navigation;
// a script in a world of its own, in every frame, reports links, forms and
// the user's presses and keys, and a frame the user has touched is taken to
// have started whatever scripted navigation follows.
#include "platform/gtk/gtk_auth_sheet.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_navigation_source.h"
#include "platform/url.h"

namespace tvk::platform::gtk {

struct AuthSheet;

// One web view of the sheet with what it knows of its frames.
struct SheetView {
  AuthSheet* sheet = nullptr;
  WebKitWebView* view = nullptr;                // referenced until the teardown
  WebKitUserContentManager* content = nullptr;  // its own, so reports name the view
  std::optional<NavigationSource> source;       // the last link or form report
  FrameTouches touches;
  // Main-frame URLs (no fragment) whose navigation the main document started:
  // a redirect from one continues it, and only these may show.
  std::set<std::string> started_by_page;
  bool loading_by_page = false;  // the main frame's pending load is one of those
  std::string callback;  // the callback navigation that may end the sheet
  std::string opened_with;  // a popup's first URL, which its opener asked for
};

struct AuthSheet {
  GtkApp* app = nullptr;
  GtkAuthSessions* owner = nullptr;
  std::string scheme;  // lower case
  std::function<void(AuthSessionCompletion)> done;
  GtkWindow* window = nullptr;  // referenced until the teardown
  GtkStack* stack = nullptr;
  GtkLabel* location = nullptr;
  GtkImage* lock = nullptr;
  bool allow_http = false;  // the login page itself is plain http
  // The sheet's own page first, then the popups the provider opened; the
  // last one is shown.
  std::vector<std::unique_ptr<SheetView>> views;
  bool finished = false;
  bool window_destroyed = false;
};

namespace {

constexpr char kTitle[] = "ログイン";

bool is_scheme_char(char c) {
  return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.';
}

// The URI's scheme, by the text before its first colon.
bool has_scheme(const char* uri, const std::string& scheme) {
  if (!uri) return false;
  const std::string_view text(uri);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon != scheme.size()) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(text[i]) || g_ascii_tolower(text[i]) != scheme[i]) return false;
  return true;
}

std::string without_fragment(const char* uri) {
  std::string s = uri ? uri : "";
  if (auto h = s.find('#'); h != std::string::npos) s.resize(h);
  return s;
}

bool is_page_scheme(const AuthSheet* sheet, const char* uri) {
  return has_scheme(uri, "https") || (sheet->allow_http && has_scheme(uri, "http"));
}

// What a frame of the sheet may navigate to: the provider's pages, the
// callback, and the documents a page makes itself. Not the shell's own
// schemes, files or other applications.
bool may_navigate(const AuthSheet* sheet, const char* uri) {
  return is_page_scheme(sheet, uri) || has_scheme(uri, sheet->scheme) || has_scheme(uri, "about") ||
         has_scheme(uri, "data") || has_scheme(uri, "blob");
}

AuthSessionCompletion with_url(const char* uri) {
  AuthSessionCompletion c;
  c.has_url = true;
  c.url = std::string(uri);
  return c;
}

AuthSessionCompletion with_error(int64_t code) {
  AuthSessionCompletion c;
  c.error = AuthSessionError{AUTH_SESSION_ERROR_DOMAIN, code};
  return c;
}

WebKitWebView* shown_view(AuthSheet* sheet) { return sheet->views.empty() ? nullptr : sheet->views.back()->view; }

void forget(SheetView* v) {
  g_signal_handlers_disconnect_by_data(v->view, v);
  g_signal_handlers_disconnect_by_data(v->content, v);
}

void teardown(AuthSheet* sheet) {
  for (auto& v : sheet->views) {
    g_object_unref(v->view);
    g_object_unref(v->content);
  }
  if (!sheet->window_destroyed) gtk_widget_destroy(GTK_WIDGET(sheet->window));
  g_object_unref(sheet->window);
  delete sheet;
}

// Ends the sheet once. From inside a signal of its own widgets the teardown
// and the answer wait for the main loop; from cancel() they happen at once.
void finish(AuthSheet* sheet, AuthSessionCompletion completion, bool now) {
  if (sheet->finished) return;
  sheet->finished = true;
  // The application is going away: nobody is left to answer.
  if (!sheet->owner) return;
  sheet->owner->release(sheet);
  for (auto& v : sheet->views) {
    forget(v.get());
    webkit_web_view_stop_loading(v->view);
  }
  g_signal_handlers_disconnect_by_data(sheet->window, sheet);
  if (!sheet->window_destroyed) gtk_widget_hide(GTK_WIDGET(sheet->window));
  auto done = std::move(sheet->done);
  if (now) {
    teardown(sheet);
    if (done) done(std::move(completion));
    return;
  }
  GtkApp* app = sheet->app;
  (void)app->post([sheet] { teardown(sheet); });
  (void)app->post([done = std::move(done), completion = std::move(completion)]() mutable {
    if (done) done(std::move(completion));
  });
}

void cancel_by_user(AuthSheet* sheet) { finish(sheet, with_error(AUTH_SESSION_CANCELLED), false); }

// The host of the shown page and whether its connection is secure.
void show_location(AuthSheet* sheet) {
  WebKitWebView* view = shown_view(sheet);
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  auto url = uri ? parse_url(uri) : std::nullopt;
  std::string host = url ? url->host_port() : std::string();
  GTlsCertificate* certificate = nullptr;
  GTlsCertificateFlags errors = GTlsCertificateFlags(0);
  const bool secure = url && url->scheme == "https" && url->host &&
                      webkit_web_view_get_tls_info(view, &certificate, &errors) &&
                      (errors == 0 || sheet->app->trusted_on_purpose(certificate, errors, *url->host));
  const std::string text = host.empty() ? std::string() : host + (secure ? "  保護された通信" : "  保護されていない通信");
  gtk_label_set_text(sheet->location, text.c_str());
  gtk_image_set_from_icon_name(sheet->lock, secure ? "channel-secure-symbolic" : "channel-insecure-symbolic",
                               GTK_ICON_SIZE_MENU);
  const std::string title = host.empty() ? std::string(kTitle) : std::string(kTitle) + " — " + host;
  gtk_window_set_title(sheet->window, title.c_str());
}

// Whether the main frame's document of `v` started `action` (to `uri`).
bool started_by_page(SheetView* v, WebKitNavigationAction* action, const char* uri) {
  if (!v->opened_with.empty()) {
    // A popup's first load, decided when the page opened it.
    const bool first = v->opened_with == uri;
    v->opened_with.clear();
    if (first) return true;
  }
  if (webkit_navigation_action_is_redirect(action)) return v->loading_by_page;
  const auto kind = webkit_navigation_action_get_navigation_type(action);
  switch (kind) {
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return true;  // the user's history, of pages the sheet already showed
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: {
      // A report holds for the link click or form post that follows it only.
      std::optional<NavigationSource> source;
      std::swap(source, v->source);
      const bool form = kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
      if (source && starts_navigation(*source, uri, form)) return source->from_main;
      break;  // a scripted click or submit: as a script
    }
    default:
      break;
  }
  return page_may_have_scripted(v->touches, webkit_navigation_action_is_user_gesture(action));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
  auto* v = static_cast<SheetView*>(p);
  AuthSheet* sheet = v->sheet;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The main frame shows nothing but provider pages its own document asked for.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (is_page_scheme(sheet, uri) && v->started_by_page.contains(without_fragment(uri))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!may_navigate(sheet, uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const bool by_page = started_by_page(v, action, uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The popup opens through "create", which the page's own link passes.
    if (by_page) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (has_scheme(uri, sheet->scheme)) {
    // It cannot load (no handler): the main frame's failure ends the sheet.
    v->callback = by_page ? uri : "";
    if (by_page) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const std::string key = without_fragment(uri);
  if (by_page)
    v->started_by_page.insert(key);
  else
    v->started_by_page.erase(key);
  return FALSE;
}

// No view has a handler for the callback scheme, so a navigation to it that
// was let through fails, and the engine reports that here for a view's main
// frame only. A server's redirect there is not asked about first: it counts
// when the load it redirects does.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer p) {
  auto* v = static_cast<SheetView*>(p);
  if (!has_scheme(failing_uri, v->sheet->scheme)) return FALSE;
  if ((!v->callback.empty() && v->callback == failing_uri) || v->loading_by_page)
    finish(v->sheet, with_url(failing_uri), false);
  return TRUE;  // no error page
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  auto* v = static_cast<SheetView*>(p);
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED)
    v->loading_by_page = v->started_by_page.contains(without_fragment(webkit_web_view_get_uri(view)));
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document with frames of its own, none touched yet.
    v->touches = {};
    v->loading_by_page = false;
    const std::string shown = without_fragment(webkit_web_view_get_uri(view));
    v->started_by_page = {shown};
  }
  if (view == shown_view(v->sheet) && (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED))
    show_location(v->sheet);
}

void on_uri_changed(GObject* view, GParamSpec*, gpointer p) {
  auto* v = static_cast<SheetView*>(p);
  if (WEBKIT_WEB_VIEW(view) == shown_view(v->sheet)) show_location(v->sheet);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
  finish(static_cast<SheetView*>(p)->sheet, with_error(AUTH_SESSION_PAGE_FAILED), false);
}

void on_navigation_source(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
  static_cast<SheetView*>(p)->source = read_navigation_source(webkit_javascript_result_get_js_value(result));
}

void on_touch(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
  record_touch(static_cast<SheetView*>(p)->touches, webkit_javascript_result_get_js_value(result));
}

SheetView* add_view(AuthSheet* sheet, WebKitWebView* related);

void on_ready_to_show(WebKitWebView* view, gpointer p) {
  auto* sheet = static_cast<SheetView*>(p)->sheet;
  gtk_container_add(GTK_CONTAINER(sheet->stack), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_stack_set_visible_child(sheet->stack, GTK_WIDGET(view));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  show_location(sheet);
}

// A popup that closes itself goes away; the page under it shows again.
void on_close(WebKitWebView* view, gpointer p) {
  auto* v = static_cast<SheetView*>(p);
  AuthSheet* sheet = v->sheet;
  if (sheet->views.size() < 2 || v == sheet->views.front().get()) return;
  forget(v);
  if (gtk_widget_get_parent(GTK_WIDGET(view))) gtk_container_remove(GTK_CONTAINER(sheet->stack), GTK_WIDGET(view));
  auto owned = std::find_if(sheet->views.begin(), sheet->views.end(), [v](auto& x) { return x.get() == v; });
  std::unique_ptr<SheetView> gone = std::move(*owned);
  sheet->views.erase(owned);
  if (auto* under = shown_view(sheet)) {
    gtk_stack_set_visible_child(sheet->stack, GTK_WIDGET(under));
    gtk_widget_grab_focus(GTK_WIDGET(under));
  }
  show_location(sheet);
  // Released after the engine is done with its close signal.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer x) -> gboolean {
        auto* done = static_cast<SheetView*>(x);
        g_object_unref(done->view);
        g_object_unref(done->content);
        delete done;
        return G_SOURCE_REMOVE;
      },
      gone.release(), nullptr);
}

// Popups the provider's page opens stay inside the sheet, on top of it; a
// frame of the page opens none.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer p) {
  auto* v = static_cast<SheetView*>(p);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if ((uri && *uri && !may_navigate(v->sheet, uri)) || !started_by_page(v, action, uri)) return nullptr;
  SheetView* popup = add_view(v->sheet, view);
  popup->opened_with = uri ? uri : "";
  return GTK_WIDGET(popup->view);
}

void connect_view(SheetView* v) {
  WebKitWebView* view = v->view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), v);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), v);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), v);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), v);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), v);
  g_signal_connect(view, "create", G_CALLBACK(on_create), v);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), v);
  g_signal_connect(view, "close", G_CALLBACK(on_close), v);
}

// A view of the sheet: its first page on the application's web context (its
// persistent website data, so a login the user already has at the provider
// carries over), or a popup of `related`.
SheetView* add_view(AuthSheet* sheet, WebKitWebView* related) {
  auto v = std::make_unique<SheetView>();
  v->sheet = sheet;
  v->content = webkit_user_content_manager_new();
  add_test_driver_script(v->content);
  add_navigation_reports(v->content, G_CALLBACK(on_navigation_source), G_CALLBACK(on_touch), v.get());
  v->view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                   v->content, nullptr)
                                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sheet->app->web_context(),
                                                   "user-content-manager", v->content, nullptr));
  g_object_ref_sink(v->view);
  connect_view(v.get());
  sheet->views.push_back(std::move(v));
  return sheet->views.back().get();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  cancel_by_user(static_cast<AuthSheet*>(p));
  return TRUE;
}

// Escape and Ctrl+W close the sheet as its close button does, before the
// page sees them.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer p) {
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if ((key == GDK_KEY_Escape && mods == 0) || (key == GDK_KEY_w && mods == GDK_CONTROL_MASK)) {
    cancel_by_user(static_cast<AuthSheet*>(p));
    return TRUE;
  }
  return FALSE;
}

// Destroyed with its parent window.
void on_destroy(GtkWidget*, gpointer p) {
  auto* sheet = static_cast<AuthSheet*>(p);
  sheet->window_destroyed = true;
  finish(sheet, with_error(AUTH_SESSION_ANCHOR_GONE), false);
}

}  // namespace

GtkAuthSessions::~GtkAuthSessions() {
  // The process is ending with the sheet still shown: nobody is left to
  // answer, and the widgets go with the toolkit.
  if (sheet_) sheet_->owner = nullptr;
}

Result<void> GtkAuthSessions::start(const std::string& url, const std::string& callback_scheme, Window& anchor,
                                    std::function<void(AuthSessionCompletion)> done) {
  if (!app_.is_main_thread()) return make_error("the login sheet starts on the main thread only");
  if (sheet_) return make_error("a login sheet is already shown");
  auto* parent = dynamic_cast<GtkWindowImpl*>(&anchor);
  if (!parent || !parent->alive()) return make_error("the window to attach the login sheet to is gone");
  if (callback_scheme.empty()) return make_error("the login sheet needs a callback scheme");

  auto* sheet = new AuthSheet;
  sheet->app = &app_;
  sheet->owner = this;
  for (char c : callback_scheme) sheet->scheme += static_cast<char>(g_ascii_tolower(c));
  sheet->allow_http = has_scheme(url.c_str(), "http");
  sheet->done = std::move(done);
  WebKitWebView* view = add_view(sheet, nullptr)->view;

  sheet->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref(sheet->window);
  gtk_window_set_title(sheet->window, kTitle);
  gtk_window_set_transient_for(sheet->window, parent->gtk_window());
  gtk_window_set_modal(sheet->window, TRUE);
  gtk_window_set_destroy_with_parent(sheet->window, TRUE);
  gtk_window_set_type_hint(sheet->window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(sheet->window, GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_default_size(sheet->window, 560, 720);
  if (GdkPixbuf* icon = gtk_window_get_icon(parent->gtk_window())) gtk_window_set_icon(sheet->window, icon);

  auto* box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  auto* bar = GTK_BOX(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6));
  gtk_container_set_border_width(GTK_CONTAINER(bar), 6);
  sheet->lock = GTK_IMAGE(gtk_image_new_from_icon_name("channel-insecure-symbolic", GTK_ICON_SIZE_MENU));
  sheet->location = GTK_LABEL(gtk_label_new(""));
  gtk_label_set_ellipsize(sheet->location, PANGO_ELLIPSIZE_START);
  gtk_label_set_selectable(sheet->location, TRUE);
  gtk_box_pack_start(bar, GTK_WIDGET(sheet->lock), FALSE, FALSE, 0);
  gtk_box_pack_start(bar, GTK_WIDGET(sheet->location), TRUE, TRUE, 0);
  gtk_widget_set_halign(GTK_WIDGET(sheet->location), GTK_ALIGN_START);
  sheet->stack = GTK_STACK(gtk_stack_new());
  gtk_container_add(GTK_CONTAINER(sheet->stack), GTK_WIDGET(view));
  gtk_box_pack_start(box, GTK_WIDGET(bar), FALSE, FALSE, 0);
  gtk_box_pack_start(box, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
  gtk_box_pack_start(box, GTK_WIDGET(sheet->stack), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(sheet->window), GTK_WIDGET(box));

  g_signal_connect(sheet->window, "delete-event", G_CALLBACK(on_delete), sheet);
  g_signal_connect(sheet->window, "key-press-event", G_CALLBACK(on_key), sheet);
  g_signal_connect(sheet->window, "destroy", G_CALLBACK(on_destroy), sheet);

  sheet_ = sheet;
  gtk_widget_show_all(GTK_WIDGET(sheet->window));
  // Typing goes to the page, not to the host label above it.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, url.c_str());
  return {};
}

void GtkAuthSessions::cancel() {
  if (!app_.is_main_thread() || !sheet_) return;
  finish(sheet_, with_error(AUTH_SESSION_CANCELLED), true);
}

}  // namespace tvk::platform::gtk
