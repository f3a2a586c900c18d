// Platform services reached through App. Each is an interface the GTK
// backend and the test double implement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"

namespace tvk::platform {

// Per-application folders (XDG, named by the bundle identifier).
class Folders {
 public:
  virtual ~Folders() = default;
  virtual Result<std::filesystem::path> config_dir() = 0;
  virtual Result<std::filesystem::path> data_dir() = 0;
};

// Opens a URL with the system's default handler for its scheme, passing the
// text exactly as given.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void> open_url(const std::string& url) = 0;
};

class WindowStateStore {
 public:
  virtual ~WindowStateStore() = default;
  // Saves the state of every tracked window (flags: StateFlag bits).
  virtual Result<void> save(uint32_t flags) = 0;
  virtual Result<void> restore(Window& window, uint32_t flags) = 0;
};

struct Shortcut;  // platform/shortcut.h

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
  virtual Result<void> unregister_all() = 0;
};

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // The custom-scheme URLs among the launch arguments.
  virtual Result<std::vector<std::string>> launch_urls() = 0;
  // `payload_json` is a JSON array of the new URLs. Called on the main thread.
  virtual void on_open_urls(std::function<void(const std::string& payload_json)> handler) = 0;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  // `on_click` runs on the main thread when the user clicks the
  // notification, where the notification service reports clicks.
  virtual Result<void> show(const std::string& title, const std::string& body, std::function<void()> on_click) = 0;
};

enum class MessageKind { Info, Warning, Error };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// Dialogs never block the caller: each answer arrives on a thread of its own.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(const std::string& title, const std::string& text, MessageKind kind,
                       std::function<void()> done) = 0;
  virtual void confirm(const std::string& title, const std::string& text, MessageKind kind,
                       const std::string& ok_label, const std::string& cancel_label,
                       std::function<void(bool ok)> answer) = 0;
  virtual void open_file(const std::string& title, const std::vector<FileFilter>& filters,
                         std::function<void(std::optional<std::filesystem::path>)> answer) = 0;
  virtual void save_file(const std::string& title, const std::vector<FileFilter>& filters,
                         const std::string& default_name,
                         std::function<void(std::optional<std::filesystem::path>)> answer) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

// Menus: items are described by a spec and changed later through handles.
struct MenuItemSpec {
  enum class Kind { Item, Check, Separator, Submenu, Standard };
  enum class Standard { None, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Fullscreen, CloseWindow, About, Quit, Hide };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+R" syntax; empty: none
  bool enabled = true;
  bool checked = false;
  Standard standard = Standard::None;
  std::vector<MenuItemSpec> children;  // Submenu
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual Result<void> set_text(const std::string& text) = 0;
  virtual Result<void> set_checked(bool checked) = 0;
  virtual Result<void> set_enabled(bool enabled) = 0;
};

class Submenu {
 public:
  virtual ~Submenu() = default;
  virtual Result<std::vector<std::shared_ptr<MenuItem>>> items() = 0;
  virtual Result<void> remove_all() = 0;
  virtual Result<void> append(const MenuItemSpec& item) = 0;
};

class Menus {
 public:
  virtual ~Menus() = default;
  // Sets the application menu bar of the main window.
  virtual Result<void> set_menu_bar(const std::vector<MenuItemSpec>& top_level) = 0;
  // Handles of items and submenus made by set_menu_bar or Tray::create, by id.
  virtual std::shared_ptr<MenuItem> item(const std::string& id) = 0;
  virtual std::shared_ptr<Submenu> submenu(const std::string& id) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Icon: 32x32 RGBA. Left click: on_click; the menu's items go to the menu event handler.
  virtual Result<void> create(const std::vector<uint8_t>& rgba_icon, uint32_t width, uint32_t height,
                              const std::string& tooltip, const std::vector<MenuItemSpec>& menu,
                              std::function<void()> on_click) = 0;
  virtual bool exists() const = 0;
  // Whether something on the desktop shows the icon now (a tray host); the
  // answer changes as panels come and go.
  virtual bool has_host() const = 0;
  virtual Result<void> set_title(const std::optional<std::string>& title) = 0;
  virtual Result<void> set_tooltip(const std::string& tooltip) = 0;
};

class FileManager {
 public:
  virtual ~FileManager() = default;
  // A failure found only later (no file manager nor folder handler
  // answered) goes to `on_failed`, on the main thread.
  virtual Result<void> reveal(const std::filesystem::path& path,
                              std::function<void(const std::string& error)> on_failed) = 0;
};

class DefaultBrowser {
 public:
  virtual ~DefaultBrowser() = default;
  // Identifier of the default handler of https URLs.
  virtual Result<std::string> https_handler_id() = 0;
};

// The web-authentication sheet: a modal window of its own that ends when a
// navigation reaches the callback scheme, or is cancelled.
//
// How it ended, as the system reports it: a callback URL (with its absolute
// text, which it may lack), or an error of a domain with a code. Errors of
// AUTH_SESSION_ERROR_DOMAIN: 1 the user closed the sheet or it was
// cancelled, 2 the sheet's page process ended, 3 the anchor window went away.
inline constexpr const char* AUTH_SESSION_ERROR_DOMAIN = "tvk.platform.auth-session";
inline constexpr int64_t AUTH_SESSION_CANCELLED = 1;
inline constexpr int64_t AUTH_SESSION_PAGE_FAILED = 2;
inline constexpr int64_t AUTH_SESSION_ANCHOR_GONE = 3;

struct AuthSessionError {
  std::string domain;
  int64_t code = 0;
};

struct AuthSessionCompletion {
  bool has_url = false;
  std::optional<std::string> url;  // the URL's absolute text, when it has one
  std::optional<AuthSessionError> error;
};

class AuthSessions {
 public:
  virtual ~AuthSessions() = default;
  // Main thread only. Shows the sheet for `url`, modal to `anchor`. `done`
  // runs once, never inside start(); it may run on any thread.
  virtual Result<void> start(const std::string& url, const std::string& callback_scheme, Window& anchor,
                             std::function<void(AuthSessionCompletion)> done) = 0;
  // Main thread only: ends a shown sheet as cancelled (through `done`).
  virtual void cancel() = 0;
  virtual bool running() const = 0;
};

// An asynchronous task runtime with a blocking pool.
class TaskPool {
 public:
  virtual ~TaskPool() = default;
  virtual void spawn(std::function<void()> task) = 0;
  virtual void spawn_blocking(std::function<void()> task) = 0;
};

}  // namespace tvk::platform
