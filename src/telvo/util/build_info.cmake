# The build values that version.cpp reports: the source revision, the build
# host and the compiler and linker flags, fixed when the build is configured.
# Included from src/telvo/CMakeLists.txt after telvo_util is declared.

execute_process(COMMAND git rev-parse HEAD
                WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                OUTPUT_VARIABLE telvo_git_version
                OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
string(LENGTH "${telvo_git_version}" telvo_git_version_length)
if(NOT telvo_git_version MATCHES "^[0-9a-f]+$" OR NOT telvo_git_version_length EQUAL 40)
  set(telvo_git_version "0000000000000000000000000000000000000000")
endif()
# A new commit changes the revision: configure again when the checkout moves.
if(EXISTS "${PROJECT_SOURCE_DIR}/.git/HEAD")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/.git/HEAD")
  file(READ "${PROJECT_SOURCE_DIR}/.git/HEAD" telvo_git_head)
  if(telvo_git_head MATCHES "^ref: ([^\n]+)")
    set(telvo_git_ref "${PROJECT_SOURCE_DIR}/.git/${CMAKE_MATCH_1}")
    if(EXISTS "${telvo_git_ref}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${telvo_git_ref}")
    endif()
  endif()
endif()

cmake_host_system_information(RESULT telvo_distribution QUERY DISTRIB_PRETTY_NAME)
set(telvo_build_host
    "${CMAKE_HOST_SYSTEM_NAME} ${CMAKE_HOST_SYSTEM_VERSION} ${CMAKE_HOST_SYSTEM_PROCESSOR} ${telvo_distribution}")
string(STRIP "${telvo_build_host}" telvo_build_host)

string(TOUPPER "${CMAKE_BUILD_TYPE}" telvo_build_type)
get_directory_property(telvo_compile_options COMPILE_OPTIONS)
list(JOIN telvo_compile_options " " telvo_compile_options)
set(telvo_compiler_flags
    "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${telvo_build_type}} ${telvo_compile_options} -std=c++${CMAKE_CXX_STANDARD}")
string(STRIP "${telvo_compiler_flags}" telvo_compiler_flags)
set(telvo_loader_flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${telvo_build_type}} -rdynamic")
string(STRIP "${telvo_loader_flags}" telvo_loader_flags)

set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/util/version.cpp" PROPERTIES COMPILE_DEFINITIONS
  "TELVO_GIT_VERSION=\"${telvo_git_version}\";TELVO_BUILD_HOST=\"${telvo_build_host}\";TELVO_COMPILER_FLAGS=\"${telvo_compiler_flags}\";TELVO_LOADER_FLAGS=\"${telvo_loader_flags}\"")
