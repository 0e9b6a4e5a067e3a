# The test variant updating itself from the fake deck host (with deck folders
# whose dev servers run on this machine's Node.js).
add_executable(vr_fake_appimage e2e/fake_appimage.cpp)
target_compile_definitions(vr_fake_appimage PRIVATE VR_APP_TEST="$<TARGET_FILE:vessa-rera-test>")
add_executable(vr_update_e2e e2e/update_e2e_test.cpp)
target_link_libraries(vr_update_e2e PRIVATE vr_fake_deck_host GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(vr_update_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vr_update_e2e PRIVATE ${VR_TEST_DEFS} VR_APP_TEST="$<TARGET_FILE:vessa-rera-test>"
  VR_WM_CLOSE="$<TARGET_FILE:vr-wm-close>" VR_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data"
  VR_FAKE_APPIMAGE="$<TARGET_FILE:vr_fake_appimage>" VR_IDENTIFIER_TEST="${VR_IDENTIFIER}.test"
  VR_E2E_DECK="${CMAKE_CURRENT_SOURCE_DIR}/data/e2e-deck")
add_dependencies(vr_update_e2e vessa-rera-test vr-wm-close vr_fake_appimage)
add_test(NAME vr_update_e2e COMMAND ${VR_WITH_DISPLAY} $<TARGET_FILE:vr_update_e2e>)
set_tests_properties(vr_update_e2e PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK test_port)
