#include "lib/show_message.h"

namespace tvk {

void show_message(platform::App& app, const std::string& title, const std::string& text, MessageKind kind) {
  // The dialog service posts the showing itself and answers on its own thread.
  app.dialogs().message(title, text, kind, [] {});
}

}  // namespace tvk
