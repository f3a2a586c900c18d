// Looking up the one AppState that the setup hook put under the platform's
// management.
#pragma once

#include "lib/app_state.h"
#include "platform/app.h"

namespace tvk {

// The registered state. Its absence is a programming error: the process
// stops with the state-not-managed message naming the type.
AppState& app_state(platform::App& app);
// The same lookup, or null.
AppState* try_app_state(platform::App& app);

// "state not managed for type `tvk::AppState`; the setup hook must manage it first"
std::string state_not_managed_message();

}  // namespace tvk
