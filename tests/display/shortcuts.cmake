# Global deck shortcuts with real X11 key grabs. The test itself links libX11
# for the second X client it plays; the application loads it at run time.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
vr_display_test(vr_shortcuts_test SOURCES display/shortcuts_test.cpp display/shortcuts_x11_client.cpp LIBS PkgConfig::X11)
