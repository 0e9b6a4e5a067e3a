/* wm-close PID [TITLE]: asks every top-level window of process PID (only
 * those titled TITLE, when given) to close, the way a window manager does
 * (WM_PROTOCOLS / WM_DELETE_WINDOW). Xvfb runs without a window manager, so
 * tests send the message themselves. Prints how many windows it asked;
 * exits 1 when there were none. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long window_pid(Display* d, Window w, Atom pid_atom) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1)
    pid = (long)*(unsigned long*)data;
  if (data) XFree(data);
  return pid;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: wm-close PID [TITLE]\n");
    return 2;
  }
  long want = atol(argv[1]);
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "wm-close: no display\n");
    return 2;
  }
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(d), parent, *children = NULL;
  unsigned int n = 0, asked = 0;
  XQueryTree(d, root, &root, &parent, &children, &n);
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (window_pid(d, children[i], pid_atom) != want) continue;
    if (argc == 3) {
      char* name = NULL;
      int titled = XFetchName(d, children[i], &name) && name && strcmp(name, argv[2]) == 0;
      if (name) XFree(name);
      if (!titled) continue;
    }
    XEvent ev = {0};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = children[i];
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)del;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, children[i], False, NoEventMask, &ev);
    ++asked;
  }
  if (children) XFree(children);
  XFlush(d);
  XCloseDisplay(d);
  printf("%u\n", asked);
  return asked ? 0 : 1;
}
