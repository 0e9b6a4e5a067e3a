# The launcher page against a scripted application. Screenshots of its views
# are kept in the build folder.
vr_display_test(vr_launcher_test TIMEOUT 300 SOURCES display/launcher_test.cpp)
target_compile_definitions(vr_launcher_test PRIVATE
  VR_SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}/screenshots/launcher")
