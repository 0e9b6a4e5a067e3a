# Crash safety: the test variant killed at random moments while it saves.
add_executable(vr_crash_safety_e2e e2e/crash_safety_test.cpp)
target_link_libraries(vr_crash_safety_e2e PRIVATE vr_fake_deck_host nlohmann_json::nlohmann_json GTest::gtest
  GTest::gtest_main Threads::Threads)
target_include_directories(vr_crash_safety_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vr_crash_safety_e2e PRIVATE ${VR_TEST_DEFS} VR_APP_TEST="$<TARGET_FILE:vessa-rera-test>"
  VR_IDENTIFIER_TEST="${VR_IDENTIFIER}.test")
add_dependencies(vr_crash_safety_e2e vessa-rera-test)
add_test(NAME vr_crash_safety_e2e COMMAND ${VR_WITH_DISPLAY} $<TARGET_FILE:vr_crash_safety_e2e>)
# The offline server may take its own port: no other test of it meanwhile.
set_tests_properties(vr_crash_safety_e2e PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK "test_port;offline_port")
