/*
 * Starts the shell. `run` answers info flags, parses the site origin, makes the platform builder
 * and builds the application context on a thread with a large stack, then has the backend build
 * and run the application, which is kept for the whole process. The builder's setup hook stores
 * the application in a shared atomic slot that the command handler reads, then calls `setup_app`.
 * `setup_app` works in a fixed order: it resolves the data paths, loads the settings and the auth
 * queue, and installs the shared state. It then creates the hidden main window, restores its
 * geometry and shows it unless hidden. Last it starts the probe, menus, shortcut, deep-link intake
 * and background loop.
 */
#include "lib/startup.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include "lib/diagnostics.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "lib/app_state_access.h"
#include "lib/auth_intake.h"
#include "lib/auth_queue.h"
#include "lib/background_loop.h"
#include "lib/commands.h"
#include "lib/info_flags.h"
#include "lib/init_script.h"
#include "lib/main_window.h"
#include "lib/menu_actions.h"
#include "lib/navigation.h"
#include "lib/reachability.h"
#include "lib/restore_menu.h"
#include "lib/settings.h"
#include "lib/tray_menus.h"
#include "platform/services.h"
#include "platform/shortcut.h"
#include "platform/single_instance.h"

namespace tvk {

namespace {

using platform::App;

// 8 × 1024 × 1024 = 8,388,608 bytes, the stack given to the context thread.
constexpr size_t kContextStackBytes = 8u * 1024 * 1024;

// --- Attachment points: each later feature replaces its hook's body. -------


// ---------------------------------------------------------------------------

struct DataPaths {
  // The three config files sit in the config folder and the backups folder in the data folder;
  // each stays absent when its folder cannot be resolved.
  std::optional<std::filesystem::path> settings, auth_callbacks, auth_trace, backups;
};

// Each folder is asked for anew per path; an unresolvable folder leaves its
// paths absent.
DataPaths resolve_data_paths(App& app) {
  DataPaths p;
  if (auto dir = app.folders().config_dir()) p.settings = *dir / "settings.json";
  if (auto dir = app.folders().config_dir()) p.auth_callbacks = *dir / "auth-callbacks.json";
  if (auto dir = app.folders().config_dir()) p.auth_trace = *dir / "auth-trace.jsonl";
  if (auto dir = app.folders().data_dir()) p.backups = *dir / "backups";
  return p;
}

void register_global_shortcut(App& app, const std::string& hotkey) {
  // An empty hotkey means no shortcut and no message.
  if (hotkey.empty()) return;
  auto shortcut = platform::parse_shortcut(hotkey);
  // A hotkey that cannot be parsed, or cannot be registered, only prints a line; start-up goes on
  // without it.
  if (!shortcut) {
    print_line("[tvk] 全体キー " + hotkey + " を読めなかった: " + shortcut.message());
    return;
  }
  if (auto registered = app.global_shortcuts().register_shortcut(*shortcut); !registered)
    print_line("[tvk] 全体キー " + hotkey + " を登録できなかった: " + registered.message());
}

void start_deep_link_intake(App& app) {
  // The handler is installed before the launch URLs are read, so URLs opened later still reach
  // `on_deep_link_urls`.
  app.deep_links().on_open_urls([&app](const std::string& payload) { on_deep_link_urls(app, payload); });
  auto launched = app.deep_links().launch_urls();
  if (!launched) return;
  // Launch texts that do not parse as URLs are dropped, and each parsed one goes to
  // `accept_auth_callback` tagged "deeplink", its result ignored.
  for (const auto& text : *launched)
    if (auto url = parse_url(text)) (void)accept_auth_callback(app, *url, "deeplink");
}

platform::WindowOptions main_window_options(App& app, const Url& start_url, std::string script) {
  platform::WindowOptions o;
  o.label = MAIN_WINDOW_LABEL;
  o.url = start_url.href();
  o.title = PRODUCT_NAME;
  o.inner_size = platform::LogicalSize{1440, 900};
  o.min_inner_size = platform::LogicalSize{400, 560};
  o.background = platform::Rgba{255, 252, 247, 255};
  // Created invisible: `setup_app` shows it only after applying the saved geometry.
  o.visible = false;
  o.zoom_hotkeys = true;
  o.history_keys = true;
  o.initialization_script = std::move(script);
  o.on_navigation = [&app](const Url& url) { return on_main_navigation(app, url); };
  o.contained_origin = site_origin_text();
  // The new-window request is moved into the handler, which then owns it.
  o.on_new_window = [&app](const Url& url, const platform::NewWindowFeatures& features,
                           std::unique_ptr<platform::NewWindowRequest> request) {
    return on_main_new_window(app, url, features, std::move(request));
  };
  return o;
}

// Lives on the calling thread's stack: the assets are moved in and the worker fills `context`; the
// thread is joined before it is read.
struct ContextJob {
  platform::AssetTable assets;
  std::shared_ptr<const platform::AppContext> context;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context = std::make_shared<const platform::AppContext>(config::build_app_context(std::move(job->assets)));
  return nullptr;
}

// Threads that outlive the run loop (probes, the background loop) still
// hold the application, so it is never destroyed: it lives as long as the
// process, reachable from here.
App& keep_for_process(std::unique_ptr<App> app) {
  // Allocated with `new` and never deleted, so no static destructor tears the applications down at
  // exit.
  static auto* kept = new std::vector<std::unique_ptr<App>>();
  kept->push_back(std::move(app));
  return *kept->back();
}

}  // namespace

bool has_hidden_flag(const std::vector<std::string>& args) {
  // `args` includes the program path, so an `argv[0]` of exactly "--hidden" also counts.
  for (const auto& a : args)
    if (a == HIDDEN_FLAG) return true;
  return false;
}

Url choose_start_url(const Url& site_url, std::string_view start_path) {
  // `start_path` is resolved relative to the site URL; an unparsable path, or one `is_site_url`
  // rejects, falls back to the site URL itself.
  auto resolved = parse_url(start_path, &site_url);
  if (resolved && is_site_url(*resolved)) return *resolved;
  return site_url;
}

platform::Builder make_builder(const Url& site_url, bool hidden, std::vector<std::string> args) {
  using platform::Addon;
  platform::Builder b;
  b.addons = {Addon::SingleInstance, Addon::DeepLinks, Addon::Dialogs,   Addon::Opener,
              Addon::Notifications,  Addon::WindowState, Addon::Autostart, Addon::GlobalShortcut};
  b.on_second_instance = on_second_instance;
  b.window_state.file_name = ".window-state.json";
  b.window_state.flags = platform::kStateAll;
  // The main window is left out of the automatic restore; `setup_app` restores it itself while it
  // is still hidden.
  b.window_state.skip_initial_restore = {MAIN_WINDOW_LABEL};
  b.window_state.transient_prefixes = {PREVIEW_LABEL_PREFIX};
  b.autostart.identifier = BUNDLE_IDENTIFIER;
  // Launches at login pass "--hidden", so the window is created but not shown.
  b.autostart.args = {HIDDEN_FLAG};
  b.on_shortcut = on_global_shortcut;

  // The command channel's handler gets no application handle; the setup
  // hook supplies it, and no page can call before setup made the window.
  auto app_slot = std::make_shared<std::atomic<App*>>(nullptr);
  // Before setup has stored the application, every command is answered false.
  b.on_command = [app_slot](platform::CommandCall& call) {
    App* app = app_slot->load();
    return app != nullptr && invoke_handler(*app, call);
  };
  b.on_menu_event = on_menu_event;
  b.on_window_event = on_window_event;
  // `site_url` and `hidden` are captured by value, since the hook runs after `make_builder` has
  // returned.
  b.setup = [app_slot, site_url, hidden](App& app) {
    app_slot->store(&app);
    return setup_app(app, site_url, hidden);
  };
  b.args = std::move(args);
  return b;
}

Result<std::shared_ptr<const platform::AppContext>> build_context_on_thread(platform::AssetTable assets) {
  ContextJob job{std::move(assets), nullptr};
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return Error{std::strerror(e)};
  // A stack-size error is kept in `e`, so the thread is not created, but `attr` is still
  // destroyed.
  int e = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  if (e == 0) e = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (e != 0) return Error{std::string("the context thread could not be started: ") + std::strerror(e)};
  // The join must come before `job.context` is read, because the worker writes it.
  if (int j = pthread_join(thread, nullptr); j != 0) return Error{std::strerror(j)};
  return job.context;
}

Result<void> setup_app(App& app, const Url& site_url, bool hidden) {
  // 1-2
  const DataPaths paths = resolve_data_paths(app);
  const Settings settings = load_settings(paths.settings);

  // 3-4: the queue is loaded, pruned and written before anything can accept a callback.
  AuthQueue queue = load_auth_queue(paths.auth_callbacks);
  startup_auth_queue_upkeep(paths.auth_callbacks, queue, now_ms());

  // 5: the state exists before the main window, so every handler finds it.
  auto state = std::make_shared<AppState>(AppStateInit{site_url, std::move(queue), paths.auth_callbacks, settings,
                                                       paths.settings, paths.auth_trace, paths.backups});
  app.state().manage(std::move(state));

  // 6-8
  const Url start_url = choose_start_url(site_url, settings.start_path);
  std::string script = main_init_script(site_origin_text(), BUNDLE_IDENTIFIER);
  // A window that cannot be created fails the whole setup with its error.
  auto created = app.create_window(main_window_options(app, start_url, std::move(script)));
  if (!created) return created.error();
  platform::Window& window = **created;

  // 9-10: the window is still hidden, so nobody sees the saved geometry applied.
  (void)app.window_state().restore(window, WINDOW_STATE_FLAGS);
  if (!hidden) {
    (void)window.show();
    (void)window.set_focus();
  }

  // 11
  auto size = window.inner_size();
  if (!size) return size.error();
  // The webview is sized only when both dimensions are non-zero; a size of 0×900 skips this step.
  if (size->width != 0 && size->height != 0)
    if (auto sized = window.set_webview_size(*size); !sized) return sized.error();

  // 12-17
  start_reachability_probe(app, start_url);
  install_tray_and_menus(app);
  rebuild_restore_menu(app);
  register_global_shortcut(app, settings.hotkey);
  start_deep_link_intake(app);
  start_background_loop(app);
  return {};
}

int run(platform::Backend& backend, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Info flags are answered before anything else is built. A known flag prints to stdout and
  // returns 0, an unknown one to stderr and returns 2, and a failed flush returns 1.
  if (const InfoRequest info = find_info_flag(args); info.flag != InfoFlag::None) {
    const std::string text = info_text(info);
    const bool unknown = info.flag == InfoFlag::Unknown;
    std::FILE* out = unknown ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), out);
    return std::fflush(out) == 0 ? (unknown ? 2 : 0) : 1;
  }
  const bool hidden = has_hidden_flag(args);

  // The site origin must parse as a URL, or the program ends with 1 before any builder exists.
  auto site_url = parse_url(site_origin_text());
  if (!site_url) {
    print_line(std::string(STARTUP_FAILED) + ": the site origin " + site_origin_text() + " is not a URL");
    return 1;
  }

  platform::Builder builder = make_builder(*site_url, hidden, std::move(args));
  // The context is complete, its thread already joined, before the backend sees the builder.
  auto context = build_context_on_thread(config::build_asset_table());
  if (!context) {
    print_line(std::string(STARTUP_FAILED) + ": " + context.message());
    return 1;
  }
  auto app = backend.build(std::move(builder), std::move(context).value());
  // A second launch whose running instance did not answer: nothing to fix
  // in this program, only a line saying why it ends.
  if (!app && app.message() == platform::SECOND_LAUNCH_UNANSWERED) {
    print_diagnostic(app.message());
    return 1;
  }
  if (!app) {
    print_line(std::string(STARTUP_FAILED) + ": " + app.message());
    return 1;
  }
  // `backend.run` gets a reference to the application held by `keep_for_process`, so threads left
  // running after the loop can still use it.
  return backend.run(keep_for_process(std::move(app).value()), on_run_event);
}

}  // namespace tvk
