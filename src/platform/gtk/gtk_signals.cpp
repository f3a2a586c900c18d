/*
 * Installs one GLib Unix signal source each for SIGTERM, SIGINT and SIGHUP, whose callback calls
 * exit(0) on the app from the main loop, and removes those sources again by the ids it returned.
 */
#include "platform/gtk/gtk_signals.h"

#include <glib-unix.h>

#include <csignal>

#include "platform/gtk/gtk_app.h"

namespace tvk::platform::gtk {

std::vector<unsigned> watch_exit_signals(GtkApp& app) {
  std::vector<unsigned> sources;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // The app's address is the callback's data, so the GtkApp must outlive the watch; call
    // unwatch_exit_signals before it goes. Returning G_SOURCE_CONTINUE keeps the source installed,
    // so a second signal calls exit(0) again.
    sources.push_back(g_unix_signal_add(
        signal,
        [](gpointer p) -> gboolean {
          static_cast<GtkApp*>(p)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        &app));
  }
  return sources;
}

void unwatch_exit_signals(const std::vector<unsigned>& sources) {
  // An id of 0 names no source in GLib, so it is skipped rather than handed to g_source_remove.
  for (unsigned id : sources)
    if (id != 0) g_source_remove(id);
}

}  // namespace tvk::platform::gtk
