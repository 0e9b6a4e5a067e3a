vr_display_test(vr_menus_test SOURCES display/menus_test.cpp LIBS GTest::gtest_main)
