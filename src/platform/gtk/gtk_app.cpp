// The GTK application: run loop, main-thread dispatch, the web context with
// its persistent data store, the asset and command schemes.
#include "platform/gtk/gtk_app.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/assets.h"
#include "platform/command_args.h"
#include "platform/deep_links.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/gtk_services.h"
#include "platform/gtk/gtk_signals.h"
#include "platform/json.h"
#include "platform/page_api.h"
#include "platform/permissions.h"
#include "platform/xdg_folders.h"

namespace tvk::platform::gtk {

namespace {

// Commands arrive as requests under this prefix; the rest of the path, percent-decoded, is the
// command's name.
constexpr char kIpcPrefix[] = "ipc://localhost/";
// The scheme that serves the embedded assets; only its localhost host is answered.
constexpr char kAssetScheme[] = "tvk-app";
// Body reads take at most 4 MiB per read, and each read is offered at least 16 KiB of room.
constexpr std::size_t kReadChunk = 4u << 20;
constexpr std::size_t kMinRead = 16u << 10;

// `s` as JSON string text, built by append_json_string; refusals and errors travel to the page as
// such strings.
std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// Chooses the content type by the path's ending, compared with letter case, so /app.JS is served
// as application/octet-stream. Any unknown ending falls back to that type too.
const char* mime_type_of(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// A response whose body is `body`, moved into the stream without a copy.
WebKitURISchemeResponse* make_response(std::string body, int status, const char* content_type,
                                       const std::string& allow_origin) {
  // The string moves to the heap and the GBytes points at its bytes; the free function deletes it
  // when the last reference goes, so the body is never copied.
  auto* holder = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // Every response forbids caching; the CORS header is added only when an origin is given, and the
  // asset handler never gives one.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!allow_origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  return response;
}

// Answers one command request once, from any thread.
class IpcResponder final : public Responder {
 public:
  // Holds its own reference to the request until finish hands it to the main thread.
  IpcResponder(GtkApp& app, WebKitURISchemeRequest* request, std::string origin, std::string command)
      : app_(app), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), origin_(std::move(origin)),
        command_(std::move(command)) {}
  // A responder dropped unanswered still settles the request, with status 500 and a JSON string
  // saying so.
  ~IpcResponder() override {
    if (!answered_.exchange(true)) finish(json_string("command " + shown_command_name(command_) + " was not answered"), 500);
  }
  // The exchange lets the first of resolve, reject and the destructor win; later calls from any
  // thread do nothing.
  void resolve(std::string json_value) override {
    if (!answered_.exchange(true)) finish(std::move(json_value), 200);
  }
  // Rejections use status 422, the same status the channel's own refusals carry.
  void reject(std::string json_value) override {
    if (!answered_.exchange(true)) finish(std::move(json_value), 422);
  }
  bool answered() const override { return answered_.load(); }

 private:
  // Runs on whichever thread answered. The request pointer is moved into the task, and only the
  // main thread builds the response and finishes the request. A missing caller origin gets
  // Access-Control-Allow-Origin null.
  void finish(std::string body, int status) {
    auto* request = request_;
    request_ = nullptr;
    auto done = [request, origin = origin_, body = std::move(body), status]() mutable {
      WebKitURISchemeResponse* response = make_response(std::move(body), status, "application/json",
                                                        origin.empty() ? "null" : origin);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(request);
    };
    // A request left behind after the loop ended goes with the process.
    (void)app_.dispatch(std::move(done));
  }

  GtkApp& app_;
  WebKitURISchemeRequest* request_;
  std::string origin_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

// Reads a request body in chunks without blocking the loop.
struct BodyRead {
  GtkApp* app;
  WebKitURISchemeRequest* request;
  std::shared_ptr<GtkWindowImpl> window;
  std::string command;
  std::string origin;
  std::string body;
  std::size_t filled = 0;  // bytes of `body` read so far
  // The request's body stream; the done callback drops it along with the request reference.
  GInputStream* stream;
  // Called once: with false on a read error, with true at the end of the stream. The caller
  // deletes the BodyRead right after.
  std::function<void(BodyRead&, bool ok)> done;
};

void read_next(BodyRead* read);

// A negative count is a failed read and zero is the end of the stream. Otherwise the body is cut
// back from the offered room to what actually came, and the next read starts.
void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<BodyRead*>(data);
  GError* error = nullptr;
  const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (got < 0) {
    g_error_free(error);
    read->done(*read, false);
    delete read;
    return;
  }
  read->body.resize(read->filled + static_cast<std::size_t>(got));
  read->filled = read->body.size();
  if (got == 0) {
    read->done(*read, true);
    delete read;
    return;
  }
  read_next(read);
}

// Reads straight into the body: into the room the size hint reserved, or
// into room that grows with what has come so far.
void read_next(BodyRead* read) {
  // Example without a size hint: the first read is offered 16 KiB. Once the body holds 16 KiB it
  // is offered 16 KiB more, then about 32 KiB, so the room roughly doubles with the body until the
  // 4 MiB cap. With a reserved hint, the spare capacity is offered, 4 MiB at a time.
  std::string& body = read->body;
  std::size_t room = body.capacity() - body.size();
  if (room < kMinRead) room = std::max(kMinRead, body.size());
  room = std::min(room, kReadChunk);
  // The string is grown over the room so the stream writes straight into it; on_chunk trims it
  // back to what arrived.
  body.resize(read->filled + room);
  g_input_stream_read_async(read->stream, body.data() + read->filled, room, G_PRIORITY_DEFAULT, nullptr, on_chunk,
                            read);
}

}  // namespace

// Builds the script that hands an event to the page's deliverer, if the page defined one. For ids
// {3, 7} and payload {"a":1} the call reads d(<event as JSON string>,[3,7],{"a":1}). The ids come
// out in ascending order, and an empty payload becomes null.
std::string delivery_script(const std::string& event, const std::set<uint64_t>& ids, const std::string& payload_json) {
  std::string script;
  script.reserve(payload_json.size() + event.size() + 96);
  script += "(function(){var d=window.__PLATFORM_DELIVER__;if(typeof d==='function')d(";
  append_json_string(script, event);
  script += ",[";
  bool first = true;
  for (auto id : ids) {
    if (!first) script += ',';
    first = false;
    script += std::to_string(id);
  }
  script += "],";
  script += payload_json.empty() ? "null" : payload_json;
  script += ");})();";
  return script;
}

// ---------------------------------------------------------------------------

GtkApp::GtkApp(Builder builder, std::shared_ptr<const AppContext> context)
    : builder_(std::move(builder)), context_(std::move(context)), main_thread_(std::this_thread::get_id()) {
  // Services is built last: it is given this app, the builder and the context, and all three are
  // set by then.
  identifier_ = context_->config.identifier;
  page_scripts_.assign(context_->page_api_scripts.begin(), context_->page_api_scripts.end());
  services_ = std::make_unique<Services>(*this, builder_, *context_);
}

GtkApp::~GtkApp() {
  // Closing the queue first drops the tasks still waiting, so none of them runs against a
  // half-destroyed app.
  close_queue();
  {
    std::lock_guard lock(windows_mutex_);
    windows_.clear();
  }
  instance_.reset();
  // The certificates added in init each hold a reference, which is released here.
  for (auto& [certificate, host] : allowed_certificates_) g_object_unref(certificate);
  if (web_context_) g_object_unref(web_context_);
  if (loop_) g_main_loop_unref(loop_);
}

// With the SingleInstance addon, a launch that finds another instance running becomes secondary.
// Init then returns before opening the display, and run returns 0 without a loop.
Result<void> GtkApp::init() {
  bool single = false;
  for (auto a : builder_.addons) single = single || a == Addon::SingleInstance;
  if (single) {
    auto runtime = xdg_runtime_dir();
    if (!runtime) return runtime.error();
    std::error_code ec;
    SecondLaunch self;
    self.args = builder_.args;  // program path first, as on the command line
    self.cwd = std::filesystem::current_path(ec).string();
    self.activation_token = activation_token_from_env();
    auto guard = SingleInstance::acquire(*runtime, identifier_, self,
                                         [this](SecondLaunch launch) { second_launch(std::move(launch)); });
    if (!guard) {
      // The shell tells this case apart: the user sees why nothing opened.
      if (guard.message() == SECOND_LAUNCH_UNANSWERED) return guard.error();
      return make_error("the single-instance guard failed: " + guard.message());
    }
    instance_ = std::move(guard.value());
    if (instance_->role() == SingleInstance::Role::Secondary) {
      secondary_ = true;
      return {};
    }
  }

  // GTK takes the Wayland app id from the program name: the desktop entry's
  // id, which Wayland desktops and portals match windows to. The X11 class
  // stays the entry's StartupWMClass, the executable's name.
  g_set_prgname(identifier_.c_str());
  // gtk_init_check returns false instead of aborting when the display cannot be opened.
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display");
  // Set after the init, which derives its own class from the program name.
  gdk_set_program_class(context_->config.executable_name.c_str());

  // Both folders are looked up before either is checked; the engine keeps its stored data and
  // caches in a webkit subfolder of each.
  auto data = xdg_data_dir(identifier_);
  auto cache = xdg_cache_dir(identifier_);
  if (!data) return data.error();
  if (!cache) return cache.error();
  const auto data_dir = (*data / "webkit").string();
  const auto cache_dir = (*cache / "webkit").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The extension that decides main-frame requests before they are sent:
  // the build tree's when this program runs from it, else the installed one.
  {
    std::error_code ec;
    // Example: with the build folder /w/build/ext the root is /w/build/, and a program whose
    // /proc/self/exe lies below it loads the extensions from the build tree. An unreadable link
    // counts as installed.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    const std::string build_dir = TVK_WEB_EXTENSIONS_BUILD_DIR;
    const std::string build_root = build_dir.substr(0, build_dir.rfind('/') + 1);
    const bool in_build_tree = !ec && exe.starts_with(build_root);
    // The installed folder is found relative to the executable's own folder.
    const std::string installed =
        std::filesystem::path(exe).parent_path().string() + "/" + TVK_WEB_EXTENSIONS_FROM_BIN;
    webkit_web_context_set_web_extensions_directory(web_context_,
                                                    in_build_tree ? TVK_WEB_EXTENSIONS_BUILD_DIR : installed.c_str());
  }
  // Each web process learns at its start which pages it must hold in.
  g_signal_connect(web_context_, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* context, gpointer p) {
                     // Each web process's extension reads this a{ts} map of contained pages when
                     // it starts.
                     webkit_web_context_set_web_extensions_initialization_user_data(
                         context, static_cast<GtkApp*>(p)->containment_data());
                   }),
                   this);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Both schemes are treated as secure and CORS-enabled, so fetches to them follow CORS. ipc
  // checks the Origin header, and make_response adds the Allow-Origin header.
  webkit_web_context_register_uri_scheme(web_context_, "ipc", &GtkApp::handle_ipc, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_web_context_register_uri_scheme(web_context_, kAssetScheme, &GtkApp::handle_asset, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);

#ifdef TVK_DEV_CA_FILE
  // Development builds: trust the local test certificate, for localhost only.
  if (TVK_DEV_CA_FILE[0] != '\0') {
    GError* error = nullptr;
    // The exception covers localhost only, and it is recorded so that trusted_on_purpose can
    // recognise the certificate later.
    GTlsCertificate* cert = g_tls_certificate_new_from_file(TVK_DEV_CA_FILE, &error);
    if (cert) {
      webkit_web_context_allow_tls_certificate_for_host(web_context_, cert, "localhost");
      allowed_certificates_.emplace_back(cert, "localhost");  // takes the reference
    } else {
      std::cerr << "[platform] cannot read the development certificate " << TVK_DEV_CA_FILE << ": "
                << error->message << "\n";
      g_error_free(error);
    }
  }
#endif
  // The loop is created last, and only once every earlier step has succeeded.
  loop_ = g_main_loop_new(nullptr, FALSE);
  return {};
}

#ifdef TVK_DEV_CA_FILE
namespace {

// Development builds, for benchmarks: with TVK_LOOP_PROBE set, a 10 ms timer
// reports on standard error each time the main loop ran it 50 ms or more late.
void start_loop_probe() {
  // Example: the timer runs 75 ms after its previous run, and 75 - 10 = 65 ms late is reported.
  // The static holds the previous run's time.
  if (!std::getenv("TVK_LOOP_PROBE")) return;
  static gint64 last = g_get_monotonic_time();
  g_timeout_add(10, [](gpointer) -> gboolean {
    const gint64 now = g_get_monotonic_time();
    const gint64 late_ms = (now - last) / 1000 - 10;
    last = now;
    if (late_ms >= 50) std::cerr << "[platform] main loop late by " << late_ms << " ms\n";
    return G_SOURCE_CONTINUE;
  }, nullptr);
}

// Development builds, for the soak benchmark: with TVK_HEAP_PROBE set, each
// SIGUSR2 reports the bytes the allocator has handed out and not got back.
// Nothing runs between two requests.
void start_heap_probe() {
  if (!std::getenv("TVK_HEAP_PROBE")) return;
  g_unix_signal_add(SIGUSR2, [](gpointer) -> gboolean {
    // The in-use bytes of the heap arenas plus the bytes of the blocks the allocator mapped
    // separately.
    const struct mallinfo2 m = mallinfo2();
    std::cerr << "[platform] heap in use " << (m.uordblks + m.hblkhd) << " bytes" << std::endl;
    return G_SOURCE_CONTINUE;
  }, nullptr);
}

}  // namespace
#endif

// Accepts only a certificate whose sole error is an unknown issuer and that was added for this
// very host. UNKNOWN_CA alone, on localhost, with the development certificate passes; UNKNOWN_CA
// together with EXPIRED fails.
bool GtkApp::trusted_on_purpose(GTlsCertificate* certificate, GTlsCertificateFlags errors,
                                std::string_view host) const {
  // The engine still reports the errors of a certificate it lets through;
  // the exception vouches only for who issued it, for that one host.
  if (!certificate || (errors & ~G_TLS_CERTIFICATE_UNKNOWN_CA) != 0) return false;
  for (const auto& [allowed, allowed_host] : allowed_certificates_)
    if (allowed_host == host && g_tls_certificate_is_same(allowed, certificate)) return true;
  return false;
}

// The pages to contain, as the a{ts} map the web extension's guard reads: each page id with the
// origin its main frame must stay in.
GVariant* GtkApp::containment_data() const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ts}"));
  for (const auto& [id, origin] : contained_pages_) g_variant_builder_add(&b, "{ts}", guint64(id), origin.c_str());
  return g_variant_builder_end(&b);
}

// Every call sends the whole map again, not just the new entry; a page id set twice keeps the
// later origin.
void GtkApp::contain_page(uint64_t page_id, const std::string& origin) {
  contained_pages_[page_id] = origin;
  // Processes already running hear it now; later ones at their start.
  webkit_web_context_send_message_to_all_extensions(
      web_context_, webkit_user_message_new("tvk-guard", containment_data()));
}

// A secondary launch opened no display and has no loop, so it ends here with 0.
int GtkApp::run(RunEventHandler on_run_event) {
  if (secondary_) return 0;
#ifdef TVK_DEV_CA_FILE
  start_loop_probe();
  start_heap_probe();
#endif
  on_run_event_ = std::move(on_run_event);
  (void)post([this] {
    if (builder_.setup) {
      auto r = builder_.setup(*this);
      if (!r) {
        std::cerr << "error while running the setup hook: " << r.message() << "\n";
        // This is the app's own exit, not the C library's: it stores 1, reports ExitRequested and
        // quits the loop, so run returns 1.
        exit(1);
        return;
      }
    }
    // The handlers exist now: what came in before them goes out, in order.
    set_up_ = true;
    std::vector<SecondLaunch> early;
    early.swap(early_launches_);
    for (auto& launch : early) hand_over(launch);
    if (on_run_event_) on_run_event_(*this, RunEvent::Ready);
  });
  const auto signal_watches = watch_exit_signals(*this);
  g_main_loop_run(loop_);
  // After the loop, later posts fail. Then Exit is reported, and the shutdown steps run in order
  // while the windows still exist.
  close_queue();
  if (on_run_event_) on_run_event_(*this, RunEvent::Exit);
  snapshot_copies_.close_and_wait();
  // The window-state store keeps the last geometry on every way out.
  for (auto a : builder_.addons)
    if (a == Addon::WindowState) (void)services_->window_state.save(builder_.window_state.flags);
  (void)services_->shortcuts.unregister_all();
  // The windows are moved out under the lock and destroyed without it, so nothing that runs while
  // they are destroyed waits on windows_mutex_ held here.
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    windows.swap(windows_);
  }
  for (auto& [label, w] : windows)
    if (w->alive()) gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
  windows.clear();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  unwatch_exit_signals(signal_watches);
  return exit_code_.load();
}

// On the main thread it reports ExitRequested and quits at once. On another thread it posts itself
// to the main thread; if the queue is already closed, it quits the loop directly.
void GtkApp::exit(int code) {
  exit_code_.store(code);
  if (is_main_thread()) {
    if (on_run_event_) on_run_event_(*this, RunEvent::ExitRequested);
    if (loop_) g_main_loop_quit(loop_);
    return;
  }
  if (!post([this, code] { exit(code); })) {
    if (loop_) g_main_loop_quit(loop_);
  }
}

// On the main thread the task runs before dispatch returns. Elsewhere it is queued, and the result
// only says whether it was accepted.
Result<void> GtkApp::dispatch(std::function<void()> task) {
  if (is_main_thread()) {
    task();
    return {};
  }
  return post(std::move(task));
}

// Each task gets its own idle source, but one drain runs everything queued, so the later sources
// may find the queue empty. After close_queue, nothing is accepted.
Result<void> GtkApp::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_closed_) return make_error("the main loop has ended");
    queue_.push_back(std::move(task));
  }
  // An idle source, not g_main_context_invoke: before the loop runs, invoke
  // would take the free context and run the queue on the calling thread.
  GSource* source = g_idle_source_new();
  // Default priority instead of the idle source's own lower one.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source,
                        [](gpointer self) -> gboolean {
                          static_cast<GtkApp*>(self)->drain();
                          return G_SOURCE_REMOVE;
                        },
                        this, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return {};
}

// Takes one task at a time under the lock and runs it outside the lock, so a task may post more;
// those run in this same pass, in order.
void GtkApp::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

// The dropped tasks are destroyed when `left` goes out of scope, after the lock is released.
void GtkApp::close_queue() {
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(queue_mutex_);
    queue_closed_ = true;
    left.swap(queue_);
  }
  // Dropping the tasks breaks their promises: waiting callers get an error.
}

// Called by the single-instance guard for each later launch. The launch is posted, so every launch
// is handled on the main loop in the order it arrived.
void GtkApp::second_launch(SecondLaunch launch) {
  (void)post([this, launch = std::move(launch)]() mutable {
    // The guard listens from the start; a launch that comes before the
    // setup hook has no window to show nor handler for its links yet.
    if (!set_up_) {
      early_launches_.push_back(std::move(launch));
      return;
    }
    hand_over(launch);
  });
}

// The on_second_instance handler runs with the launch's activation token; after it, the launch's
// arguments go to the deep-link service.
void GtkApp::hand_over(const SecondLaunch& launch) {
  with_activation_token(launch.activation_token, [&] {
    if (builder_.on_second_instance) builder_.on_second_instance(*this, launch.args, launch.cwd);
  });
  services_->deep_links.deliver(launch.args);
}

// The token is set only while `f` runs. Whatever takes it then gets it once, and later takes get
// an empty string.
void GtkApp::with_activation_token(const std::string& token, const std::function<void()>& f) {
  activation_token_ = token;
  f();
  activation_token_.clear();
}

std::string GtkApp::take_activation_token() { return std::exchange(activation_token_, std::string()); }

// Returns a shared pointer, so the window outlives its removal from the map while the caller holds
// it; an unknown label gives null.
std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

// Finds the window by the label stored on the view, then checks that the window under that label
// still has this very view. A view left from an earlier window with the same label therefore
// matches nothing.
std::shared_ptr<GtkWindowImpl> GtkApp::window_of(WebKitWebView* view) {
  if (!view) return nullptr;
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "tvk-window-label"));
  if (!label) return nullptr;
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(std::string_view(label));
  if (it == windows_.end() || it->second->web_view() != view) return nullptr;
  return it->second;
}

// `keep` is declared before the lock, so the lock is released before the last reference to the
// window may be dropped.
void GtkApp::window_destroyed(const std::string& label) {
  std::shared_ptr<GtkWindowImpl> keep;  // released outside the lock
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end()) {
    keep = it->second;
    windows_.erase(it);
  }
}

// Runs on the main thread. The window enters the map before it is built, so lookups by label
// already find it during the build, and a failed build removes it again. Empty and duplicate
// labels are refused.
Result<std::shared_ptr<Window>> GtkApp::create_window(WindowOptions options) {
  return on_main<std::shared_ptr<Window>>([this, options = std::move(options)]() mutable
                                          -> Result<std::shared_ptr<Window>> {
    if (options.label.empty()) return make_error("a window needs a label");
    {
      std::lock_guard lock(windows_mutex_);
      if (windows_.count(options.label)) return make_error("a window labelled " + options.label + " exists");
    }
    auto window = std::make_shared<GtkWindowImpl>(*this, options.label);
    {
      std::lock_guard lock(windows_mutex_);
      windows_.emplace(options.label, window);
    }
    auto built = window->build(options);
    if (!built) {
      window_destroyed(options.label);
      return built.error();
    }
    // Saved geometry is applied once the window exists.
    services_->window_state.restore_at_creation(*window);
    return std::shared_ptr<Window>(window);
  });
}

// --- The command channel ---------------------------------------------------

namespace {
// The script world the relay runs in, apart from the page's own scripts.
constexpr char kChannelWorld[] = "tvk-channel";
}  // namespace

// Nothing is added when global_page_api is off, not even the relay. Otherwise every page script,
// and then the relay, go into all frames at document start.
void GtkApp::add_page_api(WebKitUserContentManager* content) const {
  if (!context_->config.global_page_api) return;
  for (const auto& script : page_scripts_) {
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }
  // The relay's requests are the frame document's own (the engine sets their
  // Origin), but a world of its own is not bound by the page's policy.
  const std::string relay(page_channel_script());
  WebKitUserScript* s = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kChannelWorld,
                                                         nullptr, nullptr);
  webkit_user_content_manager_add_script(content, s);
  webkit_user_script_unref(s);
}

// With a permission check set, the caller's origin becomes a URL unless it is empty or "null"
// (opaque), and local means it equals the asset origin; both labels passed are the window's.
// Without a check, the context's permission rules decide.
std::optional<std::string> GtkApp::command_refusal(const std::string& command, const GtkWindowImpl& window,
                                                   const std::string& origin) const {
  if (permission_check_) {
    std::optional<Url> caller;
    if (!origin.empty() && origin != "null") caller = parse_url(origin);
    return permission_check_(command, window.label(), window.label(), caller, origin == asset_origin());
  }
  return check_caller_origin(context_->permissions, command, window.label(), origin, asset_origin());
}

void GtkApp::handle_ipc(WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->ipc(request); }

// The checks run in this order: prefix and POST method, then the command name, the window and the
// permission. Only then is the body read. Each refusal answers 422 with a JSON string.
void GtkApp::ipc(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // The engine sets Origin for the document that made the call (its frame,
  // not the top page); "null" for opaque origins such as sandboxed frames.
  const std::string origin = origin_header ? origin_header : "";
  auto refuse = [&](const std::string& text) {
    WebKitURISchemeResponse* response = make_response(json_string(text), 422, "application/json",
                                                      origin.empty() ? "null" : origin);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  };

  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (uri.rfind(kIpcPrefix, 0) != 0 || !method || std::string_view(method) != "POST") {
    refuse("commands are POST requests to " + std::string(kIpcPrefix));
    return;
  }
  // The name is the path: cut off a query or fragment before decoding, so an
  // encoded "?" stays part of the name.
  std::string_view raw = std::string_view(uri).substr(sizeof(kIpcPrefix) - 1);
  if (auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  std::string command = percent_decode(raw);
  const std::string shown = shown_command_name(command);

  auto window = window_of(webkit_uri_scheme_request_get_web_view(request));
  if (!window) {
    refuse("command " + shown + " came from a web view of no window");
    return;
  }

  if (auto refusal = command_refusal(command, *window, origin)) {
    refuse(*refusal);
    return;
  }

  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) {
    // A request without a body runs with the empty object as its arguments.
    run_command(request, window, std::move(command), "{}", origin);
    return;
  }
  auto* read = new BodyRead{this, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), window, std::move(command),
                            origin, {}, 0, stream, {}};
  // The engine sends no Content-Length here; the relay puts a long body's
  // length in the query instead (UTF-16 units, so its UTF-8 is at most three
  // times that), and the text is read into one buffer reserved up front:
  // address space that is never written costs no memory. A wrong length
  // costs only speed, as the buffer then grows past it. The extra room is
  // for the read that finds the end.
  if (auto n = command_body_size_hint(uri)) read->body.reserve(std::min(3 * *n, kMaxCommandBodyHint) + kMinRead);
  // Releases the stream and request references the BodyRead holds, however the read ended; a
  // failed read answers 422.
  read->done = [](BodyRead& r, bool ok) {
    if (ok) {
      r.app->run_command(r.request, r.window, std::move(r.command), std::move(r.body), r.origin);
    } else {
      WebKitURISchemeResponse* response = make_response(
          json_string("command " + shown_command_name(r.command) + ": the arguments could not be read"), 422,
          "application/json",
          r.origin.empty() ? "null" : r.origin);
      webkit_uri_scheme_request_finish_with_response(r.request, response);
      g_object_unref(response);
    }
    g_object_unref(r.stream);
    g_object_unref(r.request);
  };
  read_next(read);
}

// The window may have closed while the body was read, so it is checked again here.
void GtkApp::run_command(WebKitURISchemeRequest* request, std::shared_ptr<GtkWindowImpl> window, std::string command,
                         std::string args, const std::string& origin) {
  if (!window->alive()) {
    WebKitURISchemeResponse* response =
        make_response(json_string("the window has closed"), 422, "application/json", origin.empty() ? "null" : origin);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    return;
  }
  CommandCall call;
  call.command = command;
  call.args_json = std::move(args);
  call.window = window;
  call.webview_label = window->label();
  // The responder keeps its own copy of the command for its messages. `responder` keeps it alive
  // through the handlers, and a handler that keeps it may answer later from any thread.
  call.responder = std::make_shared<IpcResponder>(*this, request, origin, command);
  auto responder = call.responder;
  bool handled = platform_command(call, *window);
  if (!handled && builder_.on_command) handled = builder_.on_command(call);
  // An unknown command is rejected; a handled command that never answers gets 500 when its last
  // reference goes.
  if (!handled) responder->reject(json_string("command " + shown_command_name(command) + " not found"));
}

// Handles the three event commands itself and returns false for every other name. Example: listen
// with {"event":"x","handler":4} adds listener 4 and resolves with 4. Unlisten reads eventId
// instead. Emit sends the payload, or null when it is absent.
bool GtkApp::platform_command(CommandCall& call, GtkWindowImpl& window) {
  const bool listen = call.command == "platform.event.listen";
  const bool unlisten = call.command == "platform.event.unlisten";
  const bool emit = call.command == "platform.event.emit";
  if (!listen && !unlisten && !emit) return false;
  auto args = parse_json(call.args_json);
  if (!args || !args->is_object()) {
    call.responder->reject(json_string("command " + call.command + ": the arguments are not a JSON object"));
    return true;
  }
  const Json* event = args->find("event");
  if (!event || !event->is_string() || event->as_string().empty()) {
    call.responder->reject(json_string("command " + call.command + ": `event` must be a non-empty string"));
    return true;
  }
  if (emit) {
    const Json* payload = args->find("payload");
    auto r = window.emit_now(event->as_string(), payload ? to_json_text(*payload) : "null");
    if (r)
      call.responder->resolve("null");
    else
      call.responder->reject(json_string(r.message()));
    return true;
  }
  const Json* id = args->find(listen ? "handler" : "eventId");
  // Only ids parsed as unsigned whole numbers pass.
  if (!id || id->type() != Json::Type::UInt) {
    call.responder->reject(json_string("command " + call.command + ": the listener id must be a whole number"));
    return true;
  }
  if (listen) {
    window.add_listener(event->as_string(), id->as_uint());
    call.responder->resolve(std::to_string(id->as_uint()));
  } else {
    window.remove_listener(event->as_string(), id->as_uint());
    call.responder->resolve("null");
  }
  return true;
}

// --- Embedded assets ---------------------------------------------------------

void GtkApp::handle_asset(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto parsed = parse_url(uri);
  std::optional<std::vector<uint8_t>> bytes;
  if (parsed && parsed->host && *parsed->host == "localhost" && path && *path)
    bytes = asset_get(app->context().assets, path);
  if (!bytes) {
    WebKitURISchemeResponse* response =
        make_response(std::string("not found: ") + (path ? path : ""), 404, "text/plain", "");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    return;
  }
  // The asset bytes are copied into a string that make_response then owns; the vector is freed at
  // once, so the two copies exist only briefly.
  std::string body(bytes->begin(), bytes->end());
  bytes.reset();
  WebKitURISchemeResponse* response = make_response(std::move(body), 200, mime_type_of(path), "");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// --- Services ------------------------------------------------------------------

Folders& GtkApp::folders() { return services_->folders; }
// Each accessor returns a member of services_, which lives as long as the app.
Opener& GtkApp::opener() { return services_->opener; }
WindowStateStore& GtkApp::window_state() { return services_->window_state; }
GlobalShortcuts& GtkApp::global_shortcuts() { return services_->shortcuts; }
DeepLinks& GtkApp::deep_links() { return services_->deep_links; }
Notifications& GtkApp::notifications() { return services_->notifications; }
Dialogs& GtkApp::dialogs() { return services_->dialogs; }
Autostart& GtkApp::autostart() { return services_->autostart; }
Menus& GtkApp::menus() { return services_->menus; }
Tray& GtkApp::tray() { return services_->tray; }
FileManager& GtkApp::file_manager() { return services_->file_manager; }
DefaultBrowser& GtkApp::default_browser() { return services_->default_browser; }
AuthSessions& GtkApp::auth_sessions() { return services_->auth_sessions; }
TaskPool& GtkApp::tasks() { return services_->tasks; }

// --- The backend ---------------------------------------------------------------

namespace {

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(PermissionCheck check) : check_(std::move(check)) {}
  // The permission check is installed only after init succeeds. A secondary launch is still
  // returned as an app, and its run ends at once.
  Result<std::unique_ptr<App>> build(Builder builder, std::shared_ptr<const AppContext> context) override {
    if (!context) return make_error("no application context");
    auto app = std::make_unique<GtkApp>(std::move(builder), std::move(context));
    auto r = app->init();
    if (!r) return r.error();
    if (check_) app->set_permission_check(check_);
    return std::unique_ptr<App>(std::move(app));
  }
  int run(App& app, RunEventHandler on_run_event) override {
    // The app passed here is the GtkApp this backend built.
    return static_cast<GtkApp&>(app).run(std::move(on_run_event));
  }

 private:
  PermissionCheck check_;
};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend_with(PermissionCheck check) {
  return std::make_unique<GtkBackend>(std::move(check));
}

}  // namespace tvk::platform::gtk

namespace tvk::platform {

// With no permission check, command_refusal falls back to the context's permission rules.
std::unique_ptr<Backend> make_gtk_backend() { return gtk::make_gtk_backend_with({}); }

}  // namespace tvk::platform

namespace tvk::platform::gtk {
// A copy of the current windows, taken under the lock, in label order.
std::vector<std::shared_ptr<GtkWindowImpl>> GtkApp::windows() {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<GtkWindowImpl>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}
}  // namespace tvk::platform::gtk
