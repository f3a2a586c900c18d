// The GTK backend's platform services.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_auth_sheet.h"
#include "platform/gtk/gtk_menus.h"
#include "platform/gtk/gtk_portal_shortcuts.h"
#include "platform/services.h"

namespace tvk::platform::gtk {

// Stores the identifier it is given and reports each directory as a Result, so a caller must check
// for an error before using the path.
class GtkFolders final : public Folders {
 public:
  explicit GtkFolders(std::string identifier) : identifier_(std::move(identifier)) {}
  Result<std::filesystem::path> config_dir() override;
  Result<std::filesystem::path> data_dir() override;

 private:
  std::string identifier_;
};

class GtkOpener final : public Opener {
 public:
  Result<void> open_url(const std::string& url) override;
};

class GtkWindowStateStore final : public WindowStateStore {
 public:
  // app_ and folders_ are references, so the GtkApp and the Folders passed in must outlive this
  // store; in Services, folders is declared before window_state, so it is built first and
  // destroyed last.
  GtkWindowStateStore(GtkApp& app, Folders& folders, WindowStateConfig config)
      : app_(app), folders_(folders), config_(std::move(config)) {}
  Result<void> save(uint32_t flags) override;
  Result<void> restore(Window& window, uint32_t flags) override;
  // Restores a new window unless it is in the skip list (main thread).
  void restore_at_creation(GtkWindowImpl& window);

 private:
  Result<std::filesystem::path> file();
  static uint32_t usable_flags(uint32_t flags);
  // Takes an already-found GtkWindowImpl, while the public restore starts from the generic Window.
  Result<void> restore_now(GtkWindowImpl& window, uint32_t flags);
  GtkApp& app_;
  Folders& folders_;
  WindowStateConfig config_;
};

// Each Binding sits behind a unique_ptr, so its address stays fixed as bindings_ grows. That lets
// it serve as the void* data of the static on_key callback, with owner leading back to this object
// and accelerator kept next to the shortcut it came from.
class GtkGlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit GtkGlobalShortcuts(GtkApp& app) : app_(app) {}
  ~GtkGlobalShortcuts() override;
  Result<void> register_shortcut(const Shortcut& shortcut) override;
  Result<void> unregister_all() override;

 private:
  struct Binding {
    GtkGlobalShortcuts* owner;
    Shortcut shortcut;
    std::string accelerator;
  };
  static void on_key(const char* keystring, void* data);
  // Three outcomes fit this type: an error, true or false.
  Result<bool> bind_through_portal(const Shortcut& shortcut);
  GtkApp& app_;
  PortalShortcuts portal_;
  bool initialised_ = false;
  std::vector<std::unique_ptr<Binding>> bindings_;  // main thread
};

class GtkDeepLinks final : public DeepLinks {
 public:
  GtkDeepLinks(std::vector<std::string> launch_args, std::string scheme)
      : launch_args_(std::move(launch_args)), scheme_(std::move(scheme)) {}
  Result<std::vector<std::string>> launch_urls() override;
  void on_open_urls(std::function<void(const std::string& payload_json)> handler) override;
  // Main thread: the URLs among a later launch's arguments (program path first).
  void deliver(const std::vector<std::string>& args);
  const std::string& scheme() const { return scheme_; }

 private:
  std::vector<std::string> launch_args_;
  std::string scheme_;
  // Guards handlers_, the list that on_open_urls adds to and deliver reads, since the public
  // methods carry no thread rule of their own.
  std::mutex mutex_;
  std::vector<std::function<void(const std::string&)>> handlers_;
};

class GtkNotifications final : public Notifications {
 public:
  GtkNotifications(GtkApp& app, std::string app_name) : app_(app), app_name_(std::move(app_name)) {}
  ~GtkNotifications() override;
  Result<void> show(const std::string& title, const std::string& body, std::function<void()> on_click) override;

 private:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  // Unknown means nothing has been asked yet, Asking means a query started by on_capabilities'
  // caller is still pending, and Known means markup_ and actions_ hold the answer.
  enum class Capabilities { Unknown, Asking, Known };
  // A show call's arguments kept whole, so the notification can still be sent by send_waiting once
  // the capabilities are known.
  struct Waiting {
    std::string title, body;
    std::function<void()> on_click;
  };
  static void on_capabilities(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_daemon_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                               GVariant* params, gpointer self);
  void send_waiting();
  // An answer still on its way is taken as it comes.
  void forget_capabilities() {
    if (capabilities_ == Capabilities::Known) capabilities_ = Capabilities::Unknown;
  }
  GtkApp& app_;
  std::string app_name_;
  // Main thread only.
  GDBusConnection* bus_ = nullptr;
  // GLib ids are nonzero when set, so 0 here and in signals_ means no watch or subscription is
  // held.
  guint watch_ = 0;
  Capabilities capabilities_ = Capabilities::Unknown;
  bool markup_ = false;
  bool actions_ = false;
  guint signals_ = 0;
  // Notifications asked for before the capabilities are known wait here in order.
  std::vector<Waiting> waiting_;
  // What a click on each shown notification does, by the daemon's id.
  std::map<guint32, std::function<void()>> clicks_;
};

// Every method answers through its callback instead of a return value, so the dialog can stay open
// while the main loop runs.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkApp& app) : app_(app) {}
  void message(const std::string& title, const std::string& text, MessageKind kind,
               std::function<void()> done) override;
  void confirm(const std::string& title, const std::string& text, MessageKind kind, const std::string& ok_label,
               const std::string& cancel_label, std::function<void(bool ok)> answer) override;
  void open_file(const std::string& title, const std::vector<FileFilter>& filters,
                 std::function<void(std::optional<std::filesystem::path>)> answer) override;
  void save_file(const std::string& title, const std::vector<FileFilter>& filters, const std::string& default_name,
                 std::function<void(std::optional<std::filesystem::path>)> answer) override;

 private:
  GtkWidget* new_chooser(const std::string& title, GtkFileChooserAction action, const char* accept);
  GtkApp& app_;
  // Only set when the user picks a file, so it stays empty until the first choice.
  std::string last_folder_;  // main thread: the folder of the file last chosen
};

class GtkAutostart final : public Autostart {
 public:
  // The entry shows as `name` with the icon named by the identifier, as the
  // installed desktop entry does.
  GtkAutostart(AutostartConfig config, std::string name) : config_(std::move(config)), name_(std::move(name)) {}
  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;

 private:
  // The location of the autostart entry file; is_enabled, enable and disable all act on this one
  // path.
  Result<std::filesystem::path> entry_path();
  AutostartConfig config_;
  std::string name_;
};

class GtkDefaultBrowser final : public DefaultBrowser {
 public:
  Result<std::string> https_handler_id() override;
};

// Each task on a thread of its own; the program's tasks are few and short.
class ThreadTaskPool final : public TaskPool {
 public:
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
};

// Members are built in declaration order and destroyed in reverse, so a member that takes another
// by reference, such as window_state taking folders, must come after it. Several members hold the
// GtkApp by reference, so the app must outlive Services.
struct Services {
  Services(GtkApp& app, const Builder& builder, const AppContext& context);
  GtkFolders folders;
  GtkOpener opener;
  GtkWindowStateStore window_state;
  GtkGlobalShortcuts shortcuts;
  GtkDeepLinks deep_links;
  GtkNotifications notifications;
  GtkDialogs dialogs;
  GtkAutostart autostart;
  GtkMenus menus;
  GtkTray tray;
  GtkFileManager file_manager;
  GtkDefaultBrowser default_browser;
  GtkAuthSessions auth_sessions;
  ThreadTaskPool tasks;
};

}  // namespace tvk::platform::gtk
