/*
 * Binds one global shortcut through the desktop portal's GlobalShortcuts interface on the session
 * bus, and calls back on each press. bind first checks synchronously that the portal offers the
 * interface. It then chains two asynchronous requests: CreateSession, whose answer (on_session)
 * stores the session path and sends BindShortcuts, and BindShortcuts, whose answer (on_bound) only
 * reports a refusal. Each answer arrives as a Response signal on a path built from the bus's
 * unique name and a token, and request subscribes to it before calling. Activated signals must
 * match the stored session and the fixed shortcut id before the press handler runs; close undoes
 * all bus state, so bind may run again.
 */
#include "platform/gtk/gtk_portal_shortcuts.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <iostream>
#include <utility>

namespace tvk::platform::gtk {

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kShortcutId[] = "toggle-window";
// Applies to the synchronous version check in bind and to each asynchronous portal call, so a
// silent portal blocks bind for at most five seconds.
constexpr int kBusTimeoutMs = 5000;

// Reads the interface's version property; any reply counts as offered, while a missing portal, a
// missing interface or a timeout gives no reply and so false.
bool interface_offered(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Where the portal answers a request made with `token`: fixed by the
// caller's unique name, so the answer can be waited for before asking.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  // A unique name such as ":1.42" becomes "1_42": the leading colon is dropped and each dot
  // becomes an underscore, giving e.g. /org/freedesktop/portal/desktop/request/1_42/tvk1234_1.
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (auto& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// The handle_token fixes the last element of the request path, which request_path must reproduce;
// the session token is added only for CreateSession.
GVariant* options_with_token(const std::string& token, const char* session_token = nullptr) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (session_token) g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(session_token));
  return g_variant_builder_end(&b);
}

}  // namespace

// Modifiers come first in a fixed order, then the key name as GDK spells it. For Ctrl+Shift with
// key y this gives "CTRL+SHIFT+y"; if the accelerator does not parse, the key is 0 and the
// setting's own key text is used instead.
std::string portal_trigger(const Shortcut& shortcut) {
  std::string out;
  auto add = [&](uint32_t bit, const char* name) {
    if (shortcut.modifiers & bit) out += std::string(name) + "+";
  };
  add(kModControl, "CTRL");
  add(kModAlt, "ALT");
  add(kModShift, "SHIFT");
  add(kModSuper, "LOGO");
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(shortcut_accelerator(shortcut).c_str(), &key, &mods);
  const gchar* name = key ? gdk_keyval_name(key) : nullptr;
  return out + (name ? name : shortcut.key);
}

// Ends the session and drops the signal subscriptions, so no callback can reach a destroyed object
// through `this`.
PortalShortcuts::~PortalShortcuts() { close(); }

Result<void> PortalShortcuts::bind(const Shortcut& shortcut, const std::string& description, Pressed pressed) {
  // A non-null bus_ means a binding is already under way or made; only close clears it, so a
  // second bind needs a close first.
  if (bus_) return make_error("the portal already binds a shortcut");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // On failure the connection reference is dropped at once, leaving bus_ null so a later bind can
  // try again.
  if (!bus || !interface_offered(bus)) {
    if (bus) g_object_unref(bus);
    return make_error(
        "このデスクトップのポータルは全体キーを扱わない（デスクトップの設定で talvenko-desktop を起動するキーを割り当てれば、同じく画面を出せる）");
  }
  bus_ = bus;
  trigger_ = portal_trigger(shortcut);
  description_ = description;
  setting_text_ = shortcut_text(shortcut);
  pressed_ = std::move(pressed);
  // Subscribed before the session exists; on_activated ignores presses until on_session has stored
  // the session path.
  activated_id_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kInterface, "Activated", kPortalPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcuts::on_activated, this,
                                                     nullptr);
  // Process id plus a rising serial keeps tokens apart between processes and between requests,
  // e.g. "tvk1234_1" here and "tvk1234_2" for BindShortcuts.
  const std::string token = "tvk" + std::to_string(getpid()) + "_" + std::to_string(++serial_);
  const std::string session_token = token + "_session";
  request("CreateSession", g_variant_new("(@a{sv})", options_with_token(token, session_token.c_str())), token,
          &PortalShortcuts::on_session);
  return {};
}

// Asks and waits for the request's Response signal, subscribed to before the
// call so that a quick answer is not missed.
void PortalShortcuts::request(const char* method, GVariant* args, const std::string& token,
                              void (PortalShortcuts::*then)(guint32, GVariant*)) {
  struct Waiting {
    PortalShortcuts* self;
    void (PortalShortcuts::*then)(guint32, GVariant*);
  };
  // Only one request is awaited at a time: a new one drops the previous Response subscription, and
  // with it its Waiting record.
  if (response_id_) g_dbus_connection_signal_unsubscribe(bus_, response_id_);
  response_id_ = g_dbus_connection_signal_subscribe(
      bus_, kPortal, "org.freedesktop.portal.Request", "Response", request_path(bus_, token).c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        auto* w = static_cast<Waiting*>(data);
        // A Response of another shape is ignored, and the subscription stays in place for the real
        // answer.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 response = 0;
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &response, &results);
        // Both values are taken out of `w` before the unsubscribe below, which releases `w`.
        PortalShortcuts* self = w->self;
        auto then = w->then;
        // One answer per request: this subscription (and `w`) end here.
        g_dbus_connection_signal_unsubscribe(self->bus_, std::exchange(self->response_id_, 0));
        (self->*then)(response, results);
        g_variant_unref(results);
      },
      new Waiting{this, then}, [](gpointer data) { delete static_cast<Waiting*>(data); });
  // The reply only carries the request's object path, which request_path already predicted; the
  // result itself comes in through the Response signal.
  g_dbus_connection_call(
      bus_, kPortal, kPortalPath, kInterface, method, args, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Success needs nothing here; the answer is handled by the Response subscription.
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        // The object may be gone by now; only the error is told.
        std::cerr << "[tvk] ポータルに全体キーを頼めなかった: " << error->message << "\n";
        g_error_free(error);
        (void)data;
      },
      nullptr);
}

void PortalShortcuts::on_session(guint32 response, GVariant* results) {
  const gchar* handle = nullptr;
  // Any non-zero response (the user cancelled, or the portal failed) ends the chain. The handle is
  // accepted as either a string or an object path, but it must be a valid object path.
  if (response != 0 || !(g_variant_lookup(results, "session_handle", "&s", &handle) ||
                         g_variant_lookup(results, "session_handle", "&o", &handle)) ||
      !g_variant_is_object_path(handle))
    return refused("ポータルがセッションを作らなかった");
  // Copied, because `handle` points into `results`, which the Response handler releases once this
  // returns.
  session_ = handle;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(description_.c_str()));
  g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger_.c_str()));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(s@a{sv})", kShortcutId, g_variant_builder_end(&props));
  const std::string token = "tvk" + std::to_string(getpid()) + "_" + std::to_string(++serial_);
  // Binds one shortcut with the fixed id that on_activated checks. The empty string is the
  // parent-window argument. The floating argument values are consumed by the call.
  request("BindShortcuts",
          g_variant_new("(o@a(sa{sv})s@a{sv})", session_.c_str(), g_variant_builder_end(&shortcuts), "",
                        options_with_token(token)),
          token, &PortalShortcuts::on_bound);
}

// The binding may succeed with a different key than the one preferred; nothing is checked beyond
// the response code.
void PortalShortcuts::on_bound(guint32 response, GVariant*) {
  if (response != 0) refused("ポータルが登録を断った");
}

void PortalShortcuts::refused(const std::string& why) {
  std::cerr << "[tvk] 全体キー " << setting_text_ << " を登録できなかった: " << why << "\n";
}

void PortalShortcuts::on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* params, gpointer p) {
  auto* self = static_cast<PortalShortcuts*>(p);
  // The signal carries session path, shortcut id, timestamp and options; any other shape is
  // dropped.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
  const gchar* session = nullptr;
  const gchar* id = nullptr;
  guint64 timestamp = 0;
  GVariant* options = nullptr;
  g_variant_get(params, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
  // The activation token is optional. It is copied to a std::string before `options` is released,
  // because `token` points into it.
  const gchar* token = nullptr;
  g_variant_lookup(options, "activation_token", "&s", &token);
  const std::string token_text = token ? token : "";
  g_variant_unref(options);
  // Rejects presses from other sessions, presses of other shortcut ids, and presses that arrive
  // before a session is stored or after pressed_ is empty.
  if (self->session_ != session || g_strcmp0(id, kShortcutId) != 0 || !self->pressed_) return;
  self->pressed_(token_text);
}

void PortalShortcuts::close() {
  // Doing nothing without a bus makes close safe to call repeatedly, and safe to call from the
  // destructor after an earlier close.
  if (!bus_) return;
  if (response_id_) g_dbus_connection_signal_unsubscribe(bus_, std::exchange(response_id_, 0));
  if (activated_id_) g_dbus_connection_signal_unsubscribe(bus_, std::exchange(activated_id_, 0));
  // Session.Close is sent without waiting for its reply.
  if (!session_.empty())
    g_dbus_connection_call(bus_, kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr, nullptr);
  session_.clear();
  // Releases the connection and resets bus_ to null, which lets bind run again.
  g_object_unref(std::exchange(bus_, nullptr));
}

}  // namespace tvk::platform::gtk
