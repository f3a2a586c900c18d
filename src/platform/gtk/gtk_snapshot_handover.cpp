// A snapshot text's way between the page and the shell. A custom-scheme
// answer reaches the web process in 8 KiB reads, each its own shared-memory
// transfer, after being quoted into a JSON string, and a request body is
// taken in by the engine on the main thread; here the text goes once into a
// sealed memfd, which the web process extension maps for the page (a take)
// or the view maps for the shell's handler (a put).
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "platform/command_args.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/gtk_app.h"
#include "platform/json.h"
#include "platform/sealed_memfd.h"
#include "platform/services.h"
#include "platform/snapshot_handover.h"

namespace tvk::platform::gtk {

namespace {

// Development builds, for benchmarks: TVK_TAKE_TRACE stamps each step of a
// take or put on standard error (as the web process extension does).
void trace(const char* step) {
#ifdef TVK_DEV_CA_FILE
  static const bool on = g_getenv("TVK_TAKE_TRACE") != nullptr;
  if (on) g_printerr("[take] %" G_GINT64_FORMAT " view: %s\n", g_get_monotonic_time(), step);
#else
  (void)step;
#endif
}

// Answers one snapshot message once, from any thread; the reply goes out on
// the main thread.
class HandoverResponder final : public Responder {
 public:
  HandoverResponder(GtkApp& app, WebKitUserMessage* message, std::string command)
      : app_(app), message_(WEBKIT_USER_MESSAGE(g_object_ref(message))), command_(std::move(command)) {}
  ~HandoverResponder() override {
    if (!answered_.exchange(true)) send(kSnapshotErrorReply, json_quote("command " + command_ + " was not answered"), -1);
  }
  void resolve(std::string json_value) override {
    if (!answered_.exchange(true)) send(kSnapshotJsonReply, std::move(json_value), -1);
  }
  void reject(std::string json_value) override {
    if (!answered_.exchange(true)) send(kSnapshotErrorReply, std::move(json_value), -1);
  }
  void resolve_text(std::shared_ptr<const std::string> text) override {
    if (answered_.exchange(true)) return;
    // Off the main thread: the copy into shared memory takes a while at
    // the cap, and the text is shared, not borrowed.
    app_.tasks().spawn([this, keep = self_.lock(), hold = app_.hold_snapshot_copy(), text = std::move(text)] {
      trace("filling");
      const int fd = sealed_memfd(text->data(), text->size());
      trace("filled");
      if (fd < 0)
        send(kSnapshotErrorReply, json_quote("the snapshot could not be handed to the page"), -1);
      else
        send(kSnapshotTextReply, std::to_string(text->size()), fd);
    });
  }
  bool answered() const override { return answered_.load(); }
  void set_self(const std::shared_ptr<HandoverResponder>& self) { self_ = self; }

 private:
  // `fd` (owned from here) with the text's size, or a JSON value alone.
  void send(const char* name, std::string value, int fd) {
    WebKitUserMessage* message = message_;
    message_ = nullptr;
    auto done = [message, name, value = std::move(value), fd] {
      WebKitUserMessage* reply = nullptr;
      if (fd >= 0) {
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the fd
        reply = webkit_user_message_new_with_fd_list(
            name, g_variant_new("(t)", static_cast<guint64>(std::stoull(value))), fds);
        g_object_unref(fds);
      } else {
        reply = webkit_user_message_new(name, g_variant_new("(s)", value.c_str()));
      }
      webkit_user_message_send_reply(message, reply);  // sinks the reply
      g_object_unref(message);
      trace("replied");
    };
    if (!app_.dispatch(done)) {
      // The loop has ended: the web process goes with it.
      if (fd >= 0) close(fd);
      g_object_unref(message);
    }
  }

  GtkApp& app_;
  WebKitUserMessage* message_;
  std::string command_;
  std::weak_ptr<HandoverResponder> self_;
  std::atomic<bool> answered_{false};
};

std::shared_ptr<HandoverResponder> responder_for(GtkApp& app, WebKitUserMessage* message, const char* command) {
  auto responder = std::make_shared<HandoverResponder>(app, message, command);
  responder->set_self(responder);
  return responder;
}

void reply_now(WebKitUserMessage* message, const std::string& refusal) {
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(kSnapshotErrorReply, g_variant_new("(s)", json_quote(refusal).c_str())));
}

// The sealed memfd's text, mapped where it lies (nothing when it cannot
// be): the sender can neither change nor shrink it under the reader.
std::optional<HeldText> mapped_text(int fd, uint64_t size) {
  if (size == 0) return HeldText{nullptr, {}};
  void* data = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return std::nullopt;
  const auto length = static_cast<std::size_t>(size);
  std::shared_ptr<const void> owner(data, [length](const void* p) { munmap(const_cast<void*>(p), length); });
  return HeldText{std::move(owner), std::string_view(static_cast<const char*>(data), length)};
}

// The window of `view` when the command channel lets `caller`'s document
// run `command` there, decided before any handler; else nothing, with the
// refusal sent.
std::shared_ptr<GtkWindowImpl> caller_window(GtkApp& app, WebKitWebView* view, WebKitUserMessage* message,
                                             const char* command, const SnapshotCaller& caller) {
  auto window = app.window_of(view);
  if (!window || !window->alive()) {
    reply_now(message, std::string("command ") + command + " came from a web view of no window");
    return nullptr;
  }
  const std::string origin = snapshot_caller_origin(caller).value_or("null");
  if (auto refusal = app.command_refusal(command, *window, origin)) {
    reply_now(message, *refusal);
    return nullptr;
  }
  return window;
}

// Hands `call` (its command, arguments and body set) to the shell's
// handler; one reply on every path.
void hand_to_shell(GtkApp& app, WebKitUserMessage* message, std::shared_ptr<GtkWindowImpl> window,
                   CommandCall call) {
  call.webview_label = window->label();
  call.window = std::move(window);
  auto responder = responder_for(app, message, call.command.c_str());
  call.responder = responder;
  const bool handled = app.builder().on_command && app.builder().on_command(call);
  if (!handled) responder->reject(json_quote("command " + call.command + " not found"));
}

}  // namespace

gboolean GtkApp::on_snapshot_message(WebKitWebView* view, WebKitUserMessage* message, gpointer p) {
  auto* self = static_cast<GtkApp*>(p);
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, kSnapshotTakeMessage) == 0) {
    self->snapshot_take_message(view, message);
    return TRUE;
  }
  if (g_strcmp0(name, kSnapshotPutMessage) == 0) {
    self->snapshot_put_message(view, message);
    return TRUE;
  }
  return FALSE;
}

void GtkApp::snapshot_take_message(WebKitWebView* view, WebKitUserMessage* message) {
  trace("asked");
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssb)")))
    return reply_now(message, "command snapshot_take: the request could not be read");
  SnapshotCaller caller;
  const gchar* nonce = nullptr;
  const gchar* frame_uri = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(&s&sb)", &nonce, &frame_uri, &main_frame);
  caller.nonce = nonce;
  caller.frame_uri = frame_uri;
  caller.main_frame = main_frame;

  auto window = caller_window(*this, view, message, kSnapshotTakeCommand, caller);
  if (!window) return;
  CommandCall call;
  call.command = kSnapshotTakeCommand;
  call.args_json = snapshot_take_args(caller.nonce);
  hand_to_shell(*this, message, std::move(window), std::move(call));
}

void GtkApp::snapshot_put_message(WebKitWebView* view, WebKitUserMessage* message) {
  trace("put in");
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sssbt)")))
    return reply_now(message, "command snapshot_put: the request could not be read");
  SnapshotPutRequest request;
  const gchar* nonce = nullptr;
  const gchar* role = nullptr;
  const gchar* frame_uri = nullptr;
  gboolean main_frame = FALSE;
  guint64 size = 0;
  g_variant_get(params, "(&s&s&sbt)", &nonce, &role, &frame_uri, &main_frame, &size);
  request.caller.nonce = nonce;
  request.caller.frame_uri = frame_uri;
  request.caller.main_frame = main_frame;
  request.role = role;
  request.size = size;

  auto window = caller_window(*this, view, message, kSnapshotPutCommand, request.caller);
  if (!window) return;

  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!fds || g_unix_fd_list_get_length(fds) != 1)
    return reply_now(message, "command snapshot_put: the text came without its memory");
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a duplicate, ours to close
  if (fd < 0) return reply_now(message, "command snapshot_put: the text came without its memory");
  struct stat st {};
  const int64_t file_size = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  if (auto refusal = snapshot_put_refusal(request, fcntl(fd, F_GET_SEALS), file_size)) {
    close(fd);
    return reply_now(message, *refusal);
  }

  // Mapped, not copied: the handler reads and writes the text where it lies,
  // on a pool thread of its own.
  auto text = mapped_text(fd, request.size);
  close(fd);
  if (!text) return reply_now(message, "command snapshot_put: the text could not be read");
  trace("put mapped");
  CommandCall call;
  call.command = kSnapshotPutCommand;
  call.args_json = snapshot_put_args(request.caller.nonce, request.role);
  call.body = std::move(text);
  hand_to_shell(*this, message, std::move(window), std::move(call));
}

}  // namespace tvk::platform::gtk
