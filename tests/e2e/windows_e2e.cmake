# The windows of the test variant under a window manager, on two monitors.
add_executable(vr-panel tools/panel.c)
target_link_libraries(vr-panel PRIVATE PkgConfig::X11)

add_executable(vr_windows_e2e e2e/windows_e2e_test.cpp)
target_link_libraries(vr_windows_e2e PRIVATE vr_fake_deck_host GTest::gtest GTest::gtest_main Threads::Threads
  nlohmann_json::nlohmann_json)
target_include_directories(vr_windows_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vr_windows_e2e PRIVATE ${VR_TEST_DEFS} VR_APP_TEST="$<TARGET_FILE:vessa-rera-test>"
  VR_IDENTIFIER_TEST="${VR_IDENTIFIER}.test")
add_dependencies(vr_windows_e2e vessa-rera-test)
add_test(NAME vr_windows_e2e COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/with-wm-display.sh
  --panel $<TARGET_FILE:vr-panel> $<TARGET_FILE:vr_windows_e2e>)
set_tests_properties(vr_windows_e2e PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK test_port)
