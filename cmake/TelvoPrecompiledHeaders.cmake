# Precompiled standard headers for the area libraries, their tests and the
# fuzz targets.
#
# Every batch of library or test files parses the standard library's headers
# again, and the test batches GoogleTest's as well: a few seconds of each
# batch's compile. With TELVO_PRECOMPILED_HEADERS on, they are compiled
# once for all area libraries and once for all test binaries, and each batch
# starts from that. Only outside headers go in: an area's own headers stay
# included where they are used, so that each file still compiles from its
# own includes and the layer check still sees every one.
#
# A precompiled header serves only compiles made with the same options as
# the one that made it. The libraries share theirs, and so do the test
# binaries; the definitions may differ, since none of these headers reads
# the ones that do (Boost's and the programs' own). The lowest area's
# library and test binary make them: their definitions are the fewest, a
# part of every higher area's, which clang requires of a header it reuses.
# The fuzz targets share one of their own (telvo_precompile_fuzz_headers):
# they are programs, compiled position-independent as executables are, which
# a header made for the libraries does not serve. The shared modules, the
# other programs and the benchmarks compile without.

option(TELVO_PRECOMPILED_HEADERS
       "Compile the standard headers once for the area libraries, once for their tests and once for the fuzz targets" ON)

set(TELVO_PRECOMPILED_LIBRARY_HEADERS
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
    <cstdio> <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <iostream>
    <limits> <list> <map> <memory> <mutex> <optional> <random> <set> <sstream> <string>
    <thread> <unordered_map> <unordered_set> <utility> <vector>)
set(TELVO_PRECOMPILED_TEST_HEADERS ${TELVO_PRECOMPILED_LIBRARY_HEADERS} <gtest/gtest.h>)

# telvo_precompile_area_headers()
#
# Gives every area library and every area test binary the precompiled
# headers. Call it once every area and its test binary are declared.
function(telvo_precompile_area_headers)
  if(NOT TELVO_PRECOMPILED_HEADERS)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY TELVO_AREA_LIBRARIES)
  get_property(tests GLOBAL PROPERTY TELVO_AREA_TESTS)
  telvo_share_precompiled_headers("${libraries}" ${TELVO_PRECOMPILED_LIBRARY_HEADERS})
  telvo_share_precompiled_headers("${tests}" ${TELVO_PRECOMPILED_TEST_HEADERS})
endfunction()

# telvo_precompile_fuzz_headers(<support library> <target>...)
#
# Gives the fuzz targets' support library the area libraries' precompiled
# headers, since it compiles as they do, and the fuzz targets the same
# headers, precompiled once by the first of them. Call it after
# telvo_precompile_area_headers.
function(telvo_precompile_fuzz_headers support)
  if(NOT TELVO_PRECOMPILED_HEADERS)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY TELVO_AREA_LIBRARIES)
  list(GET libraries 0 maker)
  target_precompile_headers(${support} REUSE_FROM ${maker})
  telvo_share_precompiled_headers("${ARGN}" ${TELVO_PRECOMPILED_LIBRARY_HEADERS})
endfunction()

# telvo_share_precompiled_headers(<targets> <header>...)
#
# The first of <targets> precompiles <header>...; the others reuse its work.
function(telvo_share_precompiled_headers targets)
  list(POP_FRONT targets maker)
  target_precompile_headers(${maker} PRIVATE ${ARGN})
  foreach(target IN LISTS targets)
    target_precompile_headers(${target} REUSE_FROM ${maker})
  endforeach()
endfunction()
