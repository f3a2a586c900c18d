// The global shortcut through the desktop portal's GlobalShortcuts interface,
// for displays where no program may grab keys (Wayland, and Xwayland inside
// a Wayland session). The portal binds the key on the desktop's side and
// signals each press.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "platform/result.h"
#include "platform/shortcut.h"

namespace tvk::platform::gtk {

// The chord in the portal's trigger syntax (the XDG shortcuts form, as in
// "CTRL+SHIFT+y"); a portal does not read the setting's CmdOrCtrl.
std::string portal_trigger(const Shortcut& shortcut);

class PortalShortcuts {
 public:
  // Main thread; the token is the press's activation token, or empty.
  using Pressed = std::function<void(const std::string& activation_token)>;
  PortalShortcuts() = default;
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // Main thread. Fails at once where no portal offers the interface; the
  // session and the binding follow asynchronously (a refusal then is
  // written to standard error).
  Result<void> bind(const Shortcut& shortcut, const std::string& description, Pressed pressed);
  void close();

 private:
  void request(const char* method, GVariant* args, const std::string& token,
               void (PortalShortcuts::*then)(guint32 response, GVariant* results));
  void on_session(guint32 response, GVariant* results);
  void on_bound(guint32 response, GVariant* results);
  static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* params, gpointer self);
  void refused(const std::string& why);

  GDBusConnection* bus_ = nullptr;
  guint activated_id_ = 0;
  guint response_id_ = 0;  // the request under way
  std::string session_;    // the session's object path, once created
  std::string trigger_;
  std::string description_;
  std::string setting_text_;
  Pressed pressed_;
  unsigned serial_ = 0;
};

}  // namespace tvk::platform::gtk
