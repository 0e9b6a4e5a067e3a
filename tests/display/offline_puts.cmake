# Thirty large offline_put calls at once through the real command channel:
# all are stored while the process holds only a few bodies at a time.
vr_display_test(vr_offline_puts_test SOURCES display/offline_puts_test.cpp)
