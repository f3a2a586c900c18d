// An in-process stand-in of the platform for unit tests of the core: every
// service records what it is asked and answers what the test scripted.
// The thread that makes the FakeApp is its main thread; dispatch() from any
// other thread queues the task until the test calls drain().
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/context.h"
#include "platform/services.h"
#include "platform/shortcut.h"

namespace tvk::testing {

class FakeApp;

// One ordered log per app: windows and services append "who.what" lines, so
// a test can check the order of steps across them.
class EventLog {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  // Index of the first line equal to `line`, or -1.
  int index_of(const std::string& line) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Failure injection: an operation named here fails with "fake: <op> failed".
class Failures {
 public:
  void fail(const std::string& op, bool on = true);
  bool should_fail(const std::string& op) const;
  Error error(const std::string& op) const { return Error{"fake: " + op + " failed"}; }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ops_;
};

class FakeWindow : public platform::Window {
 public:
  FakeWindow(FakeApp& app, platform::WindowOptions options);

  const std::string& label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Result<platform::PhysicalSize> inner_size() override;
  Result<platform::LogicalSize> logical_inner_size() override;
  Result<double> scale_factor() override;
  Result<void> set_inner_size(platform::LogicalSize size) override;
  Result<void> set_min_inner_size(std::optional<platform::LogicalSize> size) override;
  Result<void> set_always_on_top(bool on) override;
  Result<platform::WindowPlacement> placement() override;
  // Leaving a state gives the window its normal size back, as a window
  // manager does.
  Result<void> set_maximized(bool on) override;
  Result<void> set_fullscreen(bool on) override;
  Result<void> set_badge_count(std::optional<int64_t> count) override;
  Result<void> set_busy(bool busy) override;  // logged as "busy" / "not_busy"
  Result<std::string> url() override;
  // Asks the window's navigation decision (as the web view would) and loads
  // the URL when it allows.
  Result<void> navigate(const std::string& url) override;
  Result<void> eval(const std::string& script) override;
  Result<void> set_webview_size(platform::PhysicalSize size) override;
  Result<void> emit(const std::string& event, const std::string& payload_json) override;

  // The test's view. Failure op names: "show", "hide", "minimize", "unminimize",
  // "set_focus", "is_visible", "is_focused", "inner_size", "url", "navigate",
  // "eval", "set_webview_size", "emit", ...
  Failures failures;
  struct State {
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    platform::PhysicalSize inner{0, 0};
    double scale = 1.0;
    bool maximized = false;
    bool fullscreen = false;
    platform::LogicalSize normal{0, 0};
    std::string url;
    std::optional<platform::PhysicalSize> webview_size;
  };
  State state() const;
  void set_state(const State& state);
  void set_url(std::string url);
  void set_inner(platform::PhysicalSize size);
  // Sets visible/focused/minimized at once.
  void set_shown(bool visible, bool focused, bool minimized = false);

  struct Emit {
    std::string event;
    std::string payload_json;
  };
  std::vector<std::string> navigations() const;  // every navigate() request
  std::vector<std::string> evals() const;
  void clear_evals();
  std::vector<Emit> emits() const;
  std::vector<platform::PhysicalSize> webview_sizes() const;  // every set

  // As made by create_window (the request and the handlers included).
  platform::WindowOptions& options() { return options_; }

 private:
  Result<void> act(const std::string& op);

  FakeApp& app_;
  std::string label_;
  platform::WindowOptions options_;
  mutable std::mutex mutex_;
  State state_;
  std::vector<std::string> navigations_;
  std::vector<std::string> evals_;
  std::vector<Emit> emits_;
  std::vector<platform::PhysicalSize> webview_sizes_;
};

class FakeFolders : public platform::Folders {
 public:
  Result<std::filesystem::path> config_dir() override;
  Result<std::filesystem::path> data_dir() override;
  // nothing: the folder cannot be resolved.
  std::optional<std::filesystem::path> config, data;
};

class FakeOpener : public platform::Opener {
 public:
  Result<void> open_url(const std::string& url) override;
  std::vector<std::string> opened() const;
  Failures failures;  // "open_url"

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class FakeWindowState : public platform::WindowStateStore {
 public:
  explicit FakeWindowState(EventLog& log) : log_(log) {}
  Result<void> save(uint32_t flags) override;
  Result<void> restore(platform::Window& window, uint32_t flags) override;
  std::vector<uint32_t> saves() const;
  std::vector<std::pair<std::string, uint32_t>> restores() const;
  Failures failures;  // "save", "restore"

 private:
  EventLog& log_;
  mutable std::mutex mutex_;
  std::vector<uint32_t> saves_;
  std::vector<std::pair<std::string, uint32_t>> restores_;
};

class FakeGlobalShortcuts : public platform::GlobalShortcuts {
 public:
  Result<void> register_shortcut(const platform::Shortcut& shortcut) override;
  Result<void> unregister_all() override;
  std::vector<platform::Shortcut> registered() const;
  Failures failures;  // "register"

 private:
  mutable std::mutex mutex_;
  std::vector<platform::Shortcut> registered_;
};

class FakeDeepLinks : public platform::DeepLinks {
 public:
  Result<std::vector<std::string>> launch_urls() override;
  void on_open_urls(std::function<void(const std::string& payload_json)> handler) override;
  // nothing: the service cannot answer.
  std::optional<std::vector<std::string>> launch;
  std::vector<std::function<void(const std::string&)>> handlers;
  // Delivers a new-URL event to every subscriber.
  void deliver(const std::string& payload_json);
};

class FakeNotifications : public platform::Notifications {
 public:
  Result<void> show(const std::string& title, const std::string& body, std::function<void()> on_click) override;
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::function<void()>> on_clicks;  // one per shown
  Failures failures;  // "show"
};

class FakeDialogs : public platform::Dialogs {
 public:
  void message(const std::string& title, const std::string& text, platform::MessageKind kind,
               std::function<void()> done) override;
  void confirm(const std::string& title, const std::string& text, platform::MessageKind kind,
               const std::string& ok_label, const std::string& cancel_label,
               std::function<void(bool ok)> answer) override;
  void open_file(const std::string& title, const std::vector<platform::FileFilter>& filters,
                 std::function<void(std::optional<std::filesystem::path>)> answer) override;
  void save_file(const std::string& title, const std::vector<platform::FileFilter>& filters,
                 const std::string& default_name,
                 std::function<void(std::optional<std::filesystem::path>)> answer) override;

  struct Shown {
    std::string kind;  // "message", "confirm", "open", "save"
    std::string title;
    std::string text;  // the save dialog's proposed name
    platform::MessageKind style = platform::MessageKind::Info;  // message, confirm
    std::vector<std::string> buttons;                           // confirm: ok, cancel
    std::vector<platform::FileFilter> filters;                  // open, save
  };
  std::vector<Shown> shown() const;
  // Forgets what was shown and the answers not given.
  void clear();
  // Answers are kept for the test to give (from a thread of its choice).
  std::vector<std::function<void()>> messages_done;
  std::vector<std::function<void(bool)>> confirm_answers;
  std::vector<std::function<void(std::optional<std::filesystem::path>)>> file_answers;

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

class FakeAutostart : public platform::Autostart {
 public:
  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;
  bool enabled = false;
  Failures failures;  // "is_enabled", "enable", "disable"
};

class FakeMenuItem : public platform::MenuItem {
 public:
  explicit FakeMenuItem(platform::MenuItemSpec item) : spec(std::move(item)) {}
  const std::string& id() const override { return spec.id; }
  Result<void> set_text(const std::string& text) override;
  Result<void> set_checked(bool checked) override;
  Result<void> set_enabled(bool enabled) override;
  platform::MenuItemSpec spec;
};

class FakeSubmenu : public platform::Submenu {
 public:
  Result<std::vector<std::shared_ptr<platform::MenuItem>>> items() override;
  Result<void> remove_all() override;
  Result<void> append(const platform::MenuItemSpec& item) override;
  std::vector<std::shared_ptr<FakeMenuItem>> children;
};

class FakeMenus : public platform::Menus {
 public:
  Result<void> set_menu_bar(const std::vector<platform::MenuItemSpec>& top_level) override;
  std::shared_ptr<platform::MenuItem> item(const std::string& id) override;
  std::shared_ptr<platform::Submenu> submenu(const std::string& id) override;
  // Registers the items (and submenus) of a tree for item()/submenu().
  void add_tree(const std::vector<platform::MenuItemSpec>& specs);
  std::optional<std::vector<platform::MenuItemSpec>> menu_bar;
  std::map<std::string, std::shared_ptr<FakeMenuItem>> items;
  std::map<std::string, std::shared_ptr<FakeSubmenu>> submenus;
  Failures failures;  // "set_menu_bar"
};

class FakeTray : public platform::Tray {
 public:
  explicit FakeTray(FakeMenus& menus) : menus_(menus) {}
  Result<void> create(const std::vector<uint8_t>& rgba_icon, uint32_t width, uint32_t height,
                      const std::string& tooltip, const std::vector<platform::MenuItemSpec>& menu,
                      std::function<void()> on_click) override;
  bool exists() const override { return created; }
  bool has_host() const override { return host; }
  Result<void> set_title(const std::optional<std::string>& title) override;
  Result<void> set_tooltip(const std::string& tooltip) override;
  bool created = false;
  bool host = true;  // a desktop whose panel shows the icon
  std::optional<std::string> title;
  std::string tooltip;
  int updates = 0;  // set_title and set_tooltip calls, failed ones too
  std::vector<platform::MenuItemSpec> menu;
  std::function<void()> on_click;
  Failures failures;  // "create", "set_title", "set_tooltip"

 private:
  FakeMenus& menus_;
};

class FakeFileManager : public platform::FileManager {
 public:
  Result<void> reveal(const std::filesystem::path& path,
                      std::function<void(const std::string& error)> on_failed) override;
  std::vector<std::filesystem::path> revealed;
  Failures failures;  // "reveal" (at once), "reveal-later" (through on_failed)
};

class FakeDefaultBrowser : public platform::DefaultBrowser {
 public:
  Result<std::string> https_handler_id() override;
  std::optional<std::string> handler_id = std::string("firefox.desktop");
};

class FakeAuthSessions : public platform::AuthSessions {
 public:
  Result<void> start(const std::string& url, const std::string& callback_scheme, platform::Window& anchor,
                     std::function<void(platform::AuthSessionCompletion)> done) override;
  void cancel() override;
  bool running() const override { return is_running; }
  struct Started {
    std::string url;
    std::string callback_scheme;
    std::string anchor_label;
  };
  std::vector<Started> started;
  std::function<void(platform::AuthSessionCompletion)> done;
  bool is_running = false;
  int cancels = 0;
  Failures failures;  // "start"
};

// Tasks wait in queues until the test runs them.
class FakeTaskPool : public platform::TaskPool {
 public:
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
  size_t pending() const;
  // Runs every queued task (and those they queue) on the calling thread;
  // returns how many ran.
  size_t run_all();

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

class FakeApp : public platform::App {
 public:
  FakeApp();
  ~FakeApp() override;

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Result<void> dispatch(std::function<void()> task) override;
  void exit(int code) override;
  std::shared_ptr<platform::Window> get_window(std::string_view label) override;
  Result<std::shared_ptr<platform::Window>> create_window(platform::WindowOptions options) override;
  std::string asset_origin() const override { return asset_origin_; }

  platform::Folders& folders() override { return folders_; }
  platform::Opener& opener() override { return opener_; }
  platform::WindowStateStore& window_state() override { return window_state_; }
  platform::GlobalShortcuts& global_shortcuts() override { return shortcuts_; }
  platform::DeepLinks& deep_links() override { return deep_links_; }
  platform::Notifications& notifications() override { return notifications_; }
  platform::Dialogs& dialogs() override { return dialogs_; }
  platform::Autostart& autostart() override { return autostart_; }
  platform::Menus& menus() override { return menus_; }
  platform::Tray& tray() override { return tray_; }
  platform::FileManager& file_manager() override { return file_manager_; }
  platform::DefaultBrowser& default_browser() override { return default_browser_; }
  platform::AuthSessions& auth_sessions() override { return auth_sessions_; }
  platform::TaskPool& tasks() override { return tasks_; }

  // --- the test's side
  EventLog log;
  Failures failures;  // "create_window", "dispatch"
  std::optional<int> exit_code;
  // Runs on each window create_window makes, before it is handed out.
  std::function<void(FakeWindow&)> on_create;

  // Runs the tasks posted from other threads; returns how many ran.
  size_t drain();
  size_t queued() const;
  // Blocks until at least `count` tasks are queued (for tests with threads).
  bool wait_queued(size_t count, std::chrono::milliseconds timeout);

  // A window made directly, without create_window's log line or handlers.
  std::shared_ptr<FakeWindow> add_window(const std::string& label, const std::string& url = "");
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  // Every create_window request that succeeded, in order.
  std::vector<std::shared_ptr<FakeWindow>> created() const;
  void set_asset_origin(std::string origin) { asset_origin_ = std::move(origin); }

  FakeFolders& fake_folders() { return folders_; }
  FakeOpener& fake_opener() { return opener_; }
  FakeWindowState& fake_window_state() { return window_state_; }
  FakeGlobalShortcuts& fake_shortcuts() { return shortcuts_; }
  FakeDeepLinks& fake_deep_links() { return deep_links_; }
  FakeTaskPool& fake_tasks() { return tasks_; }
  FakeMenus& fake_menus() { return menus_; }
  FakeTray& fake_tray() { return tray_; }
  FakeDialogs& fake_dialogs() { return dialogs_; }
  FakeAutostart& fake_autostart() { return autostart_; }
  FakeNotifications& fake_notifications() { return notifications_; }
  FakeFileManager& fake_file_manager() { return file_manager_; }
  FakeAuthSessions& fake_auth_sessions() { return auth_sessions_; }
  FakeDefaultBrowser& fake_default_browser() { return default_browser_; }

 private:
  std::thread::id main_thread_;
  std::string asset_origin_ = "tvk://localhost";
  mutable std::mutex mutex_;
  std::condition_variable queued_cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<std::shared_ptr<FakeWindow>> created_;

  FakeFolders folders_;
  FakeOpener opener_;
  FakeWindowState window_state_{log};
  FakeGlobalShortcuts shortcuts_;
  FakeDeepLinks deep_links_;
  FakeNotifications notifications_;
  FakeDialogs dialogs_;
  FakeAutostart autostart_;
  FakeMenus menus_;
  FakeTray tray_{menus_};
  FakeFileManager file_manager_;
  FakeDefaultBrowser default_browser_;
  FakeAuthSessions auth_sessions_;
  FakeTaskPool tasks_;
};

// Builds FakeApps and runs them as the real backend would: setup first,
// then the run events the test queued.
class FakeBackend : public platform::Backend {
 public:
  Result<std::unique_ptr<platform::App>> build(platform::Builder builder,
                                               std::shared_ptr<const platform::AppContext> context) override;
  int run(platform::App& app, platform::RunEventHandler on_run_event) override;

  std::optional<std::string> build_error;  // build fails with this text
  // Called on the new app before setup runs (to script folders, windows...).
  std::function<void(FakeApp&)> prepare;
  std::vector<platform::RunEvent> run_events{platform::RunEvent::Ready};
  int exit_code = 0;

  // What build was given and what run did.
  std::optional<platform::Builder> builder;
  std::shared_ptr<const platform::AppContext> context;
  std::thread::id build_thread;
  FakeApp* app = nullptr;  // owned by the caller of build
  std::optional<Result<void>> setup_result;
  platform::RunEventHandler on_run_event;
};

// A responder that keeps every answer it is given (a correct caller gives one).
class FakeResponder : public platform::Responder {
 public:
  void resolve(std::string json_value) override;
  void reject(std::string json_value) override;
  bool answered() const override;
  // Kept as given (and quoted into `json` for the callers that read that).
  void resolve_text(std::shared_ptr<const std::string> text) override;
  struct Answer {
    bool ok;
    std::string json;
    std::shared_ptr<const std::string> text;  // set by resolve_text only
  };
  std::vector<Answer> answers() const;
  // Blocks until an answer arrives.
  bool wait(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// A command call from `window` with a fresh FakeResponder.
struct TestCall {
  platform::CommandCall call;
  std::shared_ptr<FakeResponder> responder;
};
TestCall make_call(std::string command, std::string args_json, std::shared_ptr<platform::Window> window);

// Captures what is written to file descriptor 2 (stdio and iostreams alike)
// while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written so far.
  std::string text();

 private:
  int saved_fd_ = -1;
  std::filesystem::path file_;
};

}  // namespace tvk::testing
