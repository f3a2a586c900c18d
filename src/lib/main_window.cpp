/*
 * Implements showing, hiding, closing and toggling the window labelled "main", and routes platform
 * events that concern it. Each operation looks the window up by label and does nothing when it is
 * absent. The web view is sized after every show and on every resize or scale change. The window
 * state is saved before hiding or minimizing. On exit, the background loop stops, pending snapshot
 * writes are awaited, and any mini-mode size is undone.
 */
#include "lib/main_window.h"

#include <cstdio>
#include <string_view>

#include "lib/background_loop.h"
#include "lib/diagnostics.h"
#include "lib/reachability.h"
#include "lib/menu_actions.h"
#include "lib/storage_jobs.h"
#include "platform/services.h"

namespace tvk {

namespace {

constexpr std::string_view kResizeFailed = "[tvk] 画面の大きさを同期できませんでした";

// A zero side means the window is not laid out yet: leave the view alone.
void size_webview(platform::Window& window, platform::PhysicalSize size) {
  if (size.width == 0 || size.height == 0) return;
  // A failed resize is only reported; the window stays as it is.
  if (!window.set_webview_size(size)) print_line(kResizeFailed);
}

}  // namespace

void show_main_window(platform::App& app) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
  auto size = window->inner_size();
  // Without an inner size, the web view cannot be sized, so the line is printed and sizing is
  // skipped.
  if (!size) {
    print_line(kResizeFailed);
    return;
  }
  size_webview(*window, *size);
}

void hide_main_window(platform::App& app) {
  (void)app.window_state().save(WINDOW_STATE_FLAGS);
  if (auto window = app.get_window(MAIN_WINDOW_LABEL)) (void)window->hide();
}

void close_main_window(platform::App& app) {
  if (app.tray().has_host()) return hide_main_window(app);
  // Hidden with no tray icon shown anywhere, the program would seem gone:
  // it stays in the task bar instead, where the reopen paths still reach it.
  (void)app.window_state().save(WINDOW_STATE_FLAGS);
  if (auto window = app.get_window(MAIN_WINDOW_LABEL)) (void)window->minimize();
}

void toggle_main_window(platform::App& app) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  // If either query fails, the window counts as not visible or not focused, so it is shown.
  auto visible = window->is_visible();
  auto focused = window->is_focused();
  if (visible.ok() && *visible && focused.ok() && *focused)
    hide_main_window(app);
  else
    show_main_window(app);
}

void on_run_event(platform::App& app, platform::RunEvent event) {
  if (event == platform::RunEvent::Reopen) show_main_window(app);
  // The loop has ended: the platform's final save of the window state follows.
  if (event == platform::RunEvent::Exit) {
    stop_background_loop(app);
    wait_for_snapshot_puts(app);
    // Undone before the platform's final save, so the saved state holds the size from before mini
    // mode rather than the mini size.
    size_before_mini_mode_for_exit(app);
  }
}

void on_second_instance(platform::App& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

void on_global_shortcut(platform::App& app, const platform::Shortcut&, platform::ShortcutEvent event) {
  if (event.state == platform::ShortcutEvent::State::Pressed) toggle_main_window(app);
}

void on_window_event(platform::App& app, platform::Window& window, platform::WindowEvent& event) {
  // Events of every other window are ignored.
  if (window.label() != MAIN_WINDOW_LABEL) return;
  switch (event.kind) {
    case platform::WindowEvent::Kind::Resized:
    case platform::WindowEvent::Kind::ScaleFactorChanged:
      if (auto main = app.get_window(MAIN_WINDOW_LABEL)) size_webview(*main, event.size);
      break;
    case platform::WindowEvent::Kind::CloseRequested:
      // Setting this keeps the window alive; the close becomes a hide or a minimize.
      event.prevent_close = true;
      close_main_window(app);
      break;
    case platform::WindowEvent::Kind::LoadFailed:
      // A failure whose URL does not parse is dropped.
      if (auto url = parse_url(event.url)) on_main_load_failed(app, *url, event.failure);
      break;
    default:
      break;
  }
}

}  // namespace tvk
