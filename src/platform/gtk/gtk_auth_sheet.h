// The login sheet of the GTK backend: a window modal to the one that asked,
// with a web view of its own on the user's persistent website data, that
// ends when the main frame of its page or of a popup it keeps reaches the
// callback scheme.
#pragma once

#include <functional>
#include <string>

#include "platform/services.h"

namespace tvk::platform::gtk {

class GtkApp;
struct AuthSheet;  // gtk_auth_sheet.cpp

class GtkAuthSessions final : public AuthSessions {
 public:
  explicit GtkAuthSessions(GtkApp& app) : app_(app) {}
  ~GtkAuthSessions() override;
  Result<void> start(const std::string& url, const std::string& callback_scheme, Window& anchor,
                     std::function<void(AuthSessionCompletion)> done) override;
  void cancel() override;
  bool running() const override { return sheet_ != nullptr; }

  // The sheet is over: it lets go of it.
  void release(AuthSheet* sheet) {
    if (sheet_ == sheet) sheet_ = nullptr;
  }

 private:
  GtkApp& app_;
  AuthSheet* sheet_ = nullptr;  // main thread
};

}  // namespace tvk::platform::gtk
