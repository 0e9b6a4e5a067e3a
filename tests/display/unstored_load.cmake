# A page loaded out of the web view's disk cache's reach, in a real web view.
vr_display_test(vr_unstored_load_test SOURCES display/unstored_load_test.cpp LIBS vr_fake_deck_host)
