# A full offline store (99 copies of 5,000 files) read at start-up and a
# commit beside it never hold up the dashboard's commands.
add_executable(vr_offline_store_e2e e2e/offline_store_e2e_test.cpp)
target_link_libraries(vr_offline_store_e2e PRIVATE vr_fake_deck_host nlohmann_json::nlohmann_json GTest::gtest
  GTest::gtest_main Threads::Threads)
target_include_directories(vr_offline_store_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vr_offline_store_e2e PRIVATE ${VR_TEST_DEFS} VR_APP_TEST="$<TARGET_FILE:vessa-rera-test>"
  VR_IDENTIFIER_TEST="${VR_IDENTIFIER}.test")
add_dependencies(vr_offline_store_e2e vessa-rera-test)
add_test(NAME vr_offline_store_e2e COMMAND ${VR_WITH_DISPLAY} $<TARGET_FILE:vr_offline_store_e2e>)
set_tests_properties(vr_offline_store_e2e PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK test_port)
