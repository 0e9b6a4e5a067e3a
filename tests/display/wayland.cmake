# The share window under a headless Wayland compositor.
vr_display_test(vr_wayland_test SOURCES display/wayland_test.cpp
  WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/support/with-wayland.sh)
