# The shell shim, page events and the bridge with real web views; the
# dashboard is served over HTTPS by the fake deck host.
vr_display_test(vr_bridge_test TEST_VARIANT SOURCES display/bridge_test.cpp)
