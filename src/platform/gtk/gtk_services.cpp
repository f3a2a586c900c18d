// Platform services of the GTK backend.
#include "platform/gtk/gtk_services.h"

#include <fcntl.h>
#include <keybinder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/deep_links.h"
#include "platform/gtk/display_kind.h"
#include "platform/json.h"
#include "platform/window_state_file.h"
#include "platform/xdg_folders.h"

namespace tvk::platform::gtk {

namespace {

// Takes the first scheme under desktop.schemes in the "deep-link" plugin entry, e.g.
// {"desktop":{"schemes":["myapp","x"]}} gives "myapp". An entry whose JSON does not parse stops
// the search. Every other case falls back to the app identifier.
std::string deep_link_scheme(const AppContext& context) {
  for (const auto& [name, config] : context.config.plugin_config) {
    if (name != "deep-link") continue;
    auto json = parse_json(config);
    if (!json) break;
    const Json* desktop = json->find("desktop");
    const Json* schemes = desktop ? desktop->find("schemes") : nullptr;
    if (schemes && schemes->is_array() && !schemes->as_array().empty() && schemes->as_array()[0].is_string())
      return schemes->as_array()[0].as_string();
  }
  return context.config.identifier;
}

}  // namespace

// tray is given menus and window_state is given folders. Members are initialised in the class's
// declaration order, so menus and folders must be declared before the members that use them.
Services::Services(GtkApp& app, const Builder& builder, const AppContext& context)
    : folders(context.config.identifier),
      window_state(app, folders, builder.window_state),
      shortcuts(app),
      deep_links(builder.args, deep_link_scheme(context)),
      notifications(app, context.config.product_name),
      dialogs(app),
      autostart(builder.autostart, context.config.product_name),
      menus(app),
      tray(app, menus, context.config.identifier, context.config.product_name),
      file_manager(app),
      auth_sessions(app) {}

// --- Folders, opener, default browser ----------------------------------------

Result<std::filesystem::path> GtkFolders::config_dir() { return xdg_config_dir(identifier_); }
// Both folders are the XDG ones for the app identifier; an error from the XDG lookup is passed on
// unchanged.
Result<std::filesystem::path> GtkFolders::data_dir() { return xdg_data_dir(identifier_); }

Result<void> GtkOpener::open_url(const std::string& url) {
  GError* error = nullptr;
  // On failure GIO may leave `error` null, so a fixed message stands in for its text.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string message = error ? error->message : "no handler";
  if (error) g_error_free(error);
  return make_error(message);
}

// Returns the desktop-file id of the default https handler. A missing handler and a handler
// without an id are both errors, so the result is never an empty string.
Result<std::string> GtkDefaultBrowser::https_handler_id() {
  GAppInfo* info = g_app_info_get_default_for_uri_scheme("https");
  if (!info) return make_error("no default handler for https");
  const char* id = g_app_info_get_id(info);
  std::string out = id ? id : "";
  g_object_unref(info);
  if (out.empty()) return make_error("the default https handler has no identifier");
  return out;
}

// --- Window-state store --------------------------------------------------------

Result<std::filesystem::path> GtkWindowStateStore::file() {
  // The state file is the configured file name inside the config folder; a config folder that
  // cannot be resolved makes every load and save fail with that error.
  auto dir = folders_.config_dir();
  if (!dir) return dir.error();
  return *dir / config_.file_name;
}

namespace {

// Size and position come from normal_geometry rather than the current allocation. Fullscreen is
// read from the GdkWindow, which exists only once the window is realised; an unrealised window
// counts as not fullscreen.
LiveWindowState live_state(GtkWindowImpl& w) {
  LiveWindowState s{w.label(), {}, w.restored()};
  const auto normal = w.normal_geometry();
  s.now.width = normal.width;
  s.now.height = normal.height;
  s.now.x = normal.x;
  s.now.y = normal.y;
  GtkWindow* gw = w.gtk_window();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw));
  s.now.maximized = gtk_window_is_maximized(gw);
  s.now.visible = gtk_widget_get_visible(GTK_WIDGET(gw));
  s.now.decorated = gtk_window_get_decorated(gw);
  s.now.fullscreen = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  return s;
}

}  // namespace

// On Wayland the compositor places windows and GDK's window position is only
// the offset of the drawn frame (its shadow): it is neither saved nor applied,
// and the file keeps the last position an X11 run saved.
uint32_t GtkWindowStateStore::usable_flags(uint32_t flags) {
  // On X11 the flags pass through unchanged; on any other display the position bit is cleared, so
  // position is neither saved nor applied.
  return on_x11_display() ? flags : flags & ~kStatePosition;
}

Result<void> GtkWindowStateStore::save(uint32_t flags) {
  // Runs on the main thread, because it reads the GTK windows. It merges the file's current
  // contents with the states of the windows still alive, using the filtered flags.
  return app_.on_main<bool>([this, flags]() -> Result<bool> {
           auto path = file();
           if (!path) return path.error();
           std::vector<LiveWindowState> live;
           for (auto& w : app_.windows())
             if (w->alive()) live.push_back(live_state(*w));
           const WindowStates states = merge_window_states(read_window_states(*path), live, usable_flags(flags), config_);
           std::error_code ec;
           std::filesystem::create_directories(path->parent_path(), ec);
           auto written = write_window_states(*path, states);
           if (!written) return written.error();
           return true;
         })
                 .ok()
             ? Result<void>()
             : Result<void>(make_error("the window state could not be saved"));
}

Result<void> GtkWindowStateStore::restore(Window& window, uint32_t flags) {
  // Rejects windows of other backends before anything is posted to the main thread.
  auto* w = dynamic_cast<GtkWindowImpl*>(&window);
  if (!w) return make_error("not a window of this backend");
  // The shared reference keeps the window object alive until the main-thread work has run; a
  // window closed in the meantime is reported as an error by restore_now.
  auto keep = w->shared_from_this();
  auto r = app_.on_main<bool>([this, keep, flags]() -> Result<bool> {
    auto done = restore_now(*keep, flags);
    if (!done) return done.error();
    return true;
  });
  if (!r) return r.error();
  return {};
}

void GtkWindowStateStore::restore_at_creation(GtkWindowImpl& window) {
  // Windows listed in skip_initial_restore keep their creation geometry; for all others, failures
  // are ignored, since creation has no caller to report them to.
  for (const auto& label : config_.skip_initial_restore)
    if (label == window.label()) return;
  (void)restore_now(window, config_.flags);
}

Result<void> GtkWindowStateStore::restore_now(GtkWindowImpl& window, uint32_t flags) {
  if (!window.alive()) return make_error("the window has been closed");
  auto path = file();
  if (!path) return path.error();
  const WindowStates states = read_window_states(*path);
  auto it = states.find(window.label());
  // A label with no saved entry is a success that applies nothing.
  if (it == states.end()) return {};
  const WindowGeometry& g = it->second;
  GtkWindow* gw = window.gtk_window();
  flags = usable_flags(flags);
  // `applied` starts as every usable flag except position; position is added only when the saved
  // point really lies on a monitor.
  uint32_t applied = flags & ~kStatePosition;
  // Size needs both saved dimensions to be at least 1 and is rounded, e.g. 800.6 x 599.4 becomes
  // 801 x 599.
  if ((flags & kStateSize) && g.width >= 1 && g.height >= 1)
    gtk_window_resize(gw, int(std::lround(g.width)), int(std::lround(g.height)));
  if (flags & kStatePosition) {
    // Only onto a screen that is there now.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gw));
    const int x = int(std::lround(g.x)), y = int(std::lround(g.y));
    // GDK returns the nearest monitor even for a point outside every monitor, so the loop checks
    // that the point really lies inside one. With a single 1920-pixel-wide monitor at x 0, a saved
    // x of 2500 fails that check and the window is not moved.
    if (display && gdk_display_get_monitor_at_point(display, x, y)) {
      bool inside = false;
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n && !inside; ++i) {
        GdkRectangle r{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
        inside = x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
      }
      if (inside) {
        gtk_window_move(gw, x, y);
        applied |= kStatePosition;
      }
    }
  }
  // Recorded before maximising, so the noted geometry is the saved unmaximised one together with
  // the flags actually applied.
  window.note_restored(g, applied);
  if (flags & kStateMaximized) {
    if (g.maximized)
      gtk_window_maximize(gw);
    else
      gtk_window_unmaximize(gw);
  }
  if (flags & kStateDecorations) gtk_window_set_decorated(gw, g.decorated);
  // Fullscreen and visibility are only switched on from saved state; a saved false leaves the
  // window as it already is.
  if ((flags & kStateFullscreen) && g.fullscreen) gtk_window_fullscreen(gw);
  if ((flags & kStateVisible) && g.visible) gtk_widget_show(GTK_WIDGET(gw));
  return {};
}

// --- Global shortcut -------------------------------------------------------------

GtkGlobalShortcuts::~GtkGlobalShortcuts() = default;

// The keybinder callback. `data` is the Binding owned by bindings_. Only a press is reported; no
// release event reaches on_shortcut.
void GtkGlobalShortcuts::on_key(const char*, void* data) {
  auto* binding = static_cast<Binding*>(data);
  auto& app = binding->owner->app_;
  if (app.builder().on_shortcut) app.builder().on_shortcut(app, binding->shortcut, ShortcutEvent{ShortcutEvent::State::Pressed});
}

Result<void> GtkGlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  auto r = app_.on_main<bool>([this, shortcut]() -> Result<bool> {
    // A key grab on Xwayland sees only keys sent to the program's own
    // windows: there, as on Wayland itself, only the desktop can bind it.
    if (!on_x11_display() || on_xwayland()) return bind_through_portal(shortcut);
    // keybinder is set up once per object, on the first X11 registration.
    if (!initialised_) {
      keybinder_init();
      // Without this, chords with Shift never match the grabbed key.
      keybinder_set_use_cooked_accelerators(FALSE);
      initialised_ = true;
    }
    if (!keybinder_supported()) return make_error("global shortcuts need an X11 display");
    // The same shortcut twice is rejected before any grab is attempted.
    for (const auto& b : bindings_)
      if (b->shortcut == shortcut) return make_error(shortcut_text(shortcut) + " is already registered");
    // Heap allocation keeps the Binding's address fixed while bindings_ grows, because keybinder
    // holds that address as callback data.
    auto binding = std::make_unique<Binding>(Binding{this, shortcut, shortcut_accelerator(shortcut)});
    if (!keybinder_bind(binding->accelerator.c_str(), &GtkGlobalShortcuts::on_key, binding.get()))
      return make_error("the key " + shortcut_text(shortcut) + " could not be grabbed (taken by another program?)");
    bindings_.push_back(std::move(binding));
    return true;
  });
  if (!r) return r.error();
  return {};
}

Result<bool> GtkGlobalShortcuts::bind_through_portal(const Shortcut& shortcut) {
  // Each portal press runs on_shortcut under the press's activation token, which may be empty.
  auto bound = portal_.bind(shortcut, "画面を出す・隠す", [this, shortcut](const std::string& token) {
    app_.with_activation_token(token, [&] {
      if (app_.builder().on_shortcut) app_.builder().on_shortcut(app_, shortcut, ShortcutEvent{ShortcutEvent::State::Pressed});
    });
  });
  if (!bound) return bound.error();
  return true;
}

Result<void> GtkGlobalShortcuts::unregister_all() {
  auto r = app_.on_main<bool>([this]() -> Result<bool> {
    // Closing the portal first lets a later register_shortcut bind through it again; each X11 grab
    // is released by its accelerator before the list is cleared.
    portal_.close();
    for (const auto& b : bindings_) keybinder_unbind(b->accelerator.c_str(), &GtkGlobalShortcuts::on_key);
    bindings_.clear();
    return true;
  });
  if (!r) return r.error();
  return {};
}

// --- Deep links ------------------------------------------------------------------

Result<std::vector<std::string>> GtkDeepLinks::launch_urls() {
  // Only the launch arguments that are URLs of this app's scheme are returned.
  return deep_link_urls(launch_args_, scheme_);
}

void GtkDeepLinks::on_open_urls(std::function<void(const std::string& payload_json)> handler) {
  // Guarded because deliver copies the list under the same lock, possibly from another thread.
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void GtkDeepLinks::deliver(const std::vector<std::string>& args) {
  auto urls = deep_link_urls(args, scheme_);
  // Arguments with no URL of the scheme produce no call at all.
  if (urls.empty()) return;
  const std::string payload = deep_link_payload(urls);
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(mutex_);
    // The handlers are called on a copy made outside the lock, so a handler may register another
    // handler without deadlocking; one registered during delivery first sees the next delivery.
    handlers = handlers_;
  }
  for (auto& h : handlers) h(payload);
}

// --- Notifications ---------------------------------------------------------------

// Sent over D-Bus without waiting: the main thread never blocks on the
// daemon. The body is escaped for a daemon that reads markup; the daemon's
// capabilities are asked once, and again after it changes hands. A daemon
// that lists "actions" gets a default action, which is what a click on the
// notification invokes.

namespace {

// In the desktop notification spec, the action key "default" is what a click on the notification
// body invokes.
constexpr const char* kDefaultAction = "default";
// The label that daemons showing actions as buttons display for the default action.
constexpr const char* kDefaultActionLabel = "窓を出す";

}  // namespace

// The bus, the name watch and the signal subscription are all created by the first show, so each
// may still be zero or null here.
GtkNotifications::~GtkNotifications() {
  if (signals_) g_dbus_connection_signal_unsubscribe(bus_, signals_);
  if (watch_) g_bus_unwatch_name(watch_);
  if (bus_) g_object_unref(bus_);
}

Result<void> GtkNotifications::show(const std::string& title, const std::string& body,
                                    std::function<void()> on_click) {
  // Everything runs on the main thread; show returns as soon as the work is posted. If the session
  // bus cannot be reached, the notification is dropped without telling the caller, and the next
  // show tries to connect again.
  auto posted = app_.dispatch([this, title, body, on_click = std::move(on_click)]() mutable {
    if (!bus_) {
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (!bus_) return;
      // A daemon that appears may differ from the one asked before, so its capabilities are asked
      // afresh.
      auto appeared = +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        static_cast<GtkNotifications*>(p)->forget_capabilities();
      };
      auto vanished = +[](GDBusConnection*, const gchar*, gpointer p) {
        auto* self = static_cast<GtkNotifications*>(p);
        self->forget_capabilities();
        self->clicks_.clear();  // the ids were the old daemon's
      };
      watch_ = g_bus_watch_name_on_connection(bus_, kService, G_BUS_NAME_WATCHER_FLAGS_NONE, appeared, vanished,
                                              this, nullptr);
      // One subscription receives all of the daemon's signals; on_daemon_signal tells them apart
      // by name.
      signals_ = g_dbus_connection_signal_subscribe(bus_, kService, kService, nullptr, kPath, nullptr,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, &GtkNotifications::on_daemon_signal,
                                                    this, nullptr);
    }
    // Queued first in every state. Known sends at once; Asking leaves the queue to the pending
    // answer; any other state sends one GetCapabilities. Three shows before the answer therefore
    // make one question, and all three go out in on_capabilities.
    waiting_.push_back({title, body, std::move(on_click)});
    if (capabilities_ == Capabilities::Known) return send_waiting();
    if (capabilities_ == Capabilities::Asking) return;
    capabilities_ = Capabilities::Asking;
    g_dbus_connection_call(bus_, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &GtkNotifications::on_capabilities, this);
  });
  if (!posted) return posted.error();
  return {};
}

void GtkNotifications::on_capabilities(GObject* bus, GAsyncResult* result, gpointer p) {
  auto* self = static_cast<GtkNotifications*>(p);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  // A failed call leaves both features off but still marks the capabilities as known, so queued
  // notifications go out as plain text that cannot be clicked.
  self->markup_ = false;
  self->actions_ = false;
  if (reply) {
    GVariantIter* caps = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(reply, "(as)", &caps);
    while (g_variant_iter_next(caps, "&s", &cap)) {
      if (g_strcmp0(cap, "body-markup") == 0) self->markup_ = true;
      if (g_strcmp0(cap, "actions") == 0) self->actions_ = true;
    }
    g_variant_iter_free(caps);
    g_variant_unref(reply);
  }
  self->capabilities_ = Capabilities::Known;
  self->send_waiting();
}

void GtkNotifications::on_daemon_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* signal, GVariant* params, gpointer p) {
  auto* self = static_cast<GtkNotifications*>(p);
  // A click runs the handler only for the default action of a known id. The entry stays until the
  // daemon reports the notification closed.
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    auto it = self->clicks_.find(id);
    // Copied first: the handler may show another notification.
    if (it != self->clicks_.end() && g_strcmp0(action, kDefaultAction) == 0)
      if (auto click = it->second) click();
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    // Closing, for any reason, drops the stored click handler.
    self->clicks_.erase(id);
  }
}

void GtkNotifications::send_waiting() {
  struct Sent {
    GtkNotifications* self;
    std::function<void()> on_click;
  };
  // The queue is swapped out for an empty one first, so a show during the loop queues for a later
  // send.
  for (auto& n : std::exchange(waiting_, {})) {
    // Escaped only for a markup daemon, e.g. "a<b" becomes "a&lt;b"; other daemons get the text
    // unchanged.
    gchar* body = markup_ ? g_markup_escape_text(n.body.c_str(), -1) : g_strdup(n.body.c_str());
    const bool clickable = actions_ && n.on_click;
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (clickable) {
      g_variant_builder_add(&actions, "s", kDefaultAction);
      g_variant_builder_add(&actions, "s", kDefaultActionLabel);
    }
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_.identifier().c_str()));
    // Notify's arguments in order: app name, 0 to create a new notification rather than replace
    // one, the identifier as icon, summary, body, actions, hints, and -1 for the daemon's default
    // timeout.
    GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, app_.identifier().c_str(),
                                   n.title.c_str(), body, &actions, &hints, -1);
    g_free(body);
    // The answer's id is kept only for a notification that can be clicked.
    auto* sent = new Sent{this, clickable ? std::move(n.on_click) : nullptr};
    g_dbus_connection_call(bus_, kService, kPath, kService, "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           +[](GObject* bus, GAsyncResult* result, gpointer p) {
                             // Owned from here on, so the Sent record is freed whether or not the
                             // call succeeded.
                             std::unique_ptr<Sent> sent(static_cast<Sent*>(p));
                             GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
                             if (!r) return;
                             guint32 id = 0;
                             g_variant_get(r, "(u)", &id);
                             g_variant_unref(r);
                             // The id is stored only when a click handler was kept, which requires
                             // both the actions capability and a handler from the caller.
                             if (sent->on_click) sent->self->clicks_[id] = std::move(sent->on_click);
                           },
                           sent);
  }
}

// --- Dialogs ---------------------------------------------------------------------

namespace {

// Uses the main window as parent only while it is alive and shown; otherwise the dialog has no
// parent.
GtkWindow* dialog_parent(GtkApp& app) {
  auto main = app.get_window("main");
  auto* w = dynamic_cast<GtkWindowImpl*>(main.get());
  return w && w->alive() && gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())) ? w->gtk_window() : nullptr;
}

// Info, and any other kind, maps to an info message.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// Runs `answer` on a thread of its own, as the callers expect.
template <class F>
void answer_on_thread(F f) {
  // Detached: nothing joins it, and the callback runs off the main thread.
  std::thread(std::move(f)).detach();
}

struct DialogDone {
  std::function<void(int response)> done;
};

void run_dialog(GtkDialog* dialog, std::function<void(GtkDialog*, int)> done) {
  // The handler lives on the heap until GLib releases the closure, which calls the destroy
  // callback below.
  auto* holder = new std::function<void(GtkDialog*, int)>(std::move(done));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        auto* f = static_cast<std::function<void(GtkDialog*, int)>*>(p);
        (*f)(d, response);
        // The dialog is destroyed after each response, so every dialog answers exactly once.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      holder, [](gpointer p, GClosure*) { delete static_cast<std::function<void(GtkDialog*, int)>*>(p); },
      GConnectFlags(0));
  gtk_widget_show_all(GTK_WIDGET(dialog));
  gtk_window_present(GTK_WINDOW(dialog));
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Each extension becomes one pattern, e.g. {"Images", ["png", "jpg"]} gives "*.png" and
    // "*.jpg".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

void GtkDialogs::message(const std::string& title, const std::string& text, MessageKind kind, std::function<void()> done) {
  auto posted = app_.dispatch([this, title, text, kind, done]() mutable {
    GtkWidget* d = gtk_message_dialog_new(dialog_parent(app_), GTK_DIALOG_DESTROY_WITH_PARENT, message_type(kind),
                                          GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    run_dialog(GTK_DIALOG(d), [done](GtkDialog*, int) {
      if (done) answer_on_thread(done);
    });
  });
  // If posting fails, `done` still runs on a thread of its own, so the caller is never left
  // waiting.
  if (!posted && done) answer_on_thread(done);
}

void GtkDialogs::confirm(const std::string& title, const std::string& text, MessageKind kind, const std::string& ok_label,
                         const std::string& cancel_label, std::function<void(bool ok)> answer) {
  auto posted = app_.dispatch([this, title, text, kind, ok_label, cancel_label, answer]() mutable {
    GtkWidget* d = gtk_message_dialog_new(dialog_parent(app_), GTK_DIALOG_DESTROY_WITH_PARENT, message_type(kind),
                                          GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(d), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), ok_label.c_str(), GTK_RESPONSE_OK);
    // Enter chooses OK. Escape or closing the window gives some other response, which counts as
    // false.
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    run_dialog(GTK_DIALOG(d), [answer](GtkDialog*, int response) {
      const bool ok = response == GTK_RESPONSE_OK;
      if (answer) answer_on_thread([answer, ok] { answer(ok); });
    });
  });
  if (!posted && answer) answer_on_thread([answer] { answer(false); });
}

namespace {

// A file chooser's response handler: the chosen path (or none), answered on a
// thread of its own; its folder is where the next chooser starts.
auto chosen_path_to(std::string& last_folder, std::function<void(std::optional<std::filesystem::path>)> answer) {
  // Captures last_folder by reference, so the GtkDialogs that owns it must outlive the dialog. The
  // folder changes only when a path is accepted, e.g. accepting /home/u/a.txt makes the next
  // chooser start in /home/u.
  return [&last_folder, answer = std::move(answer)](GtkDialog* dialog, int response) {
    std::optional<std::filesystem::path> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = f;
        g_free(f);
        last_folder = path->parent_path().string();
      }
    }
    if (answer) answer_on_thread([answer, path] { answer(path); });
  };
}

// Null-safe, and false for anything that is not an existing directory.
bool is_folder(const char* path) { return path && g_file_test(path, G_FILE_TEST_IS_DIR); }

}  // namespace

GtkWidget* GtkDialogs::new_chooser(const std::string& title, GtkFileChooserAction action, const char* accept) {
  // GTK translates these words only through its own text domain.
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), dialog_parent(app_), action, g_dgettext("gtk30", "_Cancel"),
                                             GTK_RESPONSE_CANCEL, g_dgettext("gtk30", accept), GTK_RESPONSE_ACCEPT,
                                             nullptr);
  // The folder last chosen, else the user's documents, never the process's
  // working folder.
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  const char* folder = is_folder(last_folder_.c_str()) ? last_folder_.c_str()
                       : is_folder(documents)          ? documents
                                                       : g_get_home_dir();
  // Order of preference: the last chosen folder, then documents, then home.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), folder);
  return d;
}

void GtkDialogs::open_file(const std::string& title, const std::vector<FileFilter>& filters,
                           std::function<void(std::optional<std::filesystem::path>)> answer) {
  auto posted = app_.dispatch([this, title, filters, answer]() mutable {
    GtkWidget* d = new_chooser(title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
    add_filters(GTK_FILE_CHOOSER(d), filters);
    run_dialog(GTK_DIALOG(d), chosen_path_to(last_folder_, answer));
  });
  if (!posted && answer) answer_on_thread([answer] { answer(std::nullopt); });
}

void GtkDialogs::save_file(const std::string& title, const std::vector<FileFilter>& filters,
                           const std::string& default_name,
                           std::function<void(std::optional<std::filesystem::path>)> answer) {
  auto posted = app_.dispatch([this, title, filters, default_name, answer]() mutable {
    GtkWidget* d = new_chooser(title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
    // Asks before replacing an existing file; the default name is set only when one was given.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    if (!default_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), default_name.c_str());
    add_filters(GTK_FILE_CHOOSER(d), filters);
    run_dialog(GTK_DIALOG(d), chosen_path_to(last_folder_, answer));
  });
  if (!posted && answer) answer_on_thread([answer] { answer(std::nullopt); });
}

// --- Start at login: an XDG autostart entry --------------------------------------

namespace {

// Desktop-entry Exec quoting: reserved characters inside double quotes.
std::string exec_quote(const std::string& arg) {
  // Plain arguments are returned as they are, e.g. /usr/bin/app. Any other character forces
  // quoting, so "My App" becomes "\"My App\"" and "50%" becomes "\"50%%\"". An empty argument is
  // never plain.
  bool plain = !arg.empty();
  for (char c : arg)
    if (!(g_ascii_isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+' || c == ',')) plain = false;
  if (plain) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<std::filesystem::path> GtkAutostart::entry_path() {
  if (config_.identifier.empty()) return make_error("start at login has no identifier");
  const char* home = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // XDG_CONFIG_HOME is used only when absolute, else HOME/.config, e.g. HOME=/home/u gives
  // /home/u/.config/autostart/<identifier>.desktop.
  if (home && home[0] == '/') {
    base = home;
  } else if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    base = std::filesystem::path(h) / ".config";
  } else {
    return make_error("no configuration folder (HOME is not set)");
  }
  return base / "autostart" / (config_.identifier + ".desktop");
}

// As the session reads it at login: an entry that is there but Hidden, or
// switched off by the desktop's own settings, does not start the program.
Result<bool> GtkAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return path.error();
  std::error_code ec;
  // A missing entry is simply off, not an error.
  if (!std::filesystem::is_regular_file(*path, ec)) return false;
  GKeyFile* entry = g_key_file_new();
  const bool read = g_key_file_load_from_file(entry, path->c_str(), G_KEY_FILE_NONE, nullptr);
  // `absent` is the answer when the key is missing or not a boolean.
  auto flag = [entry](const char* key, bool absent) {
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(entry, G_KEY_FILE_DESKTOP_GROUP, key, &error);
    if (!error) return bool(value);
    g_error_free(error);
    return absent;
  };
  const bool on = read && !flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) && flag("X-GNOME-Autostart-enabled", true);
  g_key_file_free(entry);
  return on;
}

Result<void> GtkAutostart::enable() {
  auto path = entry_path();
  if (!path) return path.error();
  std::error_code ec;
  // Exec records the resolved executable path, so a moved program needs the entry written again.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("the program's path is unknown: " + ec.message());
  std::string exec = exec_quote(exe.string());
  for (const auto& a : config_.args) exec += " " + exec_quote(a);
  // Visible, so that the desktop's list of start-up programs shows it by
  // name and the user can manage it there.
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + name_ + "\nIcon=" + config_.identifier +
                           "\nExec=" + exec + "\nX-GNOME-Autostart-enabled=true\n";
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return make_error("cannot create " + path->parent_path().string() + ": " + ec.message());
  // Writes a temporary file, syncs it, then renames it over the entry, so a reader sees either the
  // old entry or the whole new one.
  const auto tmp = std::filesystem::path(path->string() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("cannot write " + tmp.string());
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // On any failure the temporary file is removed and the old entry, if any, stays.
  if (!ok || ::rename(tmp.c_str(), path->c_str()) != 0) {
    ::unlink(tmp.c_str());
    return make_error("cannot write " + path->string());
  }
  return {};
}

Result<void> GtkAutostart::disable() {
  auto path = entry_path();
  if (!path) return path.error();
  std::error_code ec;
  // Removing a missing entry is not an error, so disable also succeeds when the entry is already
  // gone.
  std::filesystem::remove(*path, ec);
  if (ec) return make_error("cannot remove " + path->string() + ": " + ec.message());
  return {};
}

// --- Tasks -------------------------------------------------------------------------

void ThreadTaskPool::spawn(std::function<void()> task) { std::thread(std::move(task)).detach(); }
// Same as spawn: each task gets a detached thread of its own, and nothing waits for it to finish.
void ThreadTaskPool::spawn_blocking(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace tvk::platform::gtk
