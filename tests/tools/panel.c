/* panel X Y WIDTH HEIGHT: a dock window at X,Y of WIDTH x HEIGHT that reserves
 * HEIGHT pixels at the top of the screen over X .. X+WIDTH-1
 * (_NET_WM_STRUT_PARTIAL), as a desktop panel does, so the window manager
 * takes it out of the work area. Runs until its display goes away. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

static void set_cardinals(Display* d, Window w, const char* name, const long* values, int count) {
  XChangeProperty(d, w, XInternAtom(d, name, False), XA_CARDINAL, 32, PropModeReplace, (const unsigned char*)values,
                  count);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: panel X Y WIDTH HEIGHT\n");
    return 2;
  }
  int x = atoi(argv[1]), y = atoi(argv[2]), width = atoi(argv[3]), height = atoi(argv[4]);
  if (width <= 0 || height <= 0) {
    fprintf(stderr, "panel: bad size\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "panel: no display\n");
    return 2;
  }
  int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), x, y, (unsigned)width, (unsigned)height, 0,
                                 BlackPixel(d, screen), 0x303030);
  XStoreName(d, w, "panel");

  Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  (const unsigned char*)&dock, 1);
  long strut[4] = {0, 0, y + height, 0};
  set_cardinals(d, w, "_NET_WM_STRUT", strut, 4);
  /* left, right, top, bottom, then the start and end of each edge's span */
  long partial[12] = {0, 0, y + height, 0, 0, 0, 0, 0, x, x + width - 1, 0, 0};
  set_cardinals(d, w, "_NET_WM_STRUT_PARTIAL", partial, 12);

  long all_desktops = 0xFFFFFFFF;
  set_cardinals(d, w, "_NET_WM_DESKTOP", &all_desktops, 1);

  XSizeHints hints = {0};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(d, w, &hints);

  XMapWindow(d, w);
  XFlush(d);
  for (;;) {
    XEvent event;
    XNextEvent(d, &event); /* ends the program when the display closes */
  }
}
