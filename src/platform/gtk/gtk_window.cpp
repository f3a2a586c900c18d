// A window with its one web view.
#include <gio/gio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_menus.h"
#include "platform/gtk/gtk_navigation_source.h"
#include "platform/gtk/gtk_services.h"
#include "platform/gtk/x11_focus.h"

namespace tvk::platform::gtk {

namespace {

Error closed() { return make_error("the window has been closed"); }

std::string without_fragment(std::string uri) {
  if (auto h = uri.find('#'); h != std::string::npos) uri.resize(h);
  return uri;
}

std::string scheme_of(const std::string& uri) {
  auto colon = uri.find(':');
  if (colon == std::string::npos) return {};
  std::string s = uri.substr(0, colon);
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// Every size the build made, so that task switchers and HiDPI panels pick
// one instead of scaling the 32 px picture.
void set_window_icons(GtkWindow* window, const AppContext& context) {
  GList* list = nullptr;
  for (const auto& icon : context.window_icons)
    if (GdkPixbuf* pixbuf = icon_pixbuf(icon)) list = g_list_append(list, pixbuf);
  if (!list) {
    if (GdkPixbuf* pixbuf = icon_pixbuf(context.window_icon)) list = g_list_append(list, pixbuf);
  }
  if (list) gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

// The engine's composited mode shows a frame only when GTK happens to redraw
// the view: whatever a menu, a dialog or a tooltip covered stayed blank until
// the page drew again (a pointer move over it). Painting in the UI process
// redraws every exposed part at once.
void paint_in_process(WebKitWebView* view) {
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// The site's colour under the web view until its first paint; the window's
// own widgets (the menu bar) keep the theme's colours.
void paint_behind_web_view(WebKitWebView* view, const GdkRGBA& colour) {
  auto* kept = g_new(GdkRGBA, 1);
  *kept = colour;
  g_object_set_data_full(G_OBJECT(view), "tvk-ground", kept, g_free);
  auto draw = +[](GtkWidget* widget, cairo_t* cr, gpointer) -> gboolean {
    const auto* c = static_cast<const GdkRGBA*>(g_object_get_data(G_OBJECT(widget), "tvk-ground"));
    if (c) {
      gdk_cairo_set_source_rgba(cr, c);
      cairo_paint(cr);
    }
    return FALSE;  // the engine draws on top
  };
  g_signal_connect(view, "draw", G_CALLBACK(draw), nullptr);
}

// A default size that fits the screen the window will come up on, its title
// bar and frame included (a saved size, restored later, still wins). A window
// larger than the screen has its title bar or close button off it.
std::pair<int, int> fit_in_work_area(GtkWindow* window, int width, int height) {
  constexpr int kFrameWidth = 16, kFrameHeight = 64;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {width, height};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= kFrameWidth || area.height <= kFrameHeight) return {width, height};
  return {std::min(width, area.width - kFrameWidth), std::min(height, area.height - kFrameHeight)};
}

}  // namespace

void add_test_driver_script(WebKitUserContentManager* content) {
#ifdef TVK_DEV_CA_FILE
  // Development and test builds only: the end-to-end tests' driver script
  // goes into every document of every web view, ahead of the page API so it
  // sees the commands the page makes.
  if (const char* test_script = std::getenv("TVK_TEST_SCRIPT"); test_script && *test_script) {
    gchar* text = nullptr;
    if (g_file_get_contents(test_script, &text, nullptr, nullptr)) {
      WebKitUserScript* s = webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, s);
      webkit_user_script_unref(s);
      g_free(text);
    }
  }
#else
  (void)content;
#endif
}

GtkNewWindowRequest::GtkNewWindowRequest(WebKitWebView* related, std::string uri, bool from_create_signal)
    : related_(WEBKIT_WEB_VIEW(g_object_ref(related))), uri_(std::move(uri)), from_create_signal_(from_create_signal) {}

GtkNewWindowRequest::~GtkNewWindowRequest() { g_object_unref(related_); }

GtkWindowImpl::GtkWindowImpl(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}

GtkWindowImpl::~GtkWindowImpl() {
  if (session_bus_) g_object_unref(session_bus_);
}

Result<void> GtkWindowImpl::build(WindowOptions& options) {
  on_navigation_ = std::move(options.on_navigation);
  on_new_window_ = std::move(options.on_new_window);
  zoom_hotkeys_ = options.zoom_hotkeys;
  history_keys_ = options.history_keys;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_test_driver_script(content);
  app_.add_page_api(content);
  if (options.initialization_script) {
    WebKitUserScript* s =
        webkit_user_script_new(options.initialization_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }


  auto* related = dynamic_cast<GtkNewWindowRequest*>(options.related.get());
  if (related) {
    // Shares the asking view's process and context (window.opener works);
    // the content manager is this window's own.
    // Settings of its own: a preview shows the data: image it was opened
    // for, which WebKit otherwise refuses to load into a top frame. The main
    // window's policy never lets a data: URL in.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_allow_top_navigation_to_data_urls(settings, TRUE);
    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->related(),
                                             "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
  } else {
    web_view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager", content, nullptr));
  }
  g_object_unref(content);
  paint_in_process(web_view_);
  if (options.contained_origin) {
    contained_ = true;
    contained_origin_ = *options.contained_origin;
    app_.contain_page(webkit_web_view_get_page_id(web_view_), contained_origin_);
    g_signal_connect(web_view_, "user-message-received", G_CALLBACK(&GtkWindowImpl::on_user_message), this);
    add_navigation_reports(webkit_web_view_get_user_content_manager(web_view_),
                           G_CALLBACK(&GtkWindowImpl::on_navigation_source), G_CALLBACK(&GtkWindowImpl::on_touch), this);
  }
  // Every view: the check decides which window and document may take one.
  g_signal_connect(web_view_, "user-message-received", G_CALLBACK(&GtkApp::on_snapshot_message), &app_);
  g_object_set_data_full(G_OBJECT(web_view_), "tvk-window-label", g_strdup(label_.c_str()), g_free);
  if (std::getenv("TVK_WEB_CONSOLE"))
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(web_view_), TRUE);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options.title.c_str());
  box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  if (contained_ && !related) {
    gtk_box_pack_end(box_, with_load_progress(), TRUE, TRUE, 0);
  } else {
    gtk_box_pack_end(box_, GTK_WIDGET(web_view_), TRUE, TRUE, 0);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));
  set_window_icons(window_, app_.context());

  if (options.inner_size) {
    const auto [width, height] = fit_in_work_area(window_, int(std::lround(options.inner_size->width)),
                                                  int(std::lround(options.inner_size->height)));
    gtk_window_set_default_size(window_, width, height);
  }
  gtk_window_get_default_size(window_, &normal_.width, &normal_.height);
  if (options.min_inner_size) (void)set_min_inner_size(options.min_inner_size);
  if (options.position)
    gtk_window_move(window_, int(std::lround(options.position->x)), int(std::lround(options.position->y)));
  apply_features_ = !options.inner_size && !options.position;
  popup_ = related != nullptr;
  if (options.background) {
    const auto& c = *options.background;
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(web_view_, &rgba);
    paint_behind_web_view(web_view_, rgba);
  }
  gtk_widget_show_all(GTK_WIDGET(box_));
  connect_signals();
  last_scale_ = gtk_widget_get_scale_factor(GTK_WIDGET(window_));

  if (related && related->from_create_signal()) {
    // The engine loads the requested content itself; shown once it is ready.
    show_when_ready_ = options.visible;
  } else {
    const std::string first = related ? related->uri() : options.url;
    if (!first.empty()) {
      expected_load_ = first;
      load_pending_ = true;
      webkit_web_view_load_uri(web_view_, first.c_str());
    }
    if (options.visible) gtk_widget_show(GTK_WIDGET(window_));
  }
  return {};
}

// The web view with a thin bar over its top edge, just under the menu bar,
// that follows a main-frame load until it has finished.
GtkWidget* GtkWindowImpl::with_load_progress() {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(web_view_));
  progress_ = GTK_PROGRESS_BAR(gtk_progress_bar_new());
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(progress_)), "osd");
  gtk_widget_set_halign(GTK_WIDGET(progress_), GTK_ALIGN_FILL);
  gtk_widget_set_valign(GTK_WIDGET(progress_), GTK_ALIGN_START);
  gtk_widget_set_no_show_all(GTK_WIDGET(progress_), TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(progress_));
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), GTK_WIDGET(progress_), TRUE);
  auto follow = +[](WebKitWebView* view, GParamSpec*, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    if (self->progress_) gtk_progress_bar_set_fraction(self->progress_, webkit_web_view_get_estimated_load_progress(view));
  };
  g_signal_connect(web_view_, "notify::estimated-load-progress", G_CALLBACK(follow), this);
  return overlay;
}

void GtkWindowImpl::show_load_progress(bool on) {
  if (!progress_) return;
  gtk_progress_bar_set_fraction(progress_, webkit_web_view_get_estimated_load_progress(web_view_));
  gtk_widget_set_visible(GTK_WIDGET(progress_), on);
}

void GtkWindowImpl::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowImpl::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowImpl::on_window_state), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkWindowImpl::on_scale), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkWindowImpl::on_active), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkWindowImpl::on_key), this);
  g_signal_connect(window_, "map", G_CALLBACK(&GtkWindowImpl::on_map), this);
  // Ahead of the web view's own handling, which takes every button.
  g_signal_connect(web_view_, "button-press-event", G_CALLBACK(&GtkWindowImpl::on_button), this);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(&GtkWindowImpl::on_create), this);
  g_signal_connect(web_view_, "ready-to-show", G_CALLBACK(&GtkWindowImpl::on_ready_to_show), this);
  g_signal_connect(web_view_, "close", G_CALLBACK(&GtkWindowImpl::on_close), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);
  g_signal_connect(web_view_, "notify::uri", G_CALLBACK(&GtkWindowImpl::on_uri_changed), this);
  g_signal_connect(web_view_, "load-failed", G_CALLBACK(&GtkWindowImpl::on_load_failed), this);
  g_signal_connect(web_view_, "load-failed-with-tls-errors", G_CALLBACK(&GtkWindowImpl::on_tls_errors), this);
  auto arm = +[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
    static_cast<GtkWindowImpl*>(p)->gesture_armed_ = true;
    return FALSE;
  };
  g_signal_connect(web_view_, "button-press-event", G_CALLBACK(arm), this);
  g_signal_connect(web_view_, "key-press-event", G_CALLBACK(arm), this);
}

void GtkWindowImpl::deliver(WindowEvent& event) {
  if (app_.builder().on_window_event) app_.builder().on_window_event(app_, *this, event);
}

// --- Signals -------------------------------------------------------------------

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  auto keep = self->shared_from_this();
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  self->deliver(e);
  return e.prevent_close ? TRUE : FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer p) { static_cast<GtkWindowImpl*>(p)->on_destroyed(); }

void GtkWindowImpl::on_destroyed() {
  if (!window_) return;
  auto keep = shared_from_this();
  WindowEvent e;
  e.kind = WindowEvent::Kind::Destroyed;
  deliver(e);
  g_signal_handlers_disconnect_by_data(web_view_, this);
  window_ = nullptr;
  web_view_ = nullptr;
  box_ = nullptr;
  progress_ = nullptr;
  listeners_.clear();
  app_.window_destroyed(label_);
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  auto keep = self->shared_from_this();
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(self->window_, &width, &height);
  gtk_window_get_position(self->window_, &x, &y);
  (void)event;
  if (!self->maximized_ && !self->fullscreen_) self->normal_ = {x, y, width, height, false, false};
  if (self->asked_size_ && *self->asked_size_ == std::pair{width, height}) self->asked_size_.reset();
  const PhysicalSize size{uint32_t(std::max(0, width * scale)), uint32_t(std::max(0, height * scale))};
  if (size != self->last_size_) {
    self->last_size_ = size;
    WindowEvent e;
    e.kind = WindowEvent::Kind::Resized;
    e.size = size;
    self->deliver(e);
  }
  if (self->window_ && (x != self->last_x_ || y != self->last_y_)) {
    self->last_x_ = x;
    self->last_y_ = y;
    WindowEvent e;
    e.kind = WindowEvent::Kind::Moved;
    self->deliver(e);
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  self->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  self->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
#ifdef TVK_DEV_CA_FILE
  // End-to-end runs wait for the state the shell has seen, which lags the
  // window manager's property.
  if (const char* test_script = std::getenv("TVK_TEST_SCRIPT"); test_script && *test_script)
    std::cerr << "[tvk] window " << self->label_ << ": maximized " << self->maximized_ << ", fullscreen "
              << self->fullscreen_ << std::endl;
#endif
  return FALSE;
}

void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (!self->window_) return;
  auto keep = self->shared_from_this();
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
  if (scale == self->last_scale_) return;
  self->last_scale_ = scale;
  int width = 0, height = 0;
  gtk_window_get_size(self->window_, &width, &height);
  WindowEvent e;
  e.kind = WindowEvent::Kind::ScaleFactorChanged;
  e.scale = scale;
  e.size = {uint32_t(std::max(0, width * scale)), uint32_t(std::max(0, height * scale))};
  self->last_size_ = e.size;
  self->deliver(e);
}

void GtkWindowImpl::on_active(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (!self->window_) return;
  auto keep = self->shared_from_this();
  WindowEvent e;
  e.kind = WindowEvent::Kind::Focused;
  e.focused = gtk_window_is_active(self->window_);
  self->deliver(e);
}

void GtkWindowImpl::on_map(GtkWidget*, gpointer p) { static_cast<GtkWindowImpl*>(p)->restored_.reset(); }

bool GtkWindowImpl::go_in_history(bool forward) {
  if (!history_keys_ || !web_view_) return false;
  if (forward)
    webkit_web_view_go_forward(web_view_);
  else
    webkit_web_view_go_back(web_view_);
  return true;
}

// Buttons 8 and 9 are the mouse's back and forward buttons on X11.
gboolean GtkWindowImpl::on_button(GtkWidget*, GdkEventButton* event, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (event->type != GDK_BUTTON_PRESS || (event->button != 8 && event->button != 9)) return FALSE;
  return self->go_in_history(event->button == 9) ? TRUE : FALSE;
}

gboolean GtkWindowImpl::on_key(GtkWidget*, GdkEventKey* event, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  // A preview closes the way a viewer's window does.
  if (self->popup_ && ((mods == 0 && event->keyval == GDK_KEY_Escape) ||
                       (mods == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_w || event->keyval == GDK_KEY_W)))) {
    gtk_window_close(self->window_);
    return TRUE;
  }
  if (mods == GDK_MOD1_MASK && (event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_KP_Left ||
                                event->keyval == GDK_KEY_Right || event->keyval == GDK_KEY_KP_Right)) {
    const bool forward = event->keyval == GDK_KEY_Right || event->keyval == GDK_KEY_KP_Right;
    if (self->go_in_history(forward)) return TRUE;
  }
  if (!self->zoom_hotkeys_ || !self->web_view_) return FALSE;
  if ((mods & GDK_CONTROL_MASK) == 0 || (mods & (GDK_MOD1_MASK | GDK_SUPER_MASK))) return FALSE;
  double zoom = webkit_web_view_get_zoom_level(self->web_view_);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      zoom = std::min(zoom * 1.2, 5.0);
      break;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      zoom = std::max(zoom / 1.2, 0.2);
      break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      zoom = 1.0;
      break;
    default:
      return FALSE;
  }
  webkit_web_view_set_zoom_level(self->web_view_, zoom);
  return TRUE;
}

bool GtkWindowImpl::decide_navigation(const std::string& uri) {
  if (!on_navigation_) return true;
  auto url = parse_url(uri);
  if (!url) return false;
  return on_navigation_(*url);
}

NewWindowResponse GtkWindowImpl::decide_new_window(const std::string& uri, std::unique_ptr<NewWindowRequest> request) {
  if (!on_new_window_) return NewWindowResponse::deny();
  auto url = parse_url(uri.empty() ? "about:blank" : uri);
  if (!url) return NewWindowResponse::deny();
  return on_new_window_(*url, NewWindowFeatures{}, std::move(request));
}

// The engine reports subframe navigations as navigation actions too, without
// saying which frame they target. Navigations that a user or the top page's
// own load starts (link clicks, form posts, history, reloads, loads we asked
// for) are decided before the request; other http(s) navigations (scripted
// ones, redirects, iframe loads) are decided at their response, where the
// engine does say whether it is the main frame's document. In the main
// window the web process decides those before their request instead, and
// link clicks and form posts that load in a frame are told apart by the
// report of where they came from (see gtk_navigation_source.h).
gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  auto keep = self->shared_from_this();
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    std::string full = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const std::string uri = without_fragment(full);
    // The fragment goes with the URL the handler sees (the offline page
    // returns to it); the request may have dropped it.
    if (full.find('#') == std::string::npos && without_fragment(self->deferred_uri_) == uri) full = self->deferred_uri_;
    self->deferred_uri_.clear();
    const bool approved = uri == self->approved_uri_;
    self->approved_uri_.clear();
    if (approved || self->decide_navigation(full)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));

  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A target=_blank link or a window.open with a URL: the window, if any,
    // is built here and loads the URL itself; the engine opens nothing.
    auto request = std::make_unique<GtkNewWindowRequest>(self->web_view_, uri, false);
    (void)self->decide_new_window(uri, std::move(request));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  const std::string scheme = scheme_of(uri);
  const auto kind = webkit_navigation_action_get_navigation_type(action);
  const bool ours = !self->expected_load_.empty() && uri == self->expected_load_;
  if (ours) self->expected_load_.clear();
  const bool user_started = kind != WEBKIT_NAVIGATION_TYPE_OTHER;
  // A report holds for the link click or form post that follows it only.
  std::optional<NavigationSource> source;
  const bool form = kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
  if (form || kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) std::swap(source, self->source_);
  if (source && !starts_navigation(*source, uri, form)) source.reset();
  if (!ours && self->contained()) {
    // A frame's own link or form loads in that frame: it is no navigation of
    // the window, whatever its origin.
    if (source && source->in_frame && (scheme == "about" || scheme == "http" || scheme == "https")) return FALSE;
    // The shell's own pages open only by the shell's own load, from the
    // window's history, or by the main page itself: a frame cannot send the
    // window there.
    if (scheme == scheme_of(self->app_.asset_origin()) && kind != WEBKIT_NAVIGATION_TYPE_BACK_FORWARD &&
        kind != WEBKIT_NAVIGATION_TYPE_RELOAD) {
      const bool by_page = source ? source->from_main && !source->in_frame
                                  : page_may_have_scripted(self->touches_, webkit_navigation_action_is_user_gesture(action));
      if (!by_page) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    if ((scheme == "http" || scheme == "https") && !self->in_contained_origin(uri)) {
      if (auto leaving = self->decide_leaving(action, uri, source)) {
        if (*leaving) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
  }
  if (!ours && !user_started) {
    // data: and blob: documents of the main frame meet their response
    // decision; in frames they follow the engine's rules. An about: page has
    // no response to decide: a scripted one (the top page's, or a frame's
    // top.location) is decided here, except a frame's srcdoc document.
    if (scheme == "data" || scheme == "blob" || scheme == "javascript") return FALSE;
    if (scheme == "about" && without_fragment(uri) == "about:srcdoc") return FALSE;
    if (scheme == "http" || scheme == "https") {
      self->deferred_uri_ = uri;
      return FALSE;  // decided at the response
    }
  }
  const bool in_view = scheme == "http" || scheme == "https" || scheme == "about" ||
                       scheme == scheme_of(self->app_.asset_origin());
  if (!ours && !in_view) {
    // Any other scheme leaves the web view for another application. That
    // takes a real click or key press, spent by the first hand-off: a page
    // or a frame cannot launch applications on its own, nor many at once.
    if (!self->spend_gesture(action)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (self->decide_navigation(uri)) {
    self->approved_uri_ = without_fragment(uri);
    return FALSE;
  }
  if (ours) self->load_pending_ = false;  // the engine drops it: the shown page stays
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

bool GtkWindowImpl::in_contained_origin(const std::string& uri) const {
  auto url = parse_url(uri);
  return url && url->username.empty() && url->password.empty() && url->origin() == contained_origin_;
}

// A real press on the web view, spent by the first navigation that could
// hand a URL over.
bool GtkWindowImpl::spend_gesture(WebKitNavigationAction* action) {
  const bool gesture = gesture_armed_ && webkit_navigation_action_is_user_gesture(action);
  gesture_armed_ = false;
  return gesture;
}

// An http(s) navigation of the main window out of its origin. Answers
// whether to let the engine go on (true), to refuse (false), or nothing for
// the usual decision.
std::optional<bool> GtkWindowImpl::decide_leaving(WebKitNavigationAction* action, const std::string& uri,
                                                  const std::optional<NavigationSource>& source) {
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_OTHER:
      // Scripted, redirected or a frame's own load: the web process refuses
      // it before the request if it is the main frame's document.
      leave_gesture_uri_.clear();
      if (webkit_navigation_action_is_user_gesture(action) && spend_gesture(action))
        leave_gesture_uri_ = without_fragment(uri);
      return true;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      // The main frame only ever holds pages of its origin: this is a
      // frame's history or reload (the web process still guards the main
      // frame's requests).
      return true;
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
      // The main frame's: leaving the window is the navigation policy's to
      // decide, when the main page itself asked or on a real press; a
      // frame's click or form (or one not reported) opens nothing without.
      if ((source && source->from_main) || spend_gesture(action)) return std::nullopt;
      return false;
    default:
      return std::nullopt;
  }
}

void GtkWindowImpl::on_navigation_source(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
  static_cast<GtkWindowImpl*>(p)->source_ = read_navigation_source(webkit_javascript_result_get_js_value(result));
}

void GtkWindowImpl::on_touch(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
  record_touch(static_cast<GtkWindowImpl*>(p)->touches_, webkit_javascript_result_get_js_value(result));
}

// The web process refused a main-frame request outside the window's origin
// before sending it. The navigation policy decides the URL (it may open it
// in the browser), once, when a page of the window's origin asked for it
// (the request's Referer) or a real press did; a frame's script alone opens
// nothing.
gboolean GtkWindowImpl::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (g_strcmp0(webkit_user_message_get_name(message), "tvk-leave") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return TRUE;
  auto keep = self->shared_from_this();
  const gchar* uri_text = nullptr;
  const gchar* referer = nullptr;
  g_variant_get(params, "(&s&s)", &uri_text, &referer);
  const std::string uri = uri_text;
  self->refused_uri_ = without_fragment(uri);
  self->approved_uri_.clear();
  const bool by_site = *referer && self->in_contained_origin(referer);
  const bool by_press = !self->leave_gesture_uri_.empty() && self->leave_gesture_uri_ == without_fragment(uri);
  self->leave_gesture_uri_.clear();
  if (by_site || by_press) (void)self->decide_navigation(uri);
  return TRUE;
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  auto keep = self->shared_from_this();
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto request = std::make_unique<GtkNewWindowRequest>(self->web_view_, uri, true);
  auto answer = self->decide_new_window(uri, std::move(request));
  auto* window = dynamic_cast<GtkWindowImpl*>(answer.window.get());
  if (!window || !window->alive()) return nullptr;
  return GTK_WIDGET(window->web_view());
}

void GtkWindowImpl::on_ready_to_show(WebKitWebView*, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (!self->window_) return;
  // A preview takes its image's size once that has loaded, and shows then.
  // The engine's geometry is no help there: without features in window.open
  // it is the opener's size, placed by the window manager.
  if (self->popup_ && self->apply_features_) {
    self->fit_pending_ = self->show_when_ready_;
    return;
  }
  if (self->apply_features_) {
    // window.open's features, known only now.
    GdkRectangle g{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(self->web_view_), &g);
    if (g.width > 0 && g.height > 0) gtk_window_resize(self->window_, g.width, g.height);
    if (g.x != 0 || g.y != 0) gtk_window_move(self->window_, g.x, g.y);
  }
  if (self->show_when_ready_) gtk_widget_show(GTK_WIDGET(self->window_));
}

namespace {

// The first image's natural size, waiting a moment for one that an opener
// writes into a blank preview; null when there is none.
constexpr const char* kImageSizeScript = R"(
const until = Date.now() + 1500;
for (;;) {
  const img = document.images[0];
  if (img && img.complete && img.naturalWidth > 0) return [img.naturalWidth, img.naturalHeight];
  if (Date.now() > until) return null;
  await new Promise((r) => setTimeout(r, 50));
})";

constexpr int kPreviewFallbackWidth = 640, kPreviewFallbackHeight = 480, kPreviewMinSide = 120;

}  // namespace

void GtkWindowImpl::fit_to_image() {
  fit_pending_ = false;
  auto done = +[](GObject* source, GAsyncResult* result, gpointer p) {
    auto* holder = static_cast<std::shared_ptr<GtkWindowImpl>*>(p);
    std::shared_ptr<GtkWindowImpl> self = std::move(*holder);
    delete holder;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    int width = 0, height = 0;
    if (value && jsc_value_is_array(value)) {
      JSCValue* w = jsc_value_object_get_property_at_index(value, 0);
      JSCValue* h = jsc_value_object_get_property_at_index(value, 1);
      width = jsc_value_is_number(w) ? jsc_value_to_int32(w) : 0;
      height = jsc_value_is_number(h) ? jsc_value_to_int32(h) : 0;
      g_object_unref(w);
      g_object_unref(h);
    }
    if (value) g_object_unref(value);
    if (self->alive()) self->show_sized(width, height);
  };
  webkit_web_view_call_async_javascript_function(web_view_, kImageSizeScript, -1, nullptr, "tvk-preview-size",
                                                 nullptr, nullptr, done, new auto(shared_from_this()));
}

// Within the screen (the image scaled down, its shape kept), centred on the
// main window.
void GtkWindowImpl::show_sized(int image_width, int image_height) {
  auto main = std::dynamic_pointer_cast<GtkWindowImpl>(app_.get_window("main"));
  GtkWindow* anchor = main && main->alive() ? main->gtk_window() : nullptr;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* anchor_gdk = anchor ? gtk_widget_get_window(GTK_WIDGET(anchor)) : nullptr;
  GdkMonitor* monitor = anchor_gdk ? gdk_display_get_monitor_at_window(display, anchor_gdk)
                                   : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 1280, 800};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);

  double width = image_width > 0 && image_height > 0 ? image_width : kPreviewFallbackWidth;
  double height = image_width > 0 && image_height > 0 ? image_height : kPreviewFallbackHeight;
  const double fit = std::min({1.0, area.width * 0.9 / width, area.height * 0.9 / height});
  const int w = std::max(kPreviewMinSide, int(std::lround(width * fit)));
  const int h = std::max(kPreviewMinSide, int(std::lround(height * fit)));

  int cx = area.x + area.width / 2, cy = area.y + area.height / 2;
  if (anchor && gtk_widget_get_visible(GTK_WIDGET(anchor))) {
    int ax = 0, ay = 0, aw = 0, ah = 0;
    gtk_window_get_position(anchor, &ax, &ay);
    gtk_window_get_size(anchor, &aw, &ah);
    cx = ax + aw / 2;
    cy = ay + ah / 2;
  }
  const int x = std::clamp(cx - w / 2, area.x, std::max(area.x, area.x + area.width - w));
  const int y = std::clamp(cy - h / 2, area.y, std::max(area.y, area.y + area.height - h));
  gtk_window_resize(window_, w, h);
  gtk_window_move(window_, x, y);
  gtk_widget_show(GTK_WIDGET(window_));
}

void GtkWindowImpl::on_close(WebKitWebView*, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (self->window_) gtk_window_close(self->window_);
}

void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (event == WEBKIT_LOAD_FINISHED && self->fit_pending_) self->fit_to_image();
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) self->show_load_progress(event == WEBKIT_LOAD_STARTED);
  if (event == WEBKIT_LOAD_STARTED) self->load_pending_ = true;
  if (event != WEBKIT_LOAD_COMMITTED) return;
  self->load_pending_ = false;
  const char* uri = webkit_web_view_get_uri(view);
  self->shown_uri_ = uri ? uri : "";
  // A new document: the old one's subscriptions and frames are gone with it.
  self->listeners_.clear();
  self->touches_ = {};
}

// Outside a load the view's URL moves only with the shown document (history
// entries and fragments of its own, or back after a load that failed).
void GtkWindowImpl::on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (self->load_pending_) return;
  const char* uri = webkit_web_view_get_uri(view);
  self->shown_uri_ = uri ? uri : "";
}

// A scripted http(s) navigation waits for its response to be decided; one
// that fails before any response (the host cannot be reached) is decided
// here instead, so the handler still learns that the page tried to go there.
gboolean GtkWindowImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  auto keep = self->shared_from_this();
  // The engine's own error page is no page of the window's: a contained
  // window keeps what it showed (or its empty view) and leaves the
  // rest to its navigation policy and the reachability probe.
  const gboolean hide_error_page = self->contained() ? TRUE : FALSE;
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return hide_error_page;  // it had a response
  // A cancelled load has given way to another one, still pending.
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) self->load_pending_ = false;
  // A request the web process refused before sending it (see on_user_message):
  // the page stays.
  if (uri && self->contained() && g_str_has_prefix(uri, "tvk-refused:")) return TRUE;
  if (!uri || !error || error->domain == WEBKIT_POLICY_ERROR ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return hide_error_page;
  const std::string failed = uri;
  const bool decided = without_fragment(failed) == self->approved_uri_ || without_fragment(failed) == self->refused_uri_;
  self->approved_uri_.clear();
  self->refused_uri_.clear();
  const std::string scheme = scheme_of(failed);
  if (!decided && (scheme == "http" || scheme == "https")) (void)self->decide_navigation(failed);
  if (self->contained() && (scheme == "http" || scheme == "https")) self->report_load_failure(failed, error);
  return hide_error_page;
}

namespace {

// Failures of reaching the server: a refused connection, a name that does
// not resolve, a time-out, a broken TLS handshake. An HTTP answer, a refused
// scheme or a cancelled load is none of these.
bool is_network_failure(const GError* error) {
  if (error->domain == WEBKIT_NETWORK_ERROR)
    return error->code == WEBKIT_NETWORK_ERROR_FAILED || error->code == WEBKIT_NETWORK_ERROR_TRANSPORT;
  return error->domain == G_IO_ERROR || error->domain == G_RESOLVER_ERROR || error->domain == G_TLS_ERROR ||
         g_str_has_prefix(g_quark_to_string(error->domain), "soup");
}

}  // namespace

// Told from the main loop, once the engine has finished with the failed load.
void GtkWindowImpl::report_load_failure(const std::string& uri, const GError* error) {
  const bool certificate = !tls_failed_uri_.empty() && tls_failed_uri_ == without_fragment(uri);
  tls_failed_uri_.clear();
  if (!certificate && !is_network_failure(error)) return;
  (void)app_.post([self = shared_from_this(), uri, certificate] {
    if (!self->alive()) return;
    WindowEvent e;
    e.kind = WindowEvent::Kind::LoadFailed;
    e.url = uri;
    e.failure = certificate ? LoadFailure::Certificate : LoadFailure::Network;
    self->deliver(e);
  });
}

// The engine goes on to load-failed; this only notes why.
gboolean GtkWindowImpl::on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (uri) self->tls_failed_uri_ = without_fragment(uri);
  return FALSE;
}

// --- Operations from any thread -------------------------------------------------

template <class F>
Result<void> GtkWindowImpl::act(F f) {
  if (app_.is_main_thread()) {
    if (!alive()) return closed();
    return f();
  }
  return app_.post([self = shared_from_this(), f = std::move(f)]() mutable {
    if (self->alive()) (void)f();
  });
}

template <class T, class F>
Result<T> GtkWindowImpl::query(F f) {
  return app_.on_main<T>([self = shared_from_this(), f = std::move(f)]() mutable -> Result<T> {
    if (!self->alive()) return closed();
    return f();
  });
}

Result<void> GtkWindowImpl::show() {
  return act([this]() -> Result<void> {
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  });
}

Result<void> GtkWindowImpl::hide() {
  return act([this]() -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}

Result<void> GtkWindowImpl::minimize() {
  return act([this]() -> Result<void> {
    gtk_window_iconify(window_);
    return {};
  });
}

Result<void> GtkWindowImpl::unminimize() {
  return act([this]() -> Result<void> {
    gtk_window_deiconify(window_);
    return {};
  });
}

Result<void> GtkWindowImpl::set_focus() {
  return act([this]() -> Result<void> {
    // With the user's token the desktop lets the window come forward (on
    // Wayland it asks the compositor to activate it; on X11 it carries the
    // time of the user's action).
    if (const std::string token = app_.take_activation_token(); !token.empty())
      gtk_window_set_startup_id(window_, token.c_str());
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    return {};
  });
}

Result<bool> GtkWindowImpl::is_visible() {
  return query<bool>([this]() -> Result<bool> { return bool(gtk_widget_get_visible(GTK_WIDGET(window_))); });
}

Result<bool> GtkWindowImpl::is_focused() {
  return query<bool>([this]() -> Result<bool> {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return false;
    if (auto x = x11_has_focus(window_)) return *x;
    return bool(gtk_window_is_active(window_));
  });
}

Result<PhysicalSize> GtkWindowImpl::inner_size() {
  return query<PhysicalSize>([this]() -> Result<PhysicalSize> {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalSize{uint32_t(std::max(0, w * scale)), uint32_t(std::max(0, h * scale))};
  });
}

Result<LogicalSize> GtkWindowImpl::logical_inner_size() {
  return query<LogicalSize>([this]() -> Result<LogicalSize> {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return LogicalSize{double(w), double(h)};
  });
}

Result<double> GtkWindowImpl::scale_factor() {
  return query<double>([this]() -> Result<double> { return double(gtk_widget_get_scale_factor(GTK_WIDGET(window_))); });
}

Result<void> GtkWindowImpl::set_inner_size(LogicalSize size) {
  if (!(size.width >= 1 && size.height >= 1)) return make_error("a window size must be at least 1 x 1");
  return act([this, size]() -> Result<void> {
    asked_size_ = std::pair{int(std::lround(size.width)), int(std::lround(size.height))};
    gtk_window_resize(window_, asked_size_->first, asked_size_->second);
    // The normal size from now on, until the window manager reports what it
    // gave: a save before that (the program ending) records the size asked.
    if (!maximized_ && !fullscreen_) {
      normal_.width = asked_size_->first;
      normal_.height = asked_size_->second;
    }
    return {};
  });
}

Result<WindowPlacement> GtkWindowImpl::placement() {
  return query<WindowPlacement>([this]() -> Result<WindowPlacement> {
    return WindowPlacement{maximized_, fullscreen_, LogicalSize{double(normal_.width), double(normal_.height)}};
  });
}

namespace {

// GTK sends a size asked for at its next layout, but a state change at
// once: a window manager would otherwise maximize the old size and then be
// asked for the new one. The size goes out first, so that it is also the
// one to come back to when the state is left.
void send_asked_size(GtkWindow* window, std::optional<std::pair<int, int>>& asked) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (asked && gdk) gdk_window_resize(gdk, asked->first, asked->second);
  asked.reset();
}

}  // namespace

Result<void> GtkWindowImpl::set_maximized(bool on) {
  return act([this, on]() -> Result<void> {
    if (on) {
      send_asked_size(window_, asked_size_);
      gtk_window_maximize(window_);
    } else {
      gtk_window_unmaximize(window_);
    }
    return {};
  });
}

Result<void> GtkWindowImpl::set_fullscreen(bool on) {
  return act([this, on]() -> Result<void> {
    if (on) {
      send_asked_size(window_, asked_size_);
      gtk_window_fullscreen(window_);
    } else {
      gtk_window_unfullscreen(window_);
    }
    return {};
  });
}

void GtkWindowImpl::note_restored(const WindowGeometry& read, uint32_t flags) {
  if (gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  restored_ = read;
  if ((flags & kStateSize) && read.width >= 1 && read.height >= 1) {
    normal_.width = int(std::lround(read.width));
    normal_.height = int(std::lround(read.height));
  }
  if (flags & kStatePosition) {
    normal_.x = int(std::lround(read.x));
    normal_.y = int(std::lround(read.y));
  }
  // Until the window manager says otherwise, the sizes it reports belong to
  // the state asked for, not to the normal geometry.
  if (flags & kStateMaximized) maximized_ = read.maximized;
  if (flags & kStateFullscreen) fullscreen_ = read.fullscreen;
}

Result<void> GtkWindowImpl::set_min_inner_size(std::optional<LogicalSize> size) {
  return act([this, size]() -> Result<void> {
    GdkGeometry hints{};
    if (size) {
      hints.min_width = int(std::lround(size->width));
      hints.min_height = int(std::lround(size->height));
      gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    } else {
      gtk_window_set_geometry_hints(window_, nullptr, &hints, GdkWindowHints(0));
    }
    return {};
  });
}

Result<void> GtkWindowImpl::set_always_on_top(bool on) {
  return act([this, on]() -> Result<void> {
    gtk_window_set_keep_above(window_, on);
    return {};
  });
}

// Docks on Linux read the launcher count from the LauncherEntry D-Bus signal.
Result<void> GtkWindowImpl::set_badge_count(std::optional<int64_t> count) {
  return act([this, count]() -> Result<void> {
    GError* error = nullptr;
    // Kept: the shared connection goes with its last holder, and a new one
    // is a full handshake with the bus on every update.
    if (!session_bus_) session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus = session_bus_;
    if (!bus) {
      std::string message = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      return make_error(message);
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    const std::string app_uri = "application://" + app_.identifier() + ".desktop";
    const gboolean ok = g_dbus_connection_emit_signal(bus, nullptr, "/com/talvenkoquiz/desktop/launcher",
                                                      "com.canonical.Unity.LauncherEntry", "Update",
                                                      g_variant_new("(sa{sv})", app_uri.c_str(), &props), &error);
    if (!ok) {
      std::string message = error->message;
      g_error_free(error);
      return make_error(message);
    }
    return {};
  });
}

// On the window and on the web view's own surface, which otherwise shows the
// page's pointer; the page sets its own again when it changes it.
Result<void> GtkWindowImpl::set_busy(bool busy) {
  return act([this, busy]() -> Result<void> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkCursor* cursor = busy ? gdk_cursor_new_from_name(display, "progress") : nullptr;
    for (GtkWidget* w : {GTK_WIDGET(window_), GTK_WIDGET(web_view_)})
      if (GdkWindow* gdk = gtk_widget_get_window(w)) gdk_window_set_cursor(gdk, cursor);
    if (cursor) g_object_unref(cursor);
    return {};
  });
}

Result<std::string> GtkWindowImpl::url() {
  return query<std::string>([this]() -> Result<std::string> {
    if (shown_uri_.empty()) return make_error("the web view shows no page");
    return shown_uri_;
  });
}

Result<void> GtkWindowImpl::navigate(const std::string& url) {
  return act([this, url]() -> Result<void> {
    expected_load_ = url;
    load_pending_ = true;
    webkit_web_view_load_uri(web_view_, url.c_str());
    return {};
  });
}

Result<void> GtkWindowImpl::eval(const std::string& script) {
  return act([this, script]() -> Result<void> {
    webkit_web_view_evaluate_javascript(web_view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  });
}

// The web view fills the window below the menu bar by layout; there is
// nothing to size by hand.
Result<void> GtkWindowImpl::set_webview_size(PhysicalSize size) {
  (void)size;
  return query<bool>([]() -> Result<bool> { return true; }).ok() ? Result<void>() : Result<void>(closed());
}

Result<void> GtkWindowImpl::emit(const std::string& event, const std::string& payload_json) {
  return act([this, event, payload_json]() -> Result<void> { return emit_now(event, payload_json); });
}

Result<void> GtkWindowImpl::emit_now(const std::string& event, const std::string& payload_json) {
  auto it = listeners_.find(event);
  if (it == listeners_.end() || it->second.empty()) return {};
  const std::string script = delivery_script(event, it->second, payload_json);
  webkit_web_view_evaluate_javascript(web_view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

void GtkWindowImpl::remove_listener(const std::string& event, uint64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

}  // namespace tvk::platform::gtk
