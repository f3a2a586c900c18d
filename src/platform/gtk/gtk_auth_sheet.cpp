// The login sheet. It shows where the password goes (the host of the page
// and whether the connection is secure) and never loads the callback URL:
// the main-frame navigation that reaches the callback scheme cannot load, and
// its URL is handed back instead.
#include "platform/gtk/gtk_auth_sheet.h"

#include <memory>
#include <vector>

#include "platform/gtk/gtk_app.h"
#include "platform/url.h"

namespace tvk::platform::gtk {

struct AuthSheet {
  GtkApp* app = nullptr;
  GtkAuthSessions* owner = nullptr;
  std::string scheme;  // lower case
  std::function<void(AuthSessionCompletion)> done;
  GtkWindow* window = nullptr;  // referenced until the teardown
  GtkStack* stack = nullptr;
  GtkLabel* location = nullptr;
  GtkImage* lock = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The sheet's own page first, then the popups the provider opened; the
  // last one is shown.
  std::vector<WebKitWebView*> views;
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

WebKitWebView* shown_view(AuthSheet* sheet) { return sheet->views.empty() ? nullptr : sheet->views.back(); }

void teardown(AuthSheet* sheet) {
  for (auto* view : sheet->views) g_object_unref(view);
  if (!sheet->window_destroyed) gtk_widget_destroy(GTK_WIDGET(sheet->window));
  g_object_unref(sheet->window);
  g_object_unref(sheet->content);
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
  for (auto* view : sheet->views) {
    g_signal_handlers_disconnect_by_data(view, sheet);
    webkit_web_view_stop_loading(view);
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

// No view has a handler for the callback scheme, so every navigation to it
// fails, and the engine reports a failure here only for a view's main frame
// (a link, a redirect or a script of its own page). A frame's navigation to
// the scheme fails silently and ends nothing: a frame the provider's page
// embeds cannot end the login with a code of its choosing.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer p) {
  auto* sheet = static_cast<AuthSheet*>(p);
  if (!has_scheme(failing_uri, sheet->scheme)) return FALSE;
  finish(sheet, with_url(failing_uri), false);
  return TRUE;  // no error page
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  auto* sheet = static_cast<AuthSheet*>(p);
  if (view == shown_view(sheet) && (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED))
    show_location(sheet);
}

void on_uri_changed(GObject* view, GParamSpec*, gpointer p) {
  auto* sheet = static_cast<AuthSheet*>(p);
  if (WEBKIT_WEB_VIEW(view) == shown_view(sheet)) show_location(sheet);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
  finish(static_cast<AuthSheet*>(p), with_error(AUTH_SESSION_PAGE_FAILED), false);
}

void connect_view(AuthSheet* sheet, WebKitWebView* view);

void on_ready_to_show(WebKitWebView* view, gpointer p) {
  auto* sheet = static_cast<AuthSheet*>(p);
  gtk_container_add(GTK_CONTAINER(sheet->stack), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_stack_set_visible_child(sheet->stack, GTK_WIDGET(view));
  show_location(sheet);
}

// A popup that closes itself goes away; the page under it shows again.
void on_close(WebKitWebView* view, gpointer p) {
  auto* sheet = static_cast<AuthSheet*>(p);
  if (sheet->views.empty() || view == sheet->views.front()) return;
  std::erase(sheet->views, view);
  g_signal_handlers_disconnect_by_data(view, sheet);
  if (gtk_widget_get_parent(GTK_WIDGET(view))) gtk_container_remove(GTK_CONTAINER(sheet->stack), GTK_WIDGET(view));
  if (auto* under = shown_view(sheet)) gtk_stack_set_visible_child(sheet->stack, GTK_WIDGET(under));
  show_location(sheet);
  // Released after the engine is done with its close signal.
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer v) -> gboolean { g_object_unref(v); return G_SOURCE_REMOVE; },
                  view, nullptr);
}

// Popups the provider opens stay inside the sheet, on top of its page.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction*, gpointer p) {
  auto* sheet = static_cast<AuthSheet*>(p);
  auto* popup = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, "user-content-manager", sheet->content, nullptr));
  g_object_ref_sink(popup);
  sheet->views.push_back(popup);
  connect_view(sheet, popup);
  return GTK_WIDGET(popup);
}

void connect_view(AuthSheet* sheet, WebKitWebView* view) {
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), sheet);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), sheet);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), sheet);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), sheet);
  g_signal_connect(view, "create", G_CALLBACK(on_create), sheet);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), sheet);
  g_signal_connect(view, "close", G_CALLBACK(on_close), sheet);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  finish(static_cast<AuthSheet*>(p), with_error(AUTH_SESSION_CANCELLED), false);
  return TRUE;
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
  sheet->done = std::move(done);
  sheet->content = webkit_user_content_manager_new();
  add_test_driver_script(sheet->content);

  // The application's web context: its persistent website data, so a login
  // the user already has at the provider carries over.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                            "user-content-manager", sheet->content, nullptr));
  g_object_ref_sink(view);
  sheet->views.push_back(view);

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

  connect_view(sheet, view);
  g_signal_connect(sheet->window, "delete-event", G_CALLBACK(on_delete), sheet);
  g_signal_connect(sheet->window, "destroy", G_CALLBACK(on_destroy), sheet);

  sheet_ = sheet;
  gtk_widget_show_all(GTK_WIDGET(sheet->window));
  webkit_web_view_load_uri(view, url.c_str());
  return {};
}

void GtkAuthSessions::cancel() {
  if (!app_.is_main_thread() || !sheet_) return;
  finish(sheet_, with_error(AUTH_SESSION_CANCELLED), true);
}

}  // namespace tvk::platform::gtk
