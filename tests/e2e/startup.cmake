pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(vr-wm-close tools/wm_close.c)
target_link_libraries(vr-wm-close PRIVATE PkgConfig::X11)

add_executable(vr_startup_e2e e2e/startup_test.cpp)
target_link_libraries(vr_startup_e2e PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(vr_startup_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vr_startup_e2e PRIVATE
  VR_APP="$<TARGET_FILE:vessa-rera-test>" VR_WM_CLOSE="$<TARGET_FILE:vr-wm-close>" ${VR_TEST_DEFS}
  VR_IDENTIFIER_TEST="${VR_IDENTIFIER}.test")
add_dependencies(vr_startup_e2e vessa-rera-test)
add_test(NAME vr_startup_e2e COMMAND ${VR_WITH_DISPLAY} $<TARGET_FILE:vr_startup_e2e>)
# The test variant looks for its deck host on the test port: a fake host of
# another test there would be taken for it (and see its requests).
set_tests_properties(vr_startup_e2e PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK test_port)
