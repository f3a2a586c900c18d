// The snapshot text's way to the page. A custom-scheme answer reaches the web
// process in 8 KiB reads, each its own shared-memory transfer, after being
// quoted into a JSON string; here the text goes once into a sealed memfd
// that the web process extension maps and turns into the page's string.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/command_args.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/gtk_app.h"
#include "platform/json.h"
#include "platform/services.h"
#include "platform/snapshot_take.h"

namespace tvk::platform::gtk {

namespace {

// Development builds, for benchmarks: TVK_TAKE_TRACE stamps each step of a
// take on standard error (as the web process extension does).
void trace(const char* step) {
#ifdef TVK_DEV_CA_FILE
  static const bool on = g_getenv("TVK_TAKE_TRACE") != nullptr;
  if (on) g_printerr("[take] %" G_GINT64_FORMAT " view: %s\n", g_get_monotonic_time(), step);
#else
  (void)step;
#endif
}

std::string json_text(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// The text in a memfd of its own that nobody can change once sealed; -1
// when it cannot be made.
int sealed_copy(const std::string& text) {
  const int fd = memfd_create("tvk-snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // Sized first: the pages are then filled, not grown into.
  bool ok = ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Answers one take once, from any thread; the reply goes out on the main
// thread.
class TakeResponder final : public Responder {
 public:
  TakeResponder(GtkApp& app, WebKitUserMessage* message)
      : app_(app), message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  ~TakeResponder() override {
    if (!answered_.exchange(true)) send(kSnapshotErrorReply, json_text("command snapshot_take was not answered"), -1);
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
    app_.tasks().spawn([this, keep = self_.lock(), text = std::move(text)] {
      trace("filling");
      const int fd = sealed_copy(*text);
      trace("filled");
      if (fd < 0)
        send(kSnapshotErrorReply, json_text("the snapshot could not be handed to the page"), -1);
      else
        send(kSnapshotTextReply, std::to_string(text->size()), fd);
    });
  }
  bool answered() const override { return answered_.load(); }
  void set_self(const std::shared_ptr<TakeResponder>& self) { self_ = self; }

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
  std::weak_ptr<TakeResponder> self_;
  std::atomic<bool> answered_{false};
};

void reply_now(WebKitUserMessage* message, const std::string& refusal) {
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(kSnapshotErrorReply, g_variant_new("(s)", json_text(refusal).c_str())));
}

}  // namespace

gboolean GtkApp::on_snapshot_message(WebKitWebView* view, WebKitUserMessage* message, gpointer p) {
  if (g_strcmp0(webkit_user_message_get_name(message), kSnapshotTakeMessage) != 0) return FALSE;
  trace("asked");
  auto* self = static_cast<GtkApp*>(p);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssb)"))) {
    reply_now(message, "command snapshot_take: the request could not be read");
    return TRUE;
  }
  SnapshotTakeRequest request;
  const gchar* nonce = nullptr;
  const gchar* frame_uri = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(&s&sb)", &nonce, &frame_uri, &main_frame);
  request.nonce = nonce;
  request.frame_uri = frame_uri;
  request.main_frame = main_frame;

  auto window = self->window_of(view);
  if (!window || !window->alive()) {
    reply_now(message, "command snapshot_take came from a web view of no window");
    return TRUE;
  }
  // What the command channel decides for the same document, before any handler.
  const std::string origin = snapshot_take_caller_origin(request).value_or("null");
  if (auto refusal = self->command_refusal(kSnapshotTakeCommand, *window, origin)) {
    reply_now(message, *refusal);
    return TRUE;
  }
  CommandCall call;
  call.command = kSnapshotTakeCommand;
  call.args_json = snapshot_take_args(request.nonce);
  call.window = window;
  call.webview_label = window->label();
  auto responder = std::make_shared<TakeResponder>(*self, message);
  responder->set_self(responder);
  call.responder = responder;
  const bool handled = self->builder().on_command && self->builder().on_command(call);
  if (!handled) responder->reject(json_text("command snapshot_take not found"));
  return TRUE;
}

}  // namespace tvk::platform::gtk
