# The soak program: the test variant under long streams of page requests.
add_executable(vr_soak e2e/soak_test.cpp)
target_link_libraries(vr_soak PRIVATE vr_fake_deck_host nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main
  Threads::Threads)
target_include_directories(vr_soak PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vr_soak PRIVATE ${VR_TEST_DEFS} VR_APP_TEST="$<TARGET_FILE:vessa-rera-test>"
  VR_IDENTIFIER_TEST="${VR_IDENTIFIER}.test")
add_dependencies(vr_soak vessa-rera-test)
add_test(NAME vr_soak COMMAND ${VR_WITH_DISPLAY} $<TARGET_FILE:vr_soak>)
# It measures time and memory: it runs alone.
set_tests_properties(vr_soak PROPERTIES TIMEOUT 600 LABELS "e2e;soak" RUN_SERIAL TRUE)
