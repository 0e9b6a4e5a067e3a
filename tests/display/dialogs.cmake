vr_display_test(vr_dialogs_test SOURCES display/dialogs_test.cpp)
