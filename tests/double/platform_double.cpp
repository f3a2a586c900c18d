/*
 * Implements the fake platform for core unit tests: each window and service records the requests
 * it gets, in its own vectors or the app's shared EventLog, and checks its Failures set so a test
 * can make a named operation return "fake: <op> failed". FakeWindow keeps a State under its own
 * mutex; its mutators change it roughly as a window manager would, while the test reads or
 * overwrites it directly. FakeApp owns every service and the label-to-window map, and dispatch
 * runs tasks at once on its creating thread but queues them from other threads until drain().
 * FakeBackend builds a FakeApp, runs the builder's setup and then replays scripted run events,
 * while FakeResponder and StderrCapture collect command answers and stderr output.
 */
#include "double/platform_double.h"

#include "platform/command_args.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace tvk::testing {

// ---------------------------------------------------------------------------

void EventLog::add(std::string line) {
  // Each method takes the mutex, so windows and services may log from any thread at once.
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}
std::vector<std::string> EventLog::lines() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while other threads keep logging.
  return lines_;
}
int EventLog::index_of(const std::string& line) const {
  std::lock_guard lock(mutex_);
  // Linear scan, so with duplicates the earliest wins: for {"main.show", "main.hide",
  // "main.show"}, index_of("main.show") is 0.
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i] == line) return static_cast<int>(i);
  return -1;
}
void EventLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void Failures::fail(const std::string& op, bool on) {
  std::lock_guard lock(mutex_);
  // A set, so repeating fail(op) is harmless and a single fail(op, false) turns it off again.
  if (on)
    ops_.insert(op);
  else
    ops_.erase(op);
}
bool Failures::should_fail(const std::string& op) const {
  std::lock_guard lock(mutex_);
  return ops_.count(op) != 0;
}

// ---------------------------------------------------------------------------

FakeWindow::FakeWindow(FakeApp& app, platform::WindowOptions options)
    : app_(app), label_(options.label), options_(std::move(options)) {
  // Visibility, URL and inner size come from the options and scale starts at 1.0; `normal` stays
  // {0, 0} unless the test sets it with set_state, so leaving maximized or fullscreen then yields
  // a 0x0 inner size.
  state_.visible = options_.visible;
  state_.url = options_.url;
  if (options_.inner_size)
    state_.inner = {static_cast<uint32_t>(options_.inner_size->width),
                    static_cast<uint32_t>(options_.inner_size->height)};
}

// The log line is written before the failure check, so a failed call still shows in the log;
// callers touch state only after this succeeds.
Result<void> FakeWindow::act(const std::string& op) {
  app_.log.add(label_ + "." + op);
  if (failures.should_fail(op)) return failures.error(op);
  return {};
}

Result<void> FakeWindow::show() {
  if (auto r = act("show"); !r) return r;
  std::lock_guard lock(mutex_);
  state_.visible = true;
  return {};
}
Result<void> FakeWindow::hide() {
  if (auto r = act("hide"); !r) return r;
  std::lock_guard lock(mutex_);
  state_.visible = false;
  // Hiding also drops focus; showing again does not give it back.
  state_.focused = false;
  return {};
}
Result<void> FakeWindow::minimize() {
  if (auto r = act("minimize"); !r) return r;
  std::lock_guard lock(mutex_);
  state_.minimized = true;
  // Minimizing drops focus but leaves `visible` set; unminimize restores neither focus nor
  // anything else.
  state_.focused = false;
  return {};
}
Result<void> FakeWindow::unminimize() {
  if (auto r = act("unminimize"); !r) return r;
  std::lock_guard lock(mutex_);
  state_.minimized = false;
  return {};
}
Result<void> FakeWindow::set_focus() {
  if (auto r = act("set_focus"); !r) return r;
  std::lock_guard lock(mutex_);
  state_.focused = true;
  return {};
}
Result<bool> FakeWindow::is_visible() {
  // Queries skip act(): they are never logged, only checked for failure.
  if (failures.should_fail("is_visible")) return failures.error("is_visible");
  std::lock_guard lock(mutex_);
  return state_.visible;
}
Result<bool> FakeWindow::is_focused() {
  if (failures.should_fail("is_focused")) return failures.error("is_focused");
  std::lock_guard lock(mutex_);
  return state_.focused;
}
Result<platform::PhysicalSize> FakeWindow::inner_size() {
  if (failures.should_fail("inner_size")) return failures.error("inner_size");
  std::lock_guard lock(mutex_);
  return state_.inner;
}
Result<platform::LogicalSize> FakeWindow::logical_inner_size() {
  if (failures.should_fail("logical_inner_size")) return failures.error("logical_inner_size");
  std::lock_guard lock(mutex_);
  // Physical divided by scale: inner 1600x1200 at scale 2.0 gives 800x600.
  return platform::LogicalSize{state_.inner.width / state_.scale, state_.inner.height / state_.scale};
}
Result<double> FakeWindow::scale_factor() {
  if (failures.should_fail("scale_factor")) return failures.error("scale_factor");
  std::lock_guard lock(mutex_);
  return state_.scale;
}
Result<void> FakeWindow::set_inner_size(platform::LogicalSize size) {
  if (auto r = act("set_inner_size"); !r) return r;
  std::lock_guard lock(mutex_);
  // Multiplied by the scale and truncated to whole pixels: 800.5 x 600 at scale 2.0 becomes
  // 1601x1200.
  state_.inner = {static_cast<uint32_t>(size.width * state_.scale), static_cast<uint32_t>(size.height * state_.scale)};
  return {};
}
Result<void> FakeWindow::set_min_inner_size(std::optional<platform::LogicalSize>) {
  // Keeps no minimum size; only the log line and the failure check happen.
  return act("set_min_inner_size");
}
// The op name logged, "always_on_top" or "not_always_on_top", is also the name a test must fail.
Result<void> FakeWindow::set_always_on_top(bool on) { return act(on ? "always_on_top" : "not_always_on_top"); }
Result<platform::WindowPlacement> FakeWindow::placement() {
  if (failures.should_fail("placement")) return failures.error("placement");
  std::lock_guard lock(mutex_);
  // Reports the stored normal size, not the current inner size.
  return platform::WindowPlacement{state_.maximized, state_.fullscreen, state_.normal};
}
Result<void> FakeWindow::set_maximized(bool on) {
  if (auto r = act(on ? "maximize" : "unmaximize"); !r) return r;
  std::lock_guard lock(mutex_);
  state_.maximized = on;
  // The normal size comes back only when neither state remains: with normal 800x600 at scale 1.5,
  // unmaximizing while not fullscreen sets inner to 1200x900, but unmaximizing while fullscreen
  // leaves inner as it is.
  if (!on && !state_.fullscreen)
    state_.inner = {static_cast<uint32_t>(state_.normal.width * state_.scale),
                    static_cast<uint32_t>(state_.normal.height * state_.scale)};
  return {};
}
Result<void> FakeWindow::set_fullscreen(bool on) {
  if (auto r = act(on ? "fullscreen" : "unfullscreen"); !r) return r;
  std::lock_guard lock(mutex_);
  state_.fullscreen = on;
  // Mirrors set_maximized: unfullscreening while still maximized keeps the current inner size.
  if (!on && !state_.maximized)
    state_.inner = {static_cast<uint32_t>(state_.normal.width * state_.scale),
                    static_cast<uint32_t>(state_.normal.height * state_.scale)};
  return {};
}
Result<void> FakeWindow::set_badge_count(std::optional<int64_t> count) {
  // The op name carries the count, e.g. "badge 3" or "badge none", so a test fails one exact
  // value.
  return act("badge " + (count ? std::to_string(*count) : std::string("none")));
}
Result<void> FakeWindow::set_busy(bool busy) { return act(busy ? "busy" : "not_busy"); }
Result<std::string> FakeWindow::url() {
  if (failures.should_fail("url")) return failures.error("url");
  std::lock_guard lock(mutex_);
  return state_.url;
}
Result<void> FakeWindow::navigate(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check and the parse, so navigations() lists failed, unparsable
    // and refused requests too.
    navigations_.push_back(url);
  }
  if (auto r = act("navigate"); !r) return r;
  auto parsed = parse_url(url);
  if (!parsed) return Error{"fake: navigate to an unparsable URL"};
  // The decision runs outside the lock: it may query this window.
  bool allowed = !options_.on_navigation || options_.on_navigation(*parsed);
  // A refused navigation still returns success and leaves the URL unchanged; an allowed one stores
  // the parsed href form, which can differ from the text given.
  if (allowed) {
    std::lock_guard lock(mutex_);
    state_.url = parsed->href();
  }
  return {};
}
Result<void> FakeWindow::eval(const std::string& script) {
  {
    std::lock_guard lock(mutex_);
    // The script is kept even when the call then fails.
    evals_.push_back(script);
  }
  return act("eval");
}
Result<void> FakeWindow::set_webview_size(platform::PhysicalSize size) {
  // act() logs and checks "set_webview_size WxH", so a test can fail one size; the plain name is
  // checked next and fails every size, after the log line has been written.
  if (auto r = act("set_webview_size " + std::to_string(size.width) + "x" + std::to_string(size.height)); !r)
    return r;
  if (failures.should_fail("set_webview_size")) return failures.error("set_webview_size");
  std::lock_guard lock(mutex_);
  webview_sizes_.push_back(size);
  state_.webview_size = size;
  return {};
}
Result<void> FakeWindow::emit(const std::string& event, const std::string& payload_json) {
  if (auto r = act("emit " + event); !r) return r;
  std::lock_guard lock(mutex_);
  // Unlike navigate and eval, an emit is recorded only when it succeeds.
  emits_.push_back({event, payload_json});
  return {};
}

// A snapshot: later changes to the window do not show in it.
FakeWindow::State FakeWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}
void FakeWindow::set_state(const State& state) {
  // The test-side setters bypass act(): no log line and no failure check.
  std::lock_guard lock(mutex_);
  state_ = state;
}
void FakeWindow::set_url(std::string url) {
  std::lock_guard lock(mutex_);
  state_.url = std::move(url);
}
void FakeWindow::set_inner(platform::PhysicalSize size) {
  std::lock_guard lock(mutex_);
  state_.inner = size;
}
void FakeWindow::set_shown(bool visible, bool focused, bool minimized) {
  std::lock_guard lock(mutex_);
  state_.visible = visible;
  state_.focused = focused;
  state_.minimized = minimized;
}
std::vector<std::string> FakeWindow::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}
std::vector<std::string> FakeWindow::evals() const {
  std::lock_guard lock(mutex_);
  return evals_;
}
void FakeWindow::clear_evals() {
  std::lock_guard lock(mutex_);
  // Only evals are cleared; navigations, emits and webview sizes stay.
  evals_.clear();
}
std::vector<FakeWindow::Emit> FakeWindow::emits() const {
  std::lock_guard lock(mutex_);
  return emits_;
}
std::vector<platform::PhysicalSize> FakeWindow::webview_sizes() const {
  std::lock_guard lock(mutex_);
  return webview_sizes_;
}

// ---------------------------------------------------------------------------

Result<std::filesystem::path> FakeFolders::config_dir() {
  // An unset folder is an error; any set path, even an empty one, is returned as is.
  if (!config) return Error{"fake: no configuration folder"};
  return *config;
}
Result<std::filesystem::path> FakeFolders::data_dir() {
  if (!data) return Error{"fake: no data folder"};
  return *data;
}

Result<void> FakeOpener::open_url(const std::string& url) {
  // Opened URLs are recorded only on success.
  if (failures.should_fail("open_url")) return failures.error("open_url");
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}
std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

Result<void> FakeWindowState::save(uint32_t flags) {
  // The log line and the recorded flags come before the failure check, so failed saves appear in
  // both the log and saves().
  log_.add("window_state.save");
  {
    std::lock_guard lock(mutex_);
    saves_.push_back(flags);
  }
  if (failures.should_fail("save")) return failures.error("save");
  return {};
}
Result<void> FakeWindowState::restore(platform::Window& window, uint32_t flags) {
  // The log line carries the window label, e.g. "window_state.restore main", so tests can order it
  // against that window's own lines.
  log_.add("window_state.restore " + window.label());
  {
    std::lock_guard lock(mutex_);
    restores_.emplace_back(window.label(), flags);
  }
  if (failures.should_fail("restore")) return failures.error("restore");
  return {};
}
std::vector<uint32_t> FakeWindowState::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}
std::vector<std::pair<std::string, uint32_t>> FakeWindowState::restores() const {
  std::lock_guard lock(mutex_);
  return restores_;
}

Result<void> FakeGlobalShortcuts::register_shortcut(const platform::Shortcut& shortcut) {
  // A failed register records nothing; unregister_all has no failure name and always succeeds.
  if (failures.should_fail("register")) return failures.error("register");
  std::lock_guard lock(mutex_);
  registered_.push_back(shortcut);
  return {};
}
Result<void> FakeGlobalShortcuts::unregister_all() {
  std::lock_guard lock(mutex_);
  registered_.clear();
  return {};
}
std::vector<platform::Shortcut> FakeGlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

Result<std::vector<std::string>> FakeDeepLinks::launch_urls() {
  // Unset is an error, while an empty vector is a success with no URLs.
  if (!launch) return Error{"fake: no launch URLs"};
  return *launch;
}
void FakeDeepLinks::on_open_urls(std::function<void(const std::string&)> handler) {
  handlers.push_back(std::move(handler));
}
void FakeDeepLinks::deliver(const std::string& payload_json) {
  // Handlers run synchronously on the caller's thread, in the order they subscribed.
  for (auto& h : handlers) h(payload_json);
}

Result<void> FakeNotifications::show(const std::string& title, const std::string& body,
                                     std::function<void()> on_click) {
  if (failures.should_fail("show")) return failures.error("show");
  // Both vectors grow only on success, so on_clicks[i] is the click handler of shown[i].
  shown.emplace_back(title, body);
  on_clicks.push_back(std::move(on_click));
  return {};
}

void FakeDialogs::message(const std::string& title, const std::string& text, platform::MessageKind style,
                          std::function<void()> done) {
  // Dialogs never fail and never answer by themselves: the callback is kept for the test to call
  // later.
  std::lock_guard lock(mutex_);
  shown_.push_back({"message", title, text, style, {}, {}});
  messages_done.push_back(std::move(done));
}
void FakeDialogs::confirm(const std::string& title, const std::string& text, platform::MessageKind style,
                          const std::string& ok, const std::string& cancel, std::function<void(bool)> answer) {
  std::lock_guard lock(mutex_);
  shown_.push_back({"confirm", title, text, style, {ok, cancel}, {}});
  confirm_answers.push_back(std::move(answer));
}
void FakeDialogs::open_file(const std::string& title, const std::vector<platform::FileFilter>& filters,
                            std::function<void(std::optional<std::filesystem::path>)> answer) {
  std::lock_guard lock(mutex_);
  // An open dialog has no text or style of its own, so those fields get an empty string and Info.
  shown_.push_back({"open", title, "", platform::MessageKind::Info, {}, filters});
  file_answers.push_back(std::move(answer));
}
void FakeDialogs::save_file(const std::string& title, const std::vector<platform::FileFilter>& filters,
                            const std::string& default_name,
                            std::function<void(std::optional<std::filesystem::path>)> answer) {
  std::lock_guard lock(mutex_);
  // The save dialog's proposed name is stored in `text`.
  shown_.push_back({"save", title, default_name, platform::MessageKind::Info, {}, filters});
  file_answers.push_back(std::move(answer));
}
// Callbacks still waiting are dropped, so their callers never receive an answer.
void FakeDialogs::clear() {
  std::lock_guard lock(mutex_);
  shown_.clear();
  messages_done.clear();
  confirm_answers.clear();
  file_answers.clear();
}
std::vector<FakeDialogs::Shown> FakeDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

Result<bool> FakeAutostart::is_enabled() {
  // `enabled` changes only when the call succeeds, so a failed enable leaves the previous value.
  if (failures.should_fail("is_enabled")) return failures.error("is_enabled");
  return enabled;
}
Result<void> FakeAutostart::enable() {
  if (failures.should_fail("enable")) return failures.error("enable");
  enabled = true;
  return {};
}
Result<void> FakeAutostart::disable() {
  if (failures.should_fail("disable")) return failures.error("disable");
  enabled = false;
  return {};
}

Result<void> FakeMenuItem::set_text(const std::string& text) {
  // Menu item setters always succeed and edit the spec in place, where tests read it.
  spec.text = text;
  return {};
}
Result<void> FakeMenuItem::set_checked(bool checked) {
  spec.checked = checked;
  return {};
}
Result<void> FakeMenuItem::set_enabled(bool enabled) {
  spec.enabled = enabled;
  return {};
}

Result<std::vector<std::shared_ptr<platform::MenuItem>>> FakeSubmenu::items() {
  // Copies the child pointers, so edits made through the returned items land on these same
  // children.
  return std::vector<std::shared_ptr<platform::MenuItem>>(children.begin(), children.end());
}
Result<void> FakeSubmenu::remove_all() {
  children.clear();
  return {};
}
Result<void> FakeSubmenu::append(const platform::MenuItemSpec& item) {
  // Appended items are not added to FakeMenus' id maps, so item(id) does not find them.
  children.push_back(std::make_shared<FakeMenuItem>(item));
  return {};
}

void FakeMenus::add_tree(const std::vector<platform::MenuItemSpec>& specs) {
  for (const auto& s : specs) {
    // A submenu's children are built twice: once into sub->children and again by the recursive
    // call into `items`, so set_checked through item(id) does not change the object in
    // sub->children.
    if (s.kind == platform::MenuItemSpec::Kind::Submenu) {
      auto sub = std::make_shared<FakeSubmenu>();
      for (const auto& c : s.children) sub->children.push_back(std::make_shared<FakeMenuItem>(c));
      // Items or submenus with empty ids are skipped; a repeated id replaces the earlier entry.
      if (!s.id.empty()) submenus[s.id] = sub;
      add_tree(s.children);
    } else if (!s.id.empty()) {
      items[s.id] = std::make_shared<FakeMenuItem>(s);
    }
  }
}
Result<void> FakeMenus::set_menu_bar(const std::vector<platform::MenuItemSpec>& top_level) {
  if (failures.should_fail("set_menu_bar")) return failures.error("set_menu_bar");
  menu_bar = top_level;
  // Earlier trees are not cleared, so ids from a previous menu bar or the tray stay findable.
  add_tree(top_level);
  return {};
}
std::shared_ptr<platform::MenuItem> FakeMenus::item(const std::string& id) {
  auto it = items.find(id);
  // Null for an id no tree registered.
  return it == items.end() ? nullptr : it->second;
}
std::shared_ptr<platform::Submenu> FakeMenus::submenu(const std::string& id) {
  auto it = submenus.find(id);
  return it == submenus.end() ? nullptr : it->second;
}

Result<void> FakeTray::create(const std::vector<uint8_t>&, uint32_t, uint32_t, const std::string& tip,
                              const std::vector<platform::MenuItemSpec>& items, std::function<void()> click) {
  // The icon bytes and size are ignored; the tray menu goes into the shared FakeMenus so item(id)
  // finds tray items as well.
  if (failures.should_fail("create")) return failures.error("create");
  created = true;
  tooltip = tip;
  menu = items;
  on_click = std::move(click);
  menus_.add_tree(items);
  return {};
}
Result<void> FakeTray::set_title(const std::optional<std::string>& t) {
  // Counted before the failure check, so failed updates count too.
  ++updates;
  if (failures.should_fail("set_title")) return failures.error("set_title");
  title = t;
  return {};
}
Result<void> FakeTray::set_tooltip(const std::string& t) {
  ++updates;
  if (failures.should_fail("set_tooltip")) return failures.error("set_tooltip");
  tooltip = t;
  return {};
}

Result<void> FakeFileManager::reveal(const std::filesystem::path& path,
                                     std::function<void(const std::string& error)> on_failed) {
  // "reveal" fails at once and records nothing; "reveal-later" records the path, calls on_failed
  // synchronously with the error text and still returns success.
  if (failures.should_fail("reveal")) return failures.error("reveal");
  revealed.push_back(path);
  if (failures.should_fail("reveal-later") && on_failed) on_failed(failures.error("reveal-later").message);
  return {};
}

Result<std::string> FakeDefaultBrowser::https_handler_id() {
  // Unset means the lookup fails; otherwise the stored id is returned.
  if (!handler_id) return Error{"fake: no default browser"};
  return *handler_id;
}

Result<void> FakeAuthSessions::start(const std::string& url, const std::string& callback_scheme,
                                     platform::Window& anchor,
                                     std::function<void(platform::AuthSessionCompletion)> d) {
  // Each start replaces `done`, so only the latest session's completion can be delivered by the
  // test.
  if (failures.should_fail("start")) return failures.error("start");
  started.push_back({url, callback_scheme, anchor.label()});
  done = std::move(d);
  is_running = true;
  return {};
}
void FakeAuthSessions::cancel() {
  // Counts every call, running or not; `done` is not called.
  ++cancels;
  is_running = false;
}

void FakeTaskPool::spawn(std::function<void()> task) {
  // Nothing runs here; spawn and spawn_blocking share one FIFO, so tasks run in the order they
  // were spawned.
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}
void FakeTaskPool::spawn_blocking(std::function<void()> task) { spawn(std::move(task)); }
size_t FakeTaskPool::pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}
size_t FakeTaskPool::run_all() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // The lock is released before each task runs, so a task may spawn more and those run in this
      // same call.
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

// ---------------------------------------------------------------------------

FakeApp::FakeApp() : main_thread_(std::this_thread::get_id()) {}
FakeApp::~FakeApp() = default;

Result<void> FakeApp::dispatch(std::function<void()> task) {
  // The failure check comes first; on the creating thread the task then runs inline before
  // dispatch returns.
  if (failures.should_fail("dispatch")) return failures.error("dispatch");
  if (is_main_thread()) {
    task();
    return {};
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  // Wakes wait_queued callers after the lock is released.
  queued_cv_.notify_all();
  return {};
}

void FakeApp::exit(int code) {
  // Only records the code; a later call overwrites it, and nothing stops running.
  log.add("app.exit " + std::to_string(code));
  exit_code = code;
}

// Null for an unknown label.
std::shared_ptr<platform::Window> FakeApp::get_window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<platform::Window>> FakeApp::create_window(platform::WindowOptions options) {
  // Logged before the failure and duplicate checks, so every attempt shows in the log.
  log.add("create_window " + options.label);
  if (failures.should_fail("create_window")) return failures.error("create_window");
  std::unique_lock lock(mutex_);
  // A duplicate label fails without touching the map or created_.
  if (windows_.count(options.label)) return Error{"a window with the label `" + options.label + "` already exists"};
  auto label = options.label;
  auto window = std::make_shared<FakeWindow>(*this, std::move(options));
  windows_.emplace(label, window);
  created_.push_back(window);
  // Unlocked before the hook runs so it may call back into the app, e.g. fake_window(), without
  // deadlocking on this mutex.
  lock.unlock();
  if (on_create) on_create(*window);
  return std::shared_ptr<platform::Window>(window);
}

std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label, const std::string& url) {
  platform::WindowOptions options;
  options.label = label;
  options.url = url;
  auto window = std::make_shared<FakeWindow>(*this, std::move(options));
  std::lock_guard lock(mutex_);
  // Replaces any window with that label; it is not added to created_, not logged and on_create
  // does not run.
  windows_[label] = window;
  return window;
}

std::vector<std::shared_ptr<FakeWindow>> FakeApp::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

size_t FakeApp::drain() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // Same loop as FakeTaskPool::run_all: tasks run on the calling thread, and ones queued
      // meanwhile from other threads run in this call too.
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
}

size_t FakeApp::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool FakeApp::wait_queued(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts tasks already queued, and returns false if fewer than `count` are queued when the
  // timeout ends.
  return queued_cv_.wait_for(lock, timeout, [&] { return queue_.size() >= count; });
}

// ---------------------------------------------------------------------------

Result<std::unique_ptr<platform::App>> FakeBackend::build(platform::Builder b,
                                                         std::shared_ptr<const platform::AppContext> ctx) {
  // Inputs are recorded before build_error is checked, so a test can inspect the builder even when
  // build fails.
  builder = b;
  context = std::move(ctx);
  build_thread = std::this_thread::get_id();
  if (build_error) return Error{*build_error};
  auto made = std::make_unique<FakeApp>();
  app = made.get();
  // prepare runs on the new app before build returns, and so before run() starts setup.
  if (prepare) prepare(*made);
  return std::unique_ptr<platform::App>(std::move(made));
}

int FakeBackend::run(platform::App& a, platform::RunEventHandler handler) {
  on_run_event = handler;
  if (builder && builder->setup) {
    setup_result = builder->setup(a);
    // A failed setup returns 70 before any run event is delivered.
    if (!*setup_result) return 70;
  }
  for (auto event : run_events)
    if (handler) handler(a, event);
  // An exit code set on the most recently built app wins over the backend's own exit_code.
  if (app && app->exit_code) return *app->exit_code;
  return exit_code;
}

// ---------------------------------------------------------------------------

void FakeResponder::resolve(std::string json_value) {
  {
    std::lock_guard lock(mutex_);
    // Every call appends, so a second answer shows up in answers() rather than replacing the
    // first.
    answers_.push_back({true, std::move(json_value), nullptr});
  }
  cv_.notify_all();
}
void FakeResponder::reject(std::string json_value) {
  {
    std::lock_guard lock(mutex_);
    answers_.push_back({false, std::move(json_value), nullptr});
  }
  cv_.notify_all();
}
void FakeResponder::resolve_text(std::shared_ptr<const std::string> text) {
  {
    std::lock_guard lock(mutex_);
    // Keeps the JSON-quoted text for callers that read `json`, and the original pointer in `text`.
    answers_.push_back({true, platform::json_quote(*text), std::move(text)});
  }
  cv_.notify_all();
}
bool FakeResponder::answered() const {
  std::lock_guard lock(mutex_);
  // True after any answer, rejections included.
  return !answers_.empty();
}
std::vector<FakeResponder::Answer> FakeResponder::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}
bool FakeResponder::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns true at once if an answer is already there; false on timeout.
  return cv_.wait_for(lock, timeout, [&] { return !answers_.empty(); });
}

TestCall make_call(std::string command, std::string args_json, std::shared_ptr<platform::Window> window) {
  TestCall t;
  t.responder = std::make_shared<FakeResponder>();
  t.call.command = std::move(command);
  t.call.args_json = std::move(args_json);
  // With no window the call gets an empty webview label.
  t.call.webview_label = window ? window->label() : std::string();
  t.call.window = std::move(window);
  t.call.responder = t.responder;
  return t;
}

// ---------------------------------------------------------------------------

StderrCapture::StderrCapture() {
  // Buffered stdio and iostream output is flushed first, so nothing written before the capture
  // ends up in the file.
  std::fflush(stderr);
  std::cerr.flush();
  std::string path = (std::filesystem::temp_directory_path() / "tvk-stderr-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) std::abort();
  file_ = path;
  // Saves the real stderr, points descriptor 2 at the file, then closes the extra descriptor since
  // 2 keeps the file open.
  saved_fd_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  // Flushing first puts the last captured output into the file before the real stderr is restored.
  std::fflush(stderr);
  std::cerr.flush();
  ::dup2(saved_fd_, 2);
  ::close(saved_fd_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

std::string StderrCapture::text() {
  // Flushes and rereads the whole file each time, so the text is everything since construction,
  // not just what is new.
  std::fflush(stderr);
  std::cerr.flush();
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tvk::testing
