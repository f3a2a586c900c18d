// A bare program on the GTK backend for trying its facilities by hand: a
// window "main" on the URL given as the first argument, a permissive check
// for that window's remote pages, and a few commands (report, echo, fail,
// emit_back). With TVK_TRY_CONTAIN set, the window stays in the first
// argument's origin as the shell's main window does: the web process guards
// its main-frame requests and the navigation policy refuses other origins.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/gtk/backend.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "platform/context.h"
#include "platform/services.h"
#include "platform/shortcut.h"

int main(int argc, char** argv) {
  using namespace tvk::platform;
  // Like the site's permission data: remote pages of the first argument's
  // origin in the window "main", page commands and event subscription only.
  const std::string first_arg = argc > 1 ? argv[1] : "";
  auto parsed_first = tvk::parse_url(first_arg);
  const std::string site = parsed_first ? parsed_first->origin() : "";
  auto backend = gtk::make_gtk_backend_with(
      [site](const std::string& command, const std::string& window, const std::string&,
             const std::optional<tvk::Url>& url, bool local) -> std::optional<std::string> {
        std::cerr << "[check] " << command << " window=" << window << " url=" << (url ? url->href() : "(none)")
                  << " local=" << local << "\n";
        // A prefix test through rfind at 0: commands outside "platform." pass, and of the platform
        // ones only event listen and unlisten do. So "report" is granted and
        // "platform.window.close" is refused.
        const bool granted_command = command.rfind("platform.", 0) != 0 || command == "platform.event.listen" ||
                                     command == "platform.event.unlisten";
        // Returning nothing grants the call. It needs all of these: the window "main", a known
        // URL, a remote page, and that page on the first argument's origin. Any other case gets
        // the refusal text.
        if (window == "main" && url && !local && url->origin() == site && granted_command) return std::nullopt;
        return "Command " + command + " not allowed by ACL";
      });
  Builder builder;
  builder.addons = {Addon::SingleInstance, Addon::DeepLinks, Addon::WindowState, Addon::GlobalShortcut};
  for (int i = 0; i < argc; ++i) builder.args.emplace_back(argv[i]);
  // This default only sets the window's starting URL; `site` still comes from the first argument
  // alone.
  const std::string first = argc > 1 ? argv[1] : "tvk-app://localhost/offline.html?to=x";
  // A second launch brings the running main window forward rather than opening another; the
  // results of show and focus are ignored.
  builder.on_second_instance = [](App& app, const std::vector<std::string>& args, const std::string& cwd) {
    std::cerr << "[second] args=" << args.size() << " cwd=" << cwd << "\n";
    if (auto w = app.get_window("main")) {
      (void)w->show();
      (void)w->set_focus();
    }
  };
  builder.on_window_event = [](App&, Window& w, WindowEvent& e) {
    std::cerr << "[event] " << w.label() << " kind=" << int(e.kind) << " size=" << e.size.width << "x" << e.size.height
              << " focused=" << e.focused << "\n";
    // Closing "main" only hides it and cancels the close, so the app keeps running and a later
    // second instance can show it again.
    if (e.kind == WindowEvent::Kind::CloseRequested && w.label() == "main") {
      e.prevent_close = true;
      (void)w.hide();
    }
  };
  builder.on_shortcut = [](App& app, const Shortcut& s, ShortcutEvent) {
    std::cerr << "[shortcut] " << shortcut_text(s) << "\n";
    // The global shortcut is passed on to the page as a "shortcut" event, if the main window still
    // exists.
    if (auto w = app.get_window("main")) (void)w->emit("shortcut", "{\"pressed\":true}");
  };
  // Returning true claims the call, and the call is then settled through its responder; false
  // leaves the command to others.
  builder.on_command = [](CommandCall& call) {
    std::cerr << "[command] " << call.command << " args=" << call.args_json.size() << " bytes\n";
    if (call.command == "report") {
      std::cerr << "[report] " << call.args_json << "\n";
      call.responder->resolve("null");
      return true;
    }
    if (call.command == "echo") {
      call.responder->resolve(call.args_json);
      return true;
    }
    if (call.command == "fail") {
      // The reject payload is JSON text, so the message is a quoted string literal.
      call.responder->reject("\"it failed\"");
      return true;
    }
    if (call.command == "emit_back") {
      (void)call.window->emit("pong", call.args_json);
      call.responder->resolve("null");
      return true;
    }
    return false;
  };
  builder.setup = [first, site](App& app) -> tvk::Result<void> {
    WindowOptions o;
    o.label = "main";
    o.url = first;
    o.title = "タルベンコ問題集";
    o.inner_size = LogicalSize{1000, 700};
    o.min_inner_size = LogicalSize{400, 560};
    o.background = Rgba{255, 252, 247, 255};
    o.visible = true;
    if (std::getenv("TVK_TRY_CONTAIN")) o.contained_origin = site;
    o.zoom_hotkeys = true;
    // Counts its runs, so a page can see whether the script ran more than once.
    o.initialization_script = "window.__init_ran = (window.__init_ran || 0) + 1;";
    // Returns whether a navigation may go ahead. Contained, only the first argument's origin
    // passes; otherwise any URL whose text holds "refuse", such as ".../refuse.html", is refused.
    o.on_navigation = [site](const tvk::Url& url) {
      std::cerr << "[navigation] " << url.href() << "\n";
      if (std::getenv("TVK_TRY_CONTAIN")) return url.origin() == site;
      return url.href().find("refuse") == std::string::npos;
    };
    auto w = app.create_window(std::move(o));
    // If the window cannot be created, setup stops with that error.
    if (!w) return w.error();
    app.deep_links().on_open_urls([](const std::string& payload) { std::cerr << "[deep-link] " << payload << "\n"; });
    // An unparsable shortcut text is skipped silently; a failed registration is only logged.
    if (const char* key = std::getenv("TVK_DEV_SHORTCUT")) {
      auto sc = parse_shortcut(key);
      if (sc) {
        auto r = app.global_shortcuts().register_shortcut(*sc);
        std::cerr << "[shortcut] register " << (r ? "ok" : r.message()) << "\n";
      }
    }
    return {};
  };
  auto assets = tvk::config::build_asset_table();
  auto context = std::make_shared<AppContext>(tvk::config::build_app_context(std::move(assets)));
  // The builder is consumed here; on failure the message is printed and the program exits with 1.
  auto app = backend->build(std::move(builder), context);
  if (!app) {
    std::cerr << "cannot start: " << app.message() << "\n";
    return 1;
  }
  // The run's result becomes the exit status, and each run event is logged as its integer value.
  return backend->run(**app, [](App&, RunEvent e) { std::cerr << "[run] " << int(e) << "\n"; });
}
