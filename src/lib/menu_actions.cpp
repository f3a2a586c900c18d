/*
 * Turns menu item ids from both menus into actions on the main window, reminders, autostart, mini
 * mode, backups and the login trace. handle_menu_event tries the fixed table first, then the
 * "restore:" prefix, then data and trace ids with any "-menu" suffix stripped; other ids are
 * ignored. Actions that change a setting then update the checkmarks of every matching menu item.
 * The menus lock is taken after the settings or mini-mode lock is released, except when a reminder
 * save fails. The three hook functions are where menu actions reach backups and messages.
 */
#include "lib/menu_actions.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "lib/diagnostics.h"
#include "lib/app_state_access.h"
#include "lib/backup_flows.h"
#include "lib/main_window.h"
#include "lib/navigation.h"
#include "lib/settings.h"
#include "lib/show_message.h"
#include "lib/startup.h"
#include "lib/tray_menus.h"
#include "web_auth/login_session.h"

namespace tvk {

namespace {

using platform::App;

// The login session is cancelled before the exit, so it does not outlive the program.
void quit(App& app) {
  cancel_login_session(app);
  app.exit(0);
}

// One table row: an exact id and the function it runs.
struct MenuAction {
  std::string_view id;
  void (*run)(App&);
};

// Ids of both menus; the first match decides.
constexpr MenuAction kMenuActions[] = {
    {"show", show_main_window},
    {"quit", quit},
    {"open-quiz", [](App& a) { navigate_main(a, "/"); }},
    {"nav-quiz", [](App& a) { navigate_main(a, "/"); }},
    {"open-log", [](App& a) { navigate_main(a, "/log"); }},
    {"nav-log", [](App& a) { navigate_main(a, "/log"); }},
    {"open-plan", [](App& a) { navigate_main(a, "/dashboard"); }},
    {"nav-plan", [](App& a) { navigate_main(a, "/dashboard"); }},
    {"nav-ranking", [](App& a) { navigate_main(a, "/ranking"); }},
    {"nav-account", [](App& a) { navigate_main(a, "/account"); }},
    {"back", [](App& a) { eval_in_main(a, "history.back()"); }},
    {"forward", [](App& a) { eval_in_main(a, "history.forward()"); }},
    {"reload", [](App& a) { eval_in_main(a, "location.reload()"); }},
    {"remind-0", [](App& a) { set_reminder_hours(a, 0); }},
    {"remind-menu-0", [](App& a) { set_reminder_hours(a, 0); }},
    {"remind-1", [](App& a) { set_reminder_hours(a, 1); }},
    {"remind-menu-1", [](App& a) { set_reminder_hours(a, 1); }},
    {"remind-3", [](App& a) { set_reminder_hours(a, 3); }},
    {"remind-menu-3", [](App& a) { set_reminder_hours(a, 3); }},
    {"notify-test", show_test_notification},
    {"notify-test-menu", show_test_notification},
    {"autostart", toggle_autostart},
    {"autostart-menu", toggle_autostart},
    {"mini", toggle_mini_mode},
    {"mini-menu", toggle_mini_mode},
    {"open-browser", open_main_in_browser},
};

// "restore:NAME" passes NAME, possibly empty, on to the restore question.
constexpr std::string_view kRestorePrefix = "restore:";
constexpr const char* kTraceTitle = "ログイン診断";
// Both menus may append this suffix to the same data or trace id.
constexpr std::string_view kMenuSuffix = "-menu";

// Only the item whose hours equal `hours` is checked, and all others are unchecked; with no match,
// none stays checked.
void mark_reminders(MenuHandles& menus, uint32_t hours) {
  for (auto& [h, item] : menus.reminder_items) (void)item->set_checked(h == hours);
}

void mark_all(const std::vector<std::shared_ptr<platform::MenuItem>>& items, bool on) {
  for (const auto& item : items) (void)item->set_checked(on);
}

}  // namespace

// --- Attachment points -------------------------------------------------------

void data_menu_action_hook(App& app, std::string_view id) {
  // Any id other than these four does nothing.
  if (id == "data-backup") backup_now(app);
  else if (id == "data-export") export_backup(app);
  else if (id == "data-import") import_backup(app);
  else if (id == "data-reveal") reveal_backups_folder(app);
}
void restore_menu_action_hook(App& app, const std::string& name) { ask_restore(app, name); }

void show_message_hook(App& app, platform::MessageKind kind, const std::string& title, const std::string& text) {
  show_message(app, title, text, kind);
}

// ---------------------------------------------------------------------------

void on_menu_event(App& app, const std::string& item_id) { handle_menu_event(app, item_id); }

// Table matches are exact and win first. After that, "data-backup-menu" loses its suffix and
// becomes "data-backup", and even "auth-trace-menu-menu" becomes "auth-trace".
void handle_menu_event(App& app, std::string_view id) {
  for (const auto& action : kMenuActions) {
    if (action.id == id) {
      action.run(app);
      return;
    }
  }
  if (id.starts_with(kRestorePrefix)) {
    restore_menu_action_hook(app, std::string(id.substr(kRestorePrefix.size())));
    return;
  }
  // Ids with neither prefix are dropped before any stripping.
  if (!id.starts_with("data-") && !id.starts_with("auth-trace")) return;
  while (id.ends_with(kMenuSuffix)) id.remove_suffix(kMenuSuffix.size());
  if (id == "auth-trace") {
    reveal_auth_trace(app);
  } else if (id == "data-backup" || id == "data-export" || id == "data-import" || id == "data-reveal") {
    data_menu_action_hook(app, id);
  }
}

void navigate_main(App& app, std::string_view path) {
  AppState& state = app_state(app);
  // Only absolute paths are followed; "//x.example/a" would parse as a link to another host, so it
  // is refused.
  if (!path.starts_with("/") || path.starts_with("//")) return;
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  // Resolved against the site URL, so "/log" keeps the site's origin.
  auto url = parse_url(path, &state.site_url);
  if (!url) return;
  (void)window->navigate(url->href());
  // The window is brought forward after the navigation is started.
  show_main_window(app);
}

// The script runs in the main window's current page, and the window is then shown.
void eval_in_main(App& app, const std::string& script) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  (void)window->eval(script);
  show_main_window(app);
}

// Works on a copy of the settings and saves it first; the in-memory settings change only when the
// file was written, so memory and file agree.
void set_reminder_hours(App& app, uint32_t hours) {
  AppState& state = app_state(app);
  {
    auto settings = state.settings.lock();
    Settings updated = *settings;
    updated.reminder_hours = hours;
    // On failure, the menu items are set back to the stored hours while the settings lock is still
    // held.
    if (!save_settings(state.settings_path, updated)) {
      {
        // Settings before menus: the one place the two are held together.
        auto menus = state.menus.lock();
        mark_reminders(*menus, settings->reminder_hours);
      }
      print_line("[tvk] リマインド設定を保存できませんでした。設定は変更していません");
      return;
    }
    *settings = std::move(updated);
  }
  // Recorded only after a successful save, once the settings lock has been released.
  state.last_reminder_at.replace(MonotonicClock::now());
  auto menus = state.menus.lock();
  mark_reminders(*menus, hours);
}

// Clicking the notification brings the main window forward.
void show_test_notification(App& app) {
  (void)app.notifications().show(PRODUCT_NAME, TEST_NOTIFICATION_BODY, [&app] { show_main_window(app); });
}

// When the registration cannot be read, enabling is attempted.
void toggle_autostart(App& app) {
  platform::Autostart& autostart = app.autostart();
  auto registered = autostart.is_enabled();
  auto changed = registered.ok() && *registered ? autostart.disable() : autostart.enable();
  if (!changed) print_line("[tvk] ログイン時の起動を切り替えられなかった: " + changed.message());
  // The checkmarks follow the state read after the attempt, so they also match the platform when
  // the change failed.
  const bool on = autostart_enabled(app);
  auto menus = app_state(app).menus.lock();
  mark_all(menus->autostart_items, on);
}

namespace {

// Leaves always-on-top first, then restores the saved logical size, then maximizes or goes
// full-screen again if the window had been.
void return_from_mini(platform::Window& window, const SavedWindowSize& saved) {
  (void)window.set_always_on_top(false);
  (void)window.set_inner_size({saved.saved_width, saved.saved_height});
  if (saved.maximized) (void)window.set_maximized(true);
  if (saved.fullscreen) (void)window.set_fullscreen(true);
}

}  // namespace

// A saved size means the window is in mini mode. std::exchange empties the size on the way out, so
// the next toggle enters mini mode again.
void toggle_mini_mode(App& app) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  AppState& state = app_state(app);
  bool on = false;
  {
    auto mini = state.mini_mode.lock();
    std::optional<SavedWindowSize> saved = std::exchange(mini->saved, std::nullopt);
    if (saved) {
      return_from_mini(*window, *saved);
    } else {
      // A maximized or full-screen window leaves that state first (a window
      // manager keeps it at the screen's size otherwise).
      auto placement = window->placement();
      // The normal size is used only when both sides are at least 1; otherwise the current size
      // below is used.
      if (placement && (placement->maximized || placement->fullscreen) && placement->normal_size.width >= 1 &&
          placement->normal_size.height >= 1) {
        mini->saved = SavedWindowSize{placement->normal_size.width, placement->normal_size.height,
                                      placement->maximized, placement->fullscreen};
        if (placement->fullscreen) (void)window->set_fullscreen(false);
        if (placement->maximized) (void)window->set_maximized(false);
      } else {
        // Physical size divided by scale gives the logical size; for example, 1600x1000 at 2.0 is
        // saved as 800x500. A failed scale query counts as 1.0.
        auto scale = window->scale_factor();
        const double factor = scale.ok() ? *scale : 1.0;
        if (auto size = window->inner_size())
          mini->saved = SavedWindowSize{size->width / factor, size->height / factor};
      }
      (void)window->set_always_on_top(true);
      (void)window->set_inner_size(MINI_WINDOW_SIZE);
      // Only the entering branch turns the mini checkmarks on.
      on = true;
    }
  }
  {
    // Taken after the mini-mode lock is released, so the two locks are never held together here.
    auto menus = state.menus.lock();
    mark_all(menus->mini_items, on);
  }
  show_main_window(app);
}

// Runs on exit. The saved size stays in place; only the window is restored.
void size_before_mini_mode_for_exit(App& app) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  auto mini = app_state(app).mini_mode.lock();
  if (mini->saved) return_from_mini(*window, *mini->saved);
}

// Only an https page is handed to the default browser, and it is passed as the window reported it,
// not as parsed.
void open_main_in_browser(App& app) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  auto current = window->url();
  if (!current) return;
  auto url = parse_url(*current);
  if (!url || url->scheme != "https") return;
  (void)open_in_default_browser(app, *current);
}

void reveal_auth_trace(App& app) {
  AppState& state = app_state(app);
  // Without a trace path, nothing is shown at all.
  if (!state.auth_trace_path) return;
  // If the file exists, it is revealed; otherwise an information message says there is nothing
  // yet.
  if (path_exists(*state.auth_trace_path)) return reveal_in_finder(app, *state.auth_trace_path, kTraceTitle);
  show_message_hook(app, platform::MessageKind::Info, kTraceTitle, "まだ記録がありません。");
}

// Any stat failure, whatever its cause, counts as absent.
bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

void reveal_in_finder(App& app, const std::filesystem::path& path, const std::string& title) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  // When canonicalizing fails, the path as given is what the message shows.
  const std::filesystem::path place = ec ? path : canonical;
  // The error text passed in is not used; the message always names the place instead.
  auto tell = [&app, title, place](const std::string&) {
    show_message_hook(app, platform::MessageKind::Warning, title,
                      "ファイルマネージャーで開けませんでした。次の場所にあります。\n" + place.string());
  };
  if (ec) return tell(ec.message());
  // A failure reported at once or later through the callback leads to the same message.
  if (auto shown = app.file_manager().reveal(canonical, tell); !shown) tell(shown.message());
}

}  // namespace tvk
