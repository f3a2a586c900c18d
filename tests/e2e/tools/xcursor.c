/* Prints the name the cursor theme gave the pointer's current cursor (as
 * XFixes reports it; empty for an unnamed one) and a checksum of its image.
 * Usage: xcursor */
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <stdio.h>

int main(void) {
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xcursor: cannot open display\n");
    return 1;
  }
  int event_base, error_base;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) {
    fprintf(stderr, "xcursor: no XFixes\n");
    return 1;
  }
  XFixesCursorImage *c = XFixesGetCursorImage(d);
  if (!c) {
    fprintf(stderr, "xcursor: no cursor image\n");
    return 1;
  }
  unsigned long sum = 0;
  for (unsigned long i = 0; i < (unsigned long)c->width * c->height; i++) sum = sum * 31 + c->pixels[i];
  printf("%s %lx\n", c->name ? c->name : "", sum);
  XFree(c);
  XCloseDisplay(d);
  return 0;
}
