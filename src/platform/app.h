// The desktop platform as the shell sees it: the application handle with its
// managed state and main-thread dispatch, windows with their web views, the
// page command channel, and the builder that start-up fills in. Backends
// (GTK in platform/gtk, the in-process double in tests/) implement these.
//
// Threads: every Window operation may be called from any thread. Actions are
// forwarded to the main thread; queries wait for its answer (and are answered
// directly when already on it). Handlers are called on the main thread unless
// their comment says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "platform/url.h"

namespace tvk::platform {

struct AppContext;  // platform/context.h

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// ---------------------------------------------------------------------------
// Windows

struct WindowPlacement {
  bool maximized = false;
  bool fullscreen = false;
  LogicalSize normal_size;
  bool operator==(const WindowPlacement&) const = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<LogicalSize> logical_inner_size() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<void> set_inner_size(LogicalSize size) = 0;
  virtual Result<void> set_min_inner_size(std::optional<LogicalSize> size) = 0;
  virtual Result<void> set_always_on_top(bool on) = 0;
  // Maximized and full screen, with the inner size the window has when it
  // is neither.
  virtual Result<WindowPlacement> placement() = 0;
  virtual Result<void> set_maximized(bool on) = 0;
  virtual Result<void> set_fullscreen(bool on) = 0;
  // The dock badge (a launcher count on Linux); nothing clears it.
  virtual Result<void> set_badge_count(std::optional<int64_t> count) = 0;
  // A busy pointer over the whole window while the shell works for it.
  virtual Result<void> set_busy(bool busy) = 0;

  // The window's one web view (same label as the window).
  // URL of the document the web view shows now.
  virtual Result<std::string> url() = 0;
  virtual Result<void> navigate(const std::string& url) = 0;
  virtual Result<void> eval(const std::string& script) = 0;
  virtual Result<void> set_webview_size(PhysicalSize size) = 0;
  // Hands `payload_json` (a JSON text) to the page's listeners of `event`.
  virtual Result<void> emit(const std::string& event, const std::string& payload_json) = 0;
};

// Why a main-frame load ended before any response.
enum class LoadFailure { Network, Certificate };

struct WindowEvent {
  enum class Kind { Resized, ScaleFactorChanged, CloseRequested, Moved, Focused, Destroyed, LoadFailed };
  Kind kind = Kind::Resized;
  PhysicalSize size;    // Resized, ScaleFactorChanged: the new inner size
  double scale = 1.0;   // ScaleFactorChanged
  bool focused = false; // Focused
  // CloseRequested: a handler sets this to keep the window.
  bool prevent_close = false;
  // LoadFailed (windows with a contained origin): the main frame's load of
  // `url` could not reach its server, or its certificate was refused.
  std::string url;
  LoadFailure failure = LoadFailure::Network;
};

enum class RunEvent { Ready, Reopen, ExitRequested, Exit };

// A new-window request's platform objects (the asking web view and the
// configuration for the new one). Dropping it releases them.
class NewWindowRequest {
 public:
  virtual ~NewWindowRequest() = default;
};

struct NewWindowFeatures {
  std::optional<LogicalPosition> position;
  std::optional<LogicalSize> size;
};

struct NewWindowResponse {
  std::shared_ptr<Window> window;  // null: deny
  static NewWindowResponse deny() { return {}; }
  static NewWindowResponse create(std::shared_ptr<Window> w) { return {std::move(w)}; }
};

// true: allow the navigation.
using NavigationHandler = std::function<bool(const Url& url)>;
using NewWindowHandler = std::function<NewWindowResponse(
    const Url& url, const NewWindowFeatures& features, std::unique_ptr<NewWindowRequest> request)>;

struct WindowOptions {
  std::string label;
  std::string url;  // first URL
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;
  std::optional<Rgba> background;  // window and web view
  bool visible = true;
  bool zoom_hotkeys = false;
  // Alt+Left / Alt+Right and the mouse's back and forward buttons move in
  // the web view's history.
  bool history_keys = false;
  // Runs in the top frame only, before the page's own scripts.
  std::optional<std::string> initialization_script;
  NavigationHandler on_navigation;   // empty: allow all
  // When set: the main frame's http(s) requests outside this origin are
  // refused before they are sent, redirects included, and on_navigation is
  // told of each URL instead (once per request). Frames are not concerned.
  // An empty origin: every http(s) request of the main frame is refused so.
  std::optional<std::string> contained_origin;
  NewWindowHandler on_new_window;    // empty: deny all
  // Build the web view from this request's configuration (a related view).
  std::unique_ptr<NewWindowRequest> related;
};

// ---------------------------------------------------------------------------
// The page command channel

// Answers one call once; later answers are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_value) = 0;
  virtual void reject(std::string json_value) = 0;
  virtual bool answered() const = 0;
  // A string answer handed over as it is: a channel that can carry the
  // bytes themselves takes them without quoting; the default quotes them.
  virtual void resolve_text(std::shared_ptr<const std::string> text);
};

// Text kept where it lies (a mapping of a web process's memfd, say):
// `text` stays valid while `owner` lives.
struct HeldText {
  std::shared_ptr<const void> owner;
  std::string_view text;
};

struct CommandCall {
  std::string command;
  std::string args_json;  // the arguments object as the page sent it
  // A snapshot's text that came beside the arguments (through the web
  // process) instead of as their `body`.
  std::optional<HeldText> body;
  std::shared_ptr<Window> window;  // the calling window
  std::string webview_label;
  std::shared_ptr<Responder> responder;
};

// true: handled (the call is or will be answered). false: not a command of
// the handler; the platform refuses it with its not-found message.
using CommandHandler = std::function<bool(CommandCall& call)>;

// ---------------------------------------------------------------------------
// Managed state, keyed by type.

class StateStore {
 public:
  // false (and `value` released) when a value of this type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }
  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // The same value, shared: for threads that may outlive the application.
  template <class T>
  std::shared_ptr<T> try_get_shared() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::shared_ptr<T>(it->second, static_cast<T*>(it->second.get()));
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// ---------------------------------------------------------------------------
// Services (platform/services.h)

class Folders;
class Opener;
class WindowStateStore;
class GlobalShortcuts;
class DeepLinks;
class Notifications;
class Dialogs;
class Autostart;
class Menus;
class Tray;
class FileManager;
class DefaultBrowser;
class AuthSessions;
class TaskPool;
class ChildProcesses;  // platform/child_process.h

class App {
 public:
  virtual ~App() = default;

  StateStore& state() { return state_; }

  virtual bool is_main_thread() const = 0;
  // Runs `task` at once on the main thread, else posts it to the event loop.
  // Fails when the loop has gone.
  virtual Result<void> dispatch(std::function<void()> task) = 0;
  // Ends the run loop; run() returns `code`.
  virtual void exit(int code) = 0;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual Result<std::shared_ptr<Window>> create_window(WindowOptions options) = 0;

  // "scheme://host" of the embedded assets, no trailing slash.
  virtual std::string asset_origin() const = 0;

  virtual Folders& folders() = 0;
  virtual Opener& opener() = 0;
  virtual WindowStateStore& window_state() = 0;
  virtual GlobalShortcuts& global_shortcuts() = 0;
  virtual DeepLinks& deep_links() = 0;
  virtual Notifications& notifications() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Autostart& autostart() = 0;
  virtual Menus& menus() = 0;
  virtual Tray& tray() = 0;
  virtual FileManager& file_manager() = 0;
  virtual DefaultBrowser& default_browser() = 0;
  virtual AuthSessions& auth_sessions() = 0;
  virtual TaskPool& tasks() = 0;
  // Defaults to the posix_spawn runner (platform/child_process.cpp).
  virtual ChildProcesses& child_processes();

 private:
  StateStore state_;
};

// ---------------------------------------------------------------------------
// Building and running

enum class Addon { SingleInstance, DeepLinks, Dialogs, Opener, Notifications, WindowState, Autostart, GlobalShortcut };

enum StateFlag : uint32_t {
  kStateSize = 1u << 0,
  kStatePosition = 1u << 1,
  kStateMaximized = 1u << 2,
  kStateVisible = 1u << 3,
  kStateDecorations = 1u << 4,
  kStateFullscreen = 1u << 5,
  kStateAll = 0x3f,
};

struct WindowStateConfig {
  std::string file_name = ".window-state.json";
  uint32_t flags = kStateAll;
  // Tracked and saved, but not restored when created (the shell restores it).
  std::vector<std::string> skip_initial_restore;
  // Windows whose labels start so are never made again under the same
  // label: neither saved nor kept in the file.
  std::vector<std::string> transient_prefixes;
};

struct AutostartConfig {
  std::string identifier;         // names the autostart entry
  std::vector<std::string> args;  // passed to the program
};

struct ShortcutEvent {
  enum class State { Pressed, Released };
  State state = State::Pressed;
};

struct Shortcut;  // platform/shortcut.h

using SecondInstanceHandler = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
// Called on the main thread.
using ShortcutHandler = std::function<void(App&, const Shortcut&, ShortcutEvent)>;
using MenuEventHandler = std::function<void(App&, const std::string& item_id)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;
using SetupHook = std::function<Result<void>(App&)>;

struct Builder {
  std::vector<Addon> addons;  // in registration order
  SecondInstanceHandler on_second_instance;
  WindowStateConfig window_state;
  AutostartConfig autostart;
  ShortcutHandler on_shortcut;
  CommandHandler on_command;
  MenuEventHandler on_menu_event;
  WindowEventHandler on_window_event;
  SetupHook setup;
  std::vector<std::string> args;  // the process arguments, program path first
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::unique_ptr<App>> build(Builder builder, std::shared_ptr<const AppContext> context) = 0;
  // Runs the event loop (setup runs first, once it is ready); returns the exit code.
  virtual int run(App& app, RunEventHandler on_run_event) = 0;
};

}  // namespace tvk::platform
