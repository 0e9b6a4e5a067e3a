// The other X client of the shortcut tests, run as a second process of the
// test program: grabs a key with Ctrl and Alt (and the named lock modifiers)
// on its own connection, prints "grabbed" or "refused" and the X error, and
// keeps the grab until it is killed. Kept apart from the tests because
// Xlib's macros clash with GoogleTest's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vr::testing {

namespace {
int last_x_error = 0;
}  // namespace

// argv: program, "--grab", keysym name, then "num" and/or "caps".
int x11_grab_helper(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  XSetErrorHandler([](Display*, XErrorEvent* e) {
    last_x_error = e->error_code;
    return 0;
  });
  unsigned modifiers = ControlMask | XkbKeysymToModifiers(display, XK_Alt_L);
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "num") == 0) modifiers |= XkbKeysymToModifiers(display, XK_Num_Lock);
    if (strcmp(argv[i], "caps") == 0) modifiers |= LockMask;
  }
  KeyCode keycode = XKeysymToKeycode(display, XStringToKeysym(argv[2]));
  if (!keycode) {
    fprintf(stderr, "no key for %s\n", argv[2]);
    return 1;
  }
  XGrabKey(display, keycode, modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  if (last_x_error) {
    printf("refused %d\n", last_x_error);
  } else {
    printf("grabbed\n");
  }
  fflush(stdout);
  for (;;) pause();
}

}  // namespace vr::testing
