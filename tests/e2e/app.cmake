# The test variant of the executable against the fake deck host.
add_executable(vr_app_e2e e2e/app_test.cpp)
target_link_libraries(vr_app_e2e PRIVATE vr_fake_deck_host GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(vr_app_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vr_app_e2e PRIVATE ${VR_TEST_DEFS} VR_APP_TEST="$<TARGET_FILE:vessa-rera-test>"
  VR_IDENTIFIER_TEST="${VR_IDENTIFIER}.test")
add_dependencies(vr_app_e2e vessa-rera-test)
add_test(NAME vr_app_e2e COMMAND ${VR_WITH_DISPLAY} $<TARGET_FILE:vr_app_e2e>)
set_tests_properties(vr_app_e2e PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK test_port)
