# No stray processes: deck folders' tools and our listeners end with the
# test variant, however it ends.
add_executable(vr_no_strays_e2e e2e/no_strays_test.cpp)
target_link_libraries(vr_no_strays_e2e PRIVATE vr_fake_deck_host nlohmann_json::nlohmann_json GTest::gtest
  GTest::gtest_main Threads::Threads)
target_include_directories(vr_no_strays_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vr_no_strays_e2e PRIVATE ${VR_TEST_DEFS} VR_APP_TEST="$<TARGET_FILE:vessa-rera-test>"
  VR_IDENTIFIER_TEST="${VR_IDENTIFIER}.test" VR_WM_CLOSE="$<TARGET_FILE:vr-wm-close>"
  VR_E2E_DECK="${CMAKE_CURRENT_SOURCE_DIR}/data/e2e-deck")
add_dependencies(vr_no_strays_e2e vessa-rera-test vr-wm-close)
add_test(NAME vr_no_strays_e2e COMMAND ${VR_WITH_DISPLAY} $<TARGET_FILE:vr_no_strays_e2e>)
set_tests_properties(vr_no_strays_e2e PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK "test_port;offline_port")
