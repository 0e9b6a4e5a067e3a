# Offline copies and models on this computer, driven from a dashboard page of
# the fake deck host through the shell shim of the test variant.
add_executable(vr_offline_ai_e2e e2e/offline_ai_e2e_test.cpp support/screen_test_main.cpp)
target_link_libraries(vr_offline_ai_e2e PRIVATE vr_fake_deck_host PkgConfig::GTK GTest::gtest Threads::Threads)
target_include_directories(vr_offline_ai_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vr_offline_ai_e2e PRIVATE ${VR_TEST_DEFS} VR_APP_TEST="$<TARGET_FILE:vessa-rera-test>"
  VR_IDENTIFIER_TEST="${VR_IDENTIFIER}.test")
add_dependencies(vr_offline_ai_e2e vessa-rera-test)
add_test(NAME vr_offline_ai_e2e COMMAND ${VR_WITH_DISPLAY} $<TARGET_FILE:vr_offline_ai_e2e>)
set_tests_properties(vr_offline_ai_e2e PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK "test_port;offline_port")
