// Internals of the GTK backend shared by its files. Everything that touches a
// GTK or WebKit object runs on the main thread; other threads go through
// GtkApp::post / GtkApp::on_main.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/context.h"
#include "platform/running_work.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/gtk_navigation_source.h"
#include "platform/services.h"
#include "platform/shortcut.h"
#include "platform/single_instance.h"
#include "platform/url.h"
#include "platform/window_state_file.h"

namespace tvk::platform::gtk {

class GtkApp;

// Keeps a new-window request's web view alive until it is used or dropped.
class GtkNewWindowRequest final : public NewWindowRequest {
 public:
  GtkNewWindowRequest(WebKitWebView* related, std::string uri, bool from_create_signal);
  ~GtkNewWindowRequest() override;
  WebKitWebView* related() const { return related_; }
  const std::string& uri() const { return uri_; }
  bool from_create_signal() const { return from_create_signal_; }

 private:
  WebKitWebView* related_;
  std::string uri_;
  bool from_create_signal_;
};

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkApp& app, std::string label);
  ~GtkWindowImpl() override;

  // Main thread. Builds the widgets; the window stays hidden.
  Result<void> build(WindowOptions& options);

  const std::string& label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Result<PhysicalSize> inner_size() override;
  Result<LogicalSize> logical_inner_size() override;
  Result<double> scale_factor() override;
  Result<void> set_inner_size(LogicalSize size) override;
  Result<void> set_min_inner_size(std::optional<LogicalSize> size) override;
  Result<void> set_always_on_top(bool on) override;
  Result<WindowPlacement> placement() override;
  Result<void> set_maximized(bool on) override;
  Result<void> set_fullscreen(bool on) override;
  Result<void> set_badge_count(std::optional<int64_t> count) override;
  Result<void> set_busy(bool busy) override;
  Result<std::string> url() override;
  Result<void> navigate(const std::string& url) override;
  Result<void> eval(const std::string& script) override;
  Result<void> set_webview_size(PhysicalSize size) override;
  Result<void> emit(const std::string& event, const std::string& payload_json) override;

  // Main thread only, below.
  bool alive() const { return window_ != nullptr; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  GtkBox* box() const { return box_; }
  // Event subscriptions of the page that the web view shows now.
  void add_listener(const std::string& event, uint64_t id) { listeners_[event].insert(id); }
  void remove_listener(const std::string& event, uint64_t id);
  Result<void> emit_now(const std::string& event, const std::string& payload_json);
  // The geometry that a window-state save records.
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool maximized = false, fullscreen = false;
  };
  Geometry normal_geometry() const { return normal_; }
  bool is_fullscreen() const { return fullscreen_; }
  // What a restore read and applied before the window first shows: until it
  // shows, that is the geometry to keep.
  void note_restored(const WindowGeometry& read, uint32_t flags);
  const std::optional<WindowGeometry>& restored() const { return restored_; }

 private:
  template <class F>
  Result<void> act(F f);
  template <class T, class F>
  Result<T> query(F f);

  void connect_signals();
  GtkWidget* with_load_progress();
  void show_load_progress(bool on);
  void on_destroyed();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_active(GObject*, GParamSpec*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton*, gpointer self);
  static void on_map(GtkWidget*, gpointer self);
  bool go_in_history(bool forward);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_ready_to_show(WebKitWebView*, gpointer self);
  static void on_close(WebKitWebView*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  static void on_navigation_source(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_touch(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  bool contained() const { return contained_; }
  bool in_contained_origin(const std::string& uri) const;
  bool spend_gesture(WebKitNavigationAction* action);
  std::optional<bool> decide_leaving(WebKitNavigationAction* action, const std::string& uri,
                                     const std::optional<NavigationSource>& source);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags, gpointer self);
  void report_load_failure(const std::string& uri, const GError* error);
  void fit_to_image();
  void show_sized(int image_width, int image_height);
  bool decide_navigation(const std::string& uri);
  NewWindowResponse decide_new_window(const std::string& uri, std::unique_ptr<NewWindowRequest> request);
  void deliver(WindowEvent& event);

  GtkApp& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  GtkBox* box_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  GtkProgressBar* progress_ = nullptr;  // the main window's load progress
  NavigationHandler on_navigation_;
  NewWindowHandler on_new_window_;
  bool show_when_ready_ = false;
  bool zoom_hotkeys_ = false;
  bool history_keys_ = false;
  std::string expected_load_;  // a load we started: a main-frame navigation
  std::string refused_uri_;    // refused by the web process before its request
  std::string approved_uri_;   // the last main-frame navigation allowed before its request
  std::string deferred_uri_;   // the last http(s) navigation left to its response, fragment kept
  std::string tls_failed_uri_; // the main-frame load whose certificate was just refused
  // The URL of the document shown: the view's own URL is already the one
  // being loaded while a load is pending.
  std::string shown_uri_;
  bool load_pending_ = false;
  // A real click or key press on the web view, not yet spent on handing a
  // URL to another application.
  bool gesture_armed_ = false;
  // The origin the main frame stays in (none for a preview); set for
  // windows whose main-frame requests the web process decides.
  bool contained_ = false;
  std::string contained_origin_;
  std::optional<NavigationSource> source_;  // the last reported click or form
  FrameTouches touches_;                    // in the shown document's frames
  std::string leave_gesture_uri_;  // a scripted navigation a real press started
  bool apply_features_ = false;
  bool popup_ = false;        // a preview, built from another view's request
  bool fit_pending_ = false;  // shown once its image's size is known
  PhysicalSize last_size_;
  int last_x_ = INT32_MIN, last_y_ = INT32_MIN;
  double last_scale_ = 0;
  Geometry normal_;
  bool maximized_ = false, fullscreen_ = false;
  std::optional<WindowGeometry> restored_;
  // The last size asked for, until a state change must follow it.
  std::optional<std::pair<int, int>> asked_size_;
  std::map<std::string, std::set<uint64_t>> listeners_;
  GDBusConnection* session_bus_ = nullptr;  // for the launcher count
};

struct Services;

class GtkApp final : public App {
 public:
  GtkApp(Builder builder, std::shared_ptr<const AppContext> context);
  ~GtkApp() override;

  // Main thread, before the loop runs: the display, the web context, the
  // schemes and the services.
  Result<void> init();
  int run(RunEventHandler on_run_event);
  bool secondary() const { return secondary_; }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Result<void> dispatch(std::function<void()> task) override;
  void exit(int code) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<std::shared_ptr<Window>> create_window(WindowOptions options) override;
  std::string asset_origin() const override { return "tvk-app://localhost"; }

  Folders& folders() override;
  Opener& opener() override;
  WindowStateStore& window_state() override;
  GlobalShortcuts& global_shortcuts() override;
  DeepLinks& deep_links() override;
  Notifications& notifications() override;
  Dialogs& dialogs() override;
  Autostart& autostart() override;
  Menus& menus() override;
  Tray& tray() override;
  FileManager& file_manager() override;
  DefaultBrowser& default_browser() override;
  AuthSessions& auth_sessions() override;
  TaskPool& tasks() override;

  // Posts to the main loop (never runs at once); fails once the loop ended.
  Result<void> post(std::function<void()> task);
  // Runs `f` on the main thread and waits for its result.
  template <class T, class F>
  Result<T> on_main(F f) {
    if (is_main_thread()) return f();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    auto fn = std::make_shared<F>(std::move(f));  // may be move-only
    auto posted = post([promise, fn] { promise->set_value((*fn)()); });
    if (!posted) return posted.error();
    try {
      return future.get();
    } catch (const std::future_error&) {
      return make_error("the main loop ended before answering");
    }
  }

  const Builder& builder() const { return builder_; }
  const AppContext& context() const { return *context_; }
  WebKitWebContext* web_context() const { return web_context_; }
  // The web processes refuse this page's main-frame requests outside
  // `origin` before sending them (see the web process extension).
  void contain_page(uint64_t page_id, const std::string& origin);
  // Whether a page of `host` that showed `certificate` with `errors` is one
  // this build lets through on purpose (the development certificate).
  bool trusted_on_purpose(GTlsCertificate* certificate, GTlsCertificateFlags errors, std::string_view host) const;
  std::shared_ptr<GtkWindowImpl> window_of(WebKitWebView* view);
  void window_destroyed(const std::string& label);
  std::vector<std::shared_ptr<GtkWindowImpl>> windows();
  void set_permission_check(PermissionCheck check) { permission_check_ = std::move(check); }
  // The check every page command passes before any handler runs: nothing
  // when `command` may run for the document of `origin` ("" or "null" when
  // opaque) in `window`, else the refusal.
  std::optional<std::string> command_refusal(const std::string& command, const GtkWindowImpl& window,
                                             const std::string& origin) const;
  // A snapshot take or put the web process asks for on a page's behalf:
  // the same check, then the shell's handler; one reply on every path.
  static gboolean on_snapshot_message(WebKitWebView* view, WebKitUserMessage* message, gpointer app);
  // Held by a snapshot's copy on a pool thread, which uses the app: run()
  // does not return while one is held.
  std::shared_ptr<void> hold_snapshot_copy() { return snapshot_copies_.hold(); }
  const std::string& identifier() const { return identifier_; }
  const std::vector<std::string>& page_scripts() const { return page_scripts_; }
  // The page API and its channel's relay, into every frame of the views
  // that use `content` (nothing when the build has no global page API).
  void add_page_api(WebKitUserContentManager* content) const;
  Services& services() { return *services_; }
  // Main thread. A desktop only lets a window come forward on a user's
  // action: `f` runs with the token that proves one (a second launch's, the
  // tray host's), which the first window that takes the focus spends.
  void with_activation_token(const std::string& token, const std::function<void()>& f);
  std::string take_activation_token();

 private:
  static void handle_ipc(WebKitURISchemeRequest* request, gpointer self);
  static void handle_asset(WebKitURISchemeRequest* request, gpointer self);
  void ipc(WebKitURISchemeRequest* request);
  void run_command(WebKitURISchemeRequest* request, std::shared_ptr<GtkWindowImpl> window,
                   std::string command, std::string args, const std::string& origin);
  bool platform_command(CommandCall& call, GtkWindowImpl& window);
  void drain();
  void close_queue();
  void second_launch(SecondLaunch launch);
  void snapshot_take_message(WebKitWebView* view, WebKitUserMessage* message);
  void snapshot_put_message(WebKitWebView* view, WebKitUserMessage* message);
  void hand_over(const SecondLaunch& launch);

  Builder builder_;
  std::shared_ptr<const AppContext> context_;
  std::string identifier_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  bool secondary_ = false;
  std::unique_ptr<SingleInstance> instance_;
  // Main thread: launches that came before the setup hook had run.
  bool set_up_ = false;
  std::vector<SecondLaunch> early_launches_;
  std::string activation_token_;  // main thread, see with_activation_token

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool queue_closed_ = false;

  RunningWork snapshot_copies_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;

  WebKitWebContext* web_context_ = nullptr;
  std::map<uint64_t, std::string> contained_pages_;  // page id -> origin
  GVariant* containment_data() const;
  std::vector<std::pair<GTlsCertificate*, std::string>> allowed_certificates_;  // with the host each is for
  PermissionCheck permission_check_;
  std::unique_ptr<Services> services_;
  RunEventHandler on_run_event_;
  std::vector<std::string> page_scripts_;
};

// Test builds: the end-to-end driver script named by TVK_TEST_SCRIPT, into
// every frame of the views that use `content`. Nothing in other builds.
void add_test_driver_script(WebKitUserContentManager* content);

// The web view's JSON-safe script that hands a payload to the page's
// listeners with the given ids.
std::string delivery_script(const std::string& event, const std::set<uint64_t>& ids,
                            const std::string& payload_json);

}  // namespace tvk::platform::gtk
