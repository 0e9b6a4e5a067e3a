# The test variant on a headless Wayland compositor.
set(VR_WITH_WAYLAND ${CMAKE_CURRENT_SOURCE_DIR}/support/with-wayland.sh)
add_executable(vr_wayland_e2e e2e/wayland_test.cpp)
target_link_libraries(vr_wayland_e2e PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(vr_wayland_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vr_wayland_e2e PRIVATE VR_APP="$<TARGET_FILE:vessa-rera-test>" ${VR_TEST_DEFS})
add_dependencies(vr_wayland_e2e vessa-rera-test)
add_test(NAME vr_wayland_e2e COMMAND ${VR_WITH_WAYLAND} $<TARGET_FILE:vr_wayland_e2e>)
# Its deck host is on the test port, as for every start of the test variant.
set_tests_properties(vr_wayland_e2e PROPERTIES TIMEOUT 240 LABELS e2e RESOURCE_LOCK test_port)
