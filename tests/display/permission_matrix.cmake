# Each of the 28 commands from every kind of caller, in real web views, with
# the real channel and dispatcher; the deck host is the fake one.
vr_display_test(vr_permission_matrix_test TEST_VARIANT SOURCES display/permission_matrix_test.cpp)
