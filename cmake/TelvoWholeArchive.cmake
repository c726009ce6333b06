# How programs and test binaries take the area libraries.
#
# Commands, server parameters, fail points, hooks and initializers register
# themselves from static objects that nothing references, which the linker
# would otherwise leave out of a static archive; every program and every
# test binary therefore takes the whole set, so that all of them see the
# same registrations.
#
# With TELVO_SHARED_AREAS off (the normal build), each takes every area's
# static library whole. With it on (the checking builds: the sanitizers,
# the fuzz targets, ThreadSanitizer), the area libraries are linked whole,
# once, into one shared library, telvo_areas (libtelvo_areas.so), and every
# program, test binary and fuzz target links that: the set is still whole in
# each, but the instrumented code of all areas is linked one time rather
# than once per binary.

# telvo_link_whole_areas(<target>)
#
# Gives <target> every area library whole. Call it after the last
# telvo_area.
function(telvo_link_whole_areas target)
  if(TELVO_SHARED_AREAS)
    telvo_shared_areas_library()
    target_link_libraries(${target} PRIVATE telvo_areas)
    return()
  endif()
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

# telvo_link_areas(<target> <PUBLIC|PRIVATE|INTERFACE>)
#
# Gives <target> the headers, definitions and outside libraries of every
# area, without taking the libraries whole: for a helper library that the
# programs linking it complete with telvo_link_whole_areas.
function(telvo_link_areas target scope)
  if(TELVO_SHARED_AREAS)
    telvo_shared_areas_library()
    target_link_libraries(${target} ${scope} telvo_areas)
  else()
    get_property(libraries GLOBAL PROPERTY TELVO_AREA_LIBRARIES)
    list(GET libraries -1 top)
    target_link_libraries(${target} ${scope} ${top})
  endif()
endfunction()

# Links every test binary declared by telvo_area whole.
function(telvo_link_whole_areas_into_tests)
  get_property(tests GLOBAL PROPERTY TELVO_AREA_TESTS)
  foreach(test_bin IN LISTS tests)
    telvo_link_whole_areas(${test_bin})
  endforeach()
endfunction()

# telvo_shared_areas_library()
#
# Declares telvo_areas once, in the folder of its first use: a shared
# library holding every area library whole. Those who link it get what the
# highest area gives its users (include folders, definitions, options, link
# options) and the outside libraries of every area, since code of theirs
# may call those directly; they do not get the area archives themselves,
# which would put a second copy of the areas' code and globals beside the
# shared one.
function(telvo_shared_areas_library)
  if(TARGET telvo_areas)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY TELVO_AREA_LIBRARIES)
  list(GET libraries -1 top)
  set(anchor "${CMAKE_CURRENT_BINARY_DIR}/telvo_areas_anchor.cpp")
  file(CONFIGURE OUTPUT "${anchor}"
       CONTENT "// libtelvo_areas.so holds the area libraries whole; it has no code of its own.\n")
  add_library(telvo_areas SHARED "${anchor}")
  # The library's calls and references to its own functions are bound when
  # it is linked, not through its symbol table at each start and first call:
  # no program defines a function the library must see instead of its own.
  # Its data keeps the usual binding, which copies made in programs need.
  target_link_options(telvo_areas PRIVATE "LINKER:-Bsymbolic-functions")
  target_link_libraries(telvo_areas PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${top}>")
  foreach(library IN LISTS libraries)
    set_property(TARGET telvo_areas PROPERTY LINK_LIBRARY_OVERRIDE_${library} WHOLE_ARCHIVE)
  endforeach()

  telvo_outside_libraries(outside ${top})
  target_link_libraries(telvo_areas INTERFACE ${outside})
  foreach(property INCLUDE_DIRECTORIES SYSTEM_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                   COMPILE_OPTIONS LINK_OPTIONS)
    set_property(TARGET telvo_areas APPEND PROPERTY INTERFACE_${property}
                 "$<TARGET_PROPERTY:${top},INTERFACE_${property}>")
  endforeach()
endfunction()

# telvo_outside_libraries(<out_var> <area library>)
#
# The libraries that <area library> and the areas below it link and that
# are not areas themselves, each once.
function(telvo_outside_libraries out_var library)
  set(pending ${library})
  set(seen "")
  set(outside "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(deps ${current} INTERFACE_LINK_LIBRARIES)
    if(NOT deps)
      continue()
    endif()
    foreach(dep IN LISTS deps)
      get_property(is_area GLOBAL PROPERTY TELVO_AREA_${dep})
      if(is_area)
        list(APPEND pending ${dep})
      elseif(NOT dep IN_LIST outside)
        list(APPEND outside ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out_var} ${outside} PARENT_SCOPE)
endfunction()
