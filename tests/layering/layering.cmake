# The core library must not see GTK, GLib or WebKit: a file including them,
# built with the core's settings, fails to compile.
foreach(probe gtk_in_core glib_in_core)
  add_library(vr_layering_${probe} OBJECT EXCLUDE_FROM_ALL layering/${probe}.cpp)
  target_link_libraries(vr_layering_${probe} PRIVATE vr_core)
  add_test(NAME vr_layering_${probe}
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target vr_layering_${probe})
  set_tests_properties(vr_layering_${probe} PROPERTIES WILL_FAIL TRUE LABELS layering RESOURCE_LOCK build_tree)
endforeach()
# The control: the same probe builds where GTK is allowed, so the failures
# above come from the layering and nothing else.
add_library(vr_layering_control OBJECT EXCLUDE_FROM_ALL layering/gtk_in_core.cpp)
target_link_libraries(vr_layering_control PRIVATE vr_platform)
add_test(NAME vr_layering_control COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target vr_layering_control)
set_tests_properties(vr_layering_control PROPERTIES LABELS layering RESOURCE_LOCK build_tree)
