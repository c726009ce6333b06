# telvo_link_whole_areas(<target>)
#
# Links every area library into <target> whole. Commands, server parameters,
# fail points, hooks and initializers register themselves from static objects
# that nothing references, which the linker would otherwise leave out of a
# static archive; every program and every test binary therefore takes the
# whole set, so that all of them see the same registrations. Call it after
# the last telvo_area.
function(telvo_link_whole_areas target)
  get_property(libraries GLOBAL PROPERTY TELVO_AREA_LIBRARIES)
  # The highest area reaches every lower one through the areas' DEPS: link it
  # whole, and make each lower one whole wherever it appears, so that the
  # link line names every archive once, whole.
  list(GET libraries -1 top)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${top}>")
  foreach(library IN LISTS libraries)
    set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE_${library} WHOLE_ARCHIVE)
  endforeach()
endfunction()

# Links every test binary declared by telvo_area whole.
function(telvo_link_whole_areas_into_tests)
  get_property(tests GLOBAL PROPERTY TELVO_AREA_TESTS)
  foreach(test_bin IN LISTS tests)
    telvo_link_whole_areas(${test_bin})
  endforeach()
endfunction()
