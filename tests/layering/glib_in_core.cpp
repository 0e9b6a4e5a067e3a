// Must not compile: the core library has no GTK, GLib or WebKit headers.
#include <glib.h>

int core_with_glib() { return GLIB_MAJOR_VERSION; }
