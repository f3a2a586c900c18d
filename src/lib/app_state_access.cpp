/*
 * Finds the AppState registered in the platform app's state store; app_state prints the
 * not-managed message to stderr and aborts when none is registered.
 */
#include "lib/app_state_access.h"

#include <cstdio>
#include <cstdlib>

namespace tvk {

std::string state_not_managed_message() {
  return "state not managed for type `tvk::AppState`; the setup hook must manage it first";
}

AppState* try_app_state(platform::App& app) { return app.state().try_get<AppState>(); }

AppState& app_state(platform::App& app) {
  AppState* state = try_app_state(app);
  if (state == nullptr) {
    std::fprintf(stderr, "%s\n", state_not_managed_message().c_str());
    std::abort();
  }
  return *state;
}

}  // namespace tvk
