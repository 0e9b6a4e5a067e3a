# A deck folder presented by the test variant with this machine's Node.js and
# npm (installed by scripts/deps when missing), offline.
add_executable(vr_local_decks_e2e e2e/local_decks_e2e_test.cpp support/screen_test_main.cpp)
target_link_libraries(vr_local_decks_e2e PRIVATE vr_fake_deck_host PkgConfig::GTK GTest::gtest Threads::Threads)
target_include_directories(vr_local_decks_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vr_local_decks_e2e PRIVATE ${VR_TEST_DEFS} VR_APP_TEST="$<TARGET_FILE:vessa-rera-test>"
  VR_IDENTIFIER_TEST="${VR_IDENTIFIER}.test" VR_WM_CLOSE="$<TARGET_FILE:vr-wm-close>"
  VR_E2E_DECK="${CMAKE_CURRENT_SOURCE_DIR}/data/e2e-deck")
add_dependencies(vr_local_decks_e2e vessa-rera-test vr-wm-close)
add_test(NAME vr_local_decks_e2e COMMAND ${VR_WITH_DISPLAY} $<TARGET_FILE:vr_local_decks_e2e>)
set_tests_properties(vr_local_decks_e2e PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK test_port)
