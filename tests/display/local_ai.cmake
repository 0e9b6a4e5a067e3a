# The shim's local AI fetch in a real web view, through the command channel,
# against a fake model server on a built-in model port.
vr_display_test(vr_local_ai_test SOURCES display/local_ai_test.cpp)
set_tests_properties(vr_local_ai_test PROPERTIES RESOURCE_LOCK model_ports)
