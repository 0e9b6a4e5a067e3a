vr_display_test(vr_long_log_test SOURCES display/long_log_test.cpp)
