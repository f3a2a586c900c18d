// The program: the shell core on the GTK backend.
#include "lib/startup.h"
#include "platform/gtk/backend.h"

int main(int argc, char** argv) {
  auto backend = tvk::platform::make_gtk_backend();
  return tvk::run(*backend, argc, argv);
}
