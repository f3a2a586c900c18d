// The shell's one-button message dialog.
#pragma once

#include <string>

#include "platform/app.h"
#include "platform/services.h"

namespace tvk {

using platform::MessageKind;

// Posts the dialog to the main thread and returns at once, from any thread;
// its closing is ignored.
void show_message(platform::App& app, const std::string& title, const std::string& text, MessageKind kind);

}  // namespace tvk
