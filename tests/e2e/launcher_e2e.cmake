# The launcher on the main road: the test variant against the fake deck host.
add_executable(vr_launcher_e2e e2e/launcher_e2e_test.cpp support/screen_test_main.cpp)
target_link_libraries(vr_launcher_e2e PRIVATE vr_fake_deck_host PkgConfig::GTK GTest::gtest Threads::Threads)
target_include_directories(vr_launcher_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vr_launcher_e2e PRIVATE ${VR_TEST_DEFS} VR_APP_TEST="$<TARGET_FILE:vessa-rera-test>"
  VR_SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}/screenshots/launcher_e2e")
add_dependencies(vr_launcher_e2e vessa-rera-test)
add_test(NAME vr_launcher_e2e COMMAND ${VR_WITH_DISPLAY} $<TARGET_FILE:vr_launcher_e2e>)
set_tests_properties(vr_launcher_e2e PROPERTIES TIMEOUT 240 LABELS e2e RESOURCE_LOCK test_port)
