set(TELVO_TESTS_PER_SHARD 32 CACHE STRING
    "Tests per ctest entry of a test binary (see telvo_add_test_shards)")

# telvo_area(<name> [DIRS <dir>...] [DEPS <target>...] [TEST_DEPS <target>...]
#            [MODULE <module> MODULE_SOURCES <source>... [MODULE_DEPS <target>...]]
#            [TESTS_PER_SHARD <n>] [TESTS_IN <binary>])
#
# Declares the static library telvo_<name> from every .cpp in the listed
# folders (relative to the calling CMakeLists.txt) that is not a test or a
# program entry (*_main.cpp), and the GoogleTest binary telvo_<name>_test
# from every *_test.cpp there. Sources are globbed so that adding a file pair
# needs no edit here. DEPS name only areas declared earlier: the order of the
# calls is the order of the layers.
#
# TESTS_PER_SHARD sets the binary's share of tests per ctest entry in place
# of TELVO_TESTS_PER_SHARD: fewer for a binary whose tests each wait long on
# the processes they start, so that its slow tests spread over more entries
# and the run does not end waiting on one long share.
#
# MODULE_SOURCES (relative to the calling CMakeLists.txt) leave the library
# for the shared module telvo_<module> (telvo_area_module), which links only
# MODULE_DEPS and which a program of the area loads at run time. Several
# areas may give sources to one module: each names it, and the module takes
# the sources of all of them.
#
# TESTS_IN puts the area's tests into the binary telvo_<binary>_test, which
# several neighbouring areas may share, in place of a binary of its own; its
# TEST_DEPS add to the shared binary's, and the first area to name it sets
# its share of tests per ctest entry.
#
# Every test binary takes all area libraries whole, as the programs do (see
# TelvoWholeArchive.cmake), once the last area is declared.
function(telvo_area name)
  cmake_parse_arguments(AREA "" "MODULE;TESTS_PER_SHARD;TESTS_IN" "DIRS;DEPS;TEST_DEPS;MODULE_SOURCES;MODULE_DEPS" ${ARGN})
  if(NOT AREA_TESTS_PER_SHARD)
    set(AREA_TESTS_PER_SHARD ${TELVO_TESTS_PER_SHARD})
  endif()
  if(NOT AREA_DIRS)
    message(FATAL_ERROR "telvo_area(${name}): no DIRS")
  endif()
  set(sources "")
  set(tests "")
  foreach(dir IN LISTS AREA_DIRS)
    set(full "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
    if(NOT IS_DIRECTORY "${full}")
      message(FATAL_ERROR "telvo_area(${name}): no folder ${dir}")
    endif()
    get_property(listed GLOBAL PROPERTY TELVO_AREA_FOLDERS)
    if("${full}" IN_LIST listed)
      message(FATAL_ERROR "telvo_area(${name}): folder ${dir} already belongs to another area")
    endif()
    set_property(GLOBAL APPEND PROPERTY TELVO_AREA_FOLDERS "${full}")
    file(GLOB dir_sources CONFIGURE_DEPENDS "${full}/*.cpp")
    foreach(src IN LISTS dir_sources)
      if(src MATCHES "_main\\.cpp$")
        continue()
      elseif(src MATCHES "_test\\.cpp$")
        list(APPEND tests "${src}")
      else()
        list(APPEND sources "${src}")
      endif()
    endforeach()
  endforeach()

  set(module_sources "")
  foreach(rel IN LISTS AREA_MODULE_SOURCES)
    set(src "${CMAKE_CURRENT_SOURCE_DIR}/${rel}")
    if(NOT src IN_LIST sources)
      message(FATAL_ERROR "telvo_area(${name}): module source ${rel} is not a source of the area")
    endif()
    list(REMOVE_ITEM sources "${src}")
    list(APPEND module_sources "${src}")
  endforeach()
  if(module_sources AND NOT AREA_MODULE)
    message(FATAL_ERROR "telvo_area(${name}): MODULE_SOURCES without a MODULE name")
  endif()

  foreach(dep IN LISTS AREA_DEPS)
    if(dep MATCHES "^telvo_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "telvo_area(${name}): ${dep} is not declared before it")
    endif()
  endforeach()

  set(lib telvo_${name})
  set_property(GLOBAL PROPERTY TELVO_AREA_${lib} ON)
  if(sources)
    add_library(${lib} STATIC ${sources})
    if(TELVO_UNITY_LIBRARIES)
      # Batched once the folder is read, so that per-source settings made
      # after this call (util/build_info.cmake's) keep their file alone.
      set_property(TARGET ${lib} PROPERTY TELVO_BATCHED_SOURCES ${sources})
      # A deferred call's arguments are read when it runs: name the library now.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL telvo_library_batches [[${lib}]])")
    endif()
    target_compile_options(${lib} PRIVATE ${TELVO_FUZZ_COVERAGE})
    target_include_directories(${lib} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${lib} PUBLIC ${AREA_DEPS} Threads::Threads)
    set_property(GLOBAL APPEND PROPERTY TELVO_AREA_LIBRARIES ${lib})
    if(module_sources)
      telvo_area_module(${lib} telvo_${AREA_MODULE} SOURCES ${module_sources} DEPS ${AREA_MODULE_DEPS})
    endif()
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${lib} INTERFACE ${AREA_DEPS} Threads::Threads)
  endif()

  if(tests)
    # The test binary is declared with the others once every area is
    # (telvo_add_area_tests), in the order that starts its largest test
    # files compiling first.
    if(AREA_TESTS_IN)
      set(test_bin telvo_${AREA_TESTS_IN}_test)
    else()
      set(test_bin ${lib}_test)
    endif()
    get_property(declared GLOBAL PROPERTY TELVO_AREA_TESTS)
    if(NOT test_bin IN_LIST declared)
      set_property(GLOBAL APPEND PROPERTY TELVO_AREA_TESTS ${test_bin})
      set_property(GLOBAL PROPERTY TELVO_AREA_TESTS_PER_SHARD_${test_bin} ${AREA_TESTS_PER_SHARD})
    endif()
    set_property(GLOBAL APPEND PROPERTY TELVO_AREA_TEST_SOURCES_${test_bin} ${tests})
    set_property(GLOBAL APPEND PROPERTY TELVO_AREA_TEST_DEPS_${test_bin} ${AREA_TEST_DEPS})
  endif()
endfunction()

# telvo_add_area_tests()
#
# Declares the GoogleTest binary of every area that has tests (see
# telvo_area), largest test sources first. Ninja starts the commands that
# are ready in the order the build file lists them, which is the order the
# targets are declared in; the test files become ready together, once the
# libraries have started, and a large batch started last would keep the
# other cores idle at the end of the build while it compiles alone. Call it
# after the last telvo_area, before anything names a test binary.
function(telvo_add_area_tests)
  get_property(test_bins GLOBAL PROPERTY TELVO_AREA_TESTS)
  set(ordered "")
  foreach(test_bin IN LISTS test_bins)
    get_property(tests GLOBAL PROPERTY TELVO_AREA_TEST_SOURCES_${test_bin})
    set(bytes 0)
    foreach(src IN LISTS tests)
      file(SIZE "${src}" size)
      math(EXPR bytes "${bytes} + ${size}")
    endforeach()
    # Padded, so that the sizes sort as text in the order of their values.
    string(LENGTH "${bytes}" digits)
    math(EXPR padding "12 - ${digits}")
    string(REPEAT "0" ${padding} zeros)
    list(APPEND ordered "${zeros}${bytes}:${test_bin}")
  endforeach()
  list(SORT ordered ORDER DESCENDING)
  foreach(entry IN LISTS ordered)
    string(REGEX REPLACE "^[0-9]+:" "" test_bin "${entry}")
    get_property(tests GLOBAL PROPERTY TELVO_AREA_TEST_SOURCES_${test_bin})
    get_property(test_deps GLOBAL PROPERTY TELVO_AREA_TEST_DEPS_${test_bin})
    get_property(per_shard GLOBAL PROPERTY TELVO_AREA_TESTS_PER_SHARD_${test_bin})
    if(TELVO_UNITY_TESTS)
      telvo_test_batches(batches ${test_bin} ${tests})
      # The test files stay listed for the reader's tools; the batches
      # compile them.
      set_source_files_properties(${tests} PROPERTIES HEADER_FILE_ONLY ON)
      add_executable(${test_bin} ${batches} ${tests})
    else()
      add_executable(${test_bin} ${tests})
    endif()
    # The area's own library comes with the whole set (telvo_link_whole_areas).
    target_link_libraries(${test_bin} PRIVATE ${test_deps} GTest::gmock GTest::gtest_main)
    # The tests are compiled without optimization, unlike the library they
    # test, and the normal build gives them line tables alone for their
    # frames: optimizing a batch of test files costs more than compiling it,
    # and the tests' own code is not where their time goes. The checking
    # build's sanitizers instrument them all the same.
    if(TELVO_SANITIZE)
      target_compile_options(${test_bin} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O0>")
    else()
      target_compile_options(${test_bin} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O0;-g1>")
    endif()
    telvo_add_test_shards(${test_bin} ${per_shard} ${tests})
    if(TELVO_SANITIZE)
      # Static initialization is the same in every process of one binary, so
      # the order of its initializers is checked once per binary, by a run
      # that only lists the tests; the per-test runs skip that costly check.
      add_test(NAME ${test_bin}.StaticInitializationOrder COMMAND ${test_bin} --gtest_list_tests)
      set_tests_properties(${test_bin}.StaticInitializationOrder PROPERTIES
        ENVIRONMENT_MODIFICATION
          "ASAN_OPTIONS=string_append::check_initialization_order=1:strict_init_order=1")
    endif()
  endforeach()
endfunction()

# telvo_area_module(<lib> <module> SOURCES <source>... [DEPS <target>...])
#
# The shared module <module> of the area library <lib>: its sources compile
# as the library's do (the same include folders, definitions and options,
# position-independent), and it links only DEPS. It carries no copy of any
# area library: its references to them stay undefined and bind, when a
# program loads it, to that program, which exports its symbols (-rdynamic,
# on telvo_util) and holds every area whole. Every program and test binary
# that links <lib> builds the module first and carries the module's folder
# in its RUNPATH, so that it finds the module by file name from any build
# folder of any clone; a test binary that calls the module's code directly
# links it (TEST_DEPS).
function(telvo_area_module lib module)
  cmake_parse_arguments(MODULE "" "" "SOURCES;DEPS" ${ARGN})
  set(sources ${MODULE_SOURCES})
  if(TELVO_UNITY_LIBRARIES)
    # Batches of each area apart: a module that takes the sources of several
    # areas names the batches of each by its area.
    telvo_batches(batches ${module}_${lib} ${TELVO_UNITY_LIBRARY_BATCH_SIZE} ${MODULE_SOURCES})
    set_source_files_properties(${MODULE_SOURCES} PROPERTIES HEADER_FILE_ONLY ON)
    list(APPEND sources ${batches})
  endif()
  if(NOT TARGET ${module})
    add_library(${module} SHARED ${sources})
    set_target_properties(${module} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${module} PRIVATE ${TELVO_FUZZ_COVERAGE})
  else()
    target_sources(${module} PRIVATE ${sources})
  endif()
  target_compile_options(${module} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_OPTIONS>)
  target_compile_definitions(${module} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
  target_include_directories(${module} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(${module} PRIVATE ${MODULE_DEPS})
  add_dependencies(${lib} ${module})
  target_link_options(${lib} INTERFACE "LINKER:-rpath,$<TARGET_FILE_DIR:${module}>")
endfunction()

# telvo_add_test_shards(<test_bin> <tests_per_shard> <test_source>...)
#
# Registers the GoogleTest binary <test_bin> with ctest as a few entries,
# <test_bin>.shard_<i>_of_<n>, each running the i-th of n shares of its tests
# in one process (GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX; it
# deals the tests out in turn, so the shares differ by one test at most).
# Starting a process costs more than most tests take, the more so under the
# sanitizers, so a process per test would spend most of the run starting.
# n is one per <tests_per_shard> tests, counted as the TEST, TEST_F,
# TEST_P and TYPED_TEST lines of the sources when CMake configures (a test
# added since then still runs, in one of the shares), so that ctest -j keeps
# its cores busy with shares of like size whatever the binary. Each entry's
# COST is the binary's count, scaled by TELVO_TESTS_PER_SHARD over
# <tests_per_shard> for a binary whose tests each take long, so that without
# a record of earlier runs ctest starts the shards of the largest and slowest
# binaries first and the small ones fill the end, rather than ending the run
# waiting on one long shard started late.
#
# A shard may run 600 seconds: its longest tests take a few tens of seconds
# under the sanitizers. A failing shard names its failing tests at the end
# of its output; one test runs alone as
# <test_bin> --gtest_filter=<Suite>.<Test>.
function(telvo_add_test_shards test_bin tests_per_shard)
  set(test_count 0)
  foreach(src IN LISTS ARGN)
    file(STRINGS "${src}" declared REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
    list(LENGTH declared declared_count)
    math(EXPR test_count "${test_count} + ${declared_count}")
  endforeach()
  math(EXPR shards "(${test_count} + ${tests_per_shard} - 1) / ${tests_per_shard}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR cost "${test_count} * ${TELVO_TESTS_PER_SHARD} / ${tests_per_shard}")
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(entry ${test_bin}.shard_${index}_of_${shards})
    add_test(NAME ${entry} COMMAND ${test_bin})
    set_tests_properties(${entry} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}"
      COST ${cost}
      TIMEOUT 600)
  endforeach()
endfunction()

# telvo_batches(<out_var> <name> <size> <source>...)
#
# Groups the given sources into translation units of <size> files each, in
# the order given, written to <name>_batches/ in the current binary folder,
# and sets <out_var> to the generated sources. Each batch includes its files
# by their path under src/, so that the headers they share are parsed once
# per batch rather than once per file, and so that the generated files are
# the same in every clone and the compiler cache shares their objects. Each
# included file's __FILE__ is still its own path.
#
# The files of one target therefore share their file-local names with the
# files beside them: a helper in one file's anonymous namespace, a static
# registration object or a macro is named for what it holds there
# (LimitSkipCase, kMaxBoundPairs, registeredIndexAccessMethodMaker, not
# Case, kMax, registered), and a macro a .cpp defines for its own use is
# undefined at its end, so that the files compile in any grouping, including
# all of a target's files as one unit.
function(telvo_batches out_var name size)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${name}_batches")
  set(batches "")
  set(content "")
  set(count 0)
  set(index 0)
  math(EXPR left "${ARGC} - 3")
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${src}")
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR left "${left} - 1")
    if(count EQUAL size OR left EQUAL 0)
      set(batch "${dir}/batch_${index}.cpp")
      file(CONFIGURE OUTPUT "${batch}" CONTENT "${content}" @ONLY)
      list(APPEND batches "${batch}")
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out_var} ${batches} PARENT_SCOPE)
endfunction()

# telvo_test_batches(<out_var> <test_bin> <source>...)
#
# The test files of one binary in batches of TELVO_UNITY_BATCH_SIZE
# (telvo_batches).
function(telvo_test_batches out_var test_bin)
  telvo_batches(batches ${test_bin} ${TELVO_UNITY_BATCH_SIZE} ${ARGN})
  set(${out_var} ${batches} PARENT_SCOPE)
endfunction()

# telvo_library_batches(<lib>)
#
# Compiles the sources of an area library (its TELVO_BATCHED_SOURCES) in
# batches of TELVO_UNITY_LIBRARY_BATCH_SIZE files (telvo_batches); the
# sources stay listed in the target for the reader's tools. Runs once the
# folder that declares the library is read. A source with compile settings
# of its own (definitions, options, include folders) stays alone: in a batch
# its settings would reach the files beside it, or be lost. So does one that
# asks for it with SKIP_UNITY_BUILD_INCLUSION.
function(telvo_library_batches lib)
  get_property(sources TARGET ${lib} PROPERTY TELVO_BATCHED_SOURCES)
  set(batched "")
  foreach(src IN LISTS sources)
    set(alone OFF)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                     SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value "${src}" ${property})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(NOT alone)
      list(APPEND batched "${src}")
    endif()
  endforeach()
  if(batched)
    telvo_batches(batches ${lib} ${TELVO_UNITY_LIBRARY_BATCH_SIZE} ${batched})
    set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${lib} PRIVATE ${batches})
  endif()
endfunction()

# Fails the configure step when a folder under src/telvo holds a .cpp file
# but no area lists it: such a file would be compiled nowhere.
function(telvo_check_every_source_folder_is_an_area)
  get_property(listed GLOBAL PROPERTY TELVO_AREA_FOLDERS)
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(unlisted "")
  foreach(src IN LISTS all_sources)
    get_filename_component(dir "${src}" DIRECTORY)
    if(NOT dir IN_LIST listed)
      file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${src}")
      list(APPEND unlisted "${rel}")
    endif()
  endforeach()
  if(unlisted)
    list(JOIN unlisted "\n  " text)
    message(FATAL_ERROR "These sources are in a folder that no telvo_area lists, so nothing "
                        "would compile them; add the folder to an area's DIRS:\n  ${text}")
  endif()
endfunction()
