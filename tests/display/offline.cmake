# Offline copies from end to end: the launcher page saves, lists, presents
# (from the loopback server) and removes a copy; no deck host is running.
vr_display_test(vr_offline_test TEST_VARIANT SOURCES display/offline_test.cpp)
# It starts the offline server on its fixed port, as the server tests do.
set_tests_properties(vr_offline_test PROPERTIES RESOURCE_LOCK "test_port;offline_port")
