// Must not compile: the core library has no GTK, GLib or WebKit headers.
#include <gtk/gtk.h>

int core_with_gtk() { return GTK_MAJOR_VERSION; }
