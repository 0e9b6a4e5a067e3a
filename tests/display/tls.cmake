vr_display_test(vr_tls_test SOURCES display/tls_test.cpp LIBS vr_fake_deck_host GTest::gtest_main)
