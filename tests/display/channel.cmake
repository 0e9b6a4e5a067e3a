vr_display_test(vr_channel_test SOURCES display/channel_test.cpp)
