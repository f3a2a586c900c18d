// Ending signals (a logout's SIGHUP or SIGTERM, Ctrl+C's SIGINT) handled on
// the main loop: the application exits the way a quit does, between two
// tasks of the loop, so no write on the main thread is cut in half.
#pragma once

#include <vector>

namespace tvk::platform::gtk {

class GtkApp;

// Sources of the watches, for unwatch_exit_signals.
std::vector<unsigned> watch_exit_signals(GtkApp& app);
void unwatch_exit_signals(const std::vector<unsigned>& sources);

}  // namespace tvk::platform::gtk
