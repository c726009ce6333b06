# Imported targets for the libraries the system calls. Heavy headers (boost,
# V8, S2) are reached only through these targets, by the areas that need them.

# V8, from Debian's libnode unpacked into the project by scripts/install-deps.sh.
# Never the machine's /usr/include/node: that belongs to another V8 version.
set(TELVO_LIBNODE_PREFIX "${PROJECT_SOURCE_DIR}/.deps/libnode" CACHE PATH
    "Prefix where libnode108 and libnode-dev were unpacked")
find_library(TELVO_LIBNODE NAMES libnode.so.108
             PATHS "${TELVO_LIBNODE_PREFIX}/usr/lib/x86_64-linux-gnu"
             NO_DEFAULT_PATH REQUIRED)
add_library(telvo_v8 INTERFACE)
target_include_directories(telvo_v8 SYSTEM INTERFACE "${TELVO_LIBNODE_PREFIX}/usr/include/node")
target_link_libraries(telvo_v8 INTERFACE "${TELVO_LIBNODE}")
target_link_options(telvo_v8 INTERFACE
                    "-Wl,-rpath,${TELVO_LIBNODE_PREFIX}/usr/lib/x86_64-linux-gnu")

# The libraries Debian also ships as static archives are linked from those:
# every shared library a program needs is mapped, relocated and searched for
# symbols at each start of the program, and the tool's upgrade check is a
# short run. S2 (with abseil) and V8 come as shared libraries only. The
# checking builds link the areas into a shared library, which the archives
# (not position-independent) cannot go into: those link the shared ones.
# Sets var to the library found, from a cache entry of each kind.
function(telvo_find_dependency var name)
  if(TELVO_SHARED_AREAS)
    find_library(${var}_SHARED_LIBRARY NAMES ${name} REQUIRED)
    set(${var} "${${var}_SHARED_LIBRARY}" PARENT_SCOPE)
  else()
    find_library(${var}_ARCHIVE NAMES lib${name}.a ${name} REQUIRED)
    set(${var} "${${var}_ARCHIVE}" PARENT_SCOPE)
  endif()
endfunction()

if(NOT TELVO_SHARED_AREAS)
  set(Boost_USE_STATIC_LIBS ON)
endif()
find_package(Boost 1.74 REQUIRED COMPONENTS program_options filesystem date_time thread)

telvo_find_dependency(TELVO_MURMUR murmurhash)
add_library(telvo_murmurhash INTERFACE)
target_link_libraries(telvo_murmurhash INTERFACE ${TELVO_MURMUR})

telvo_find_dependency(TELVO_PCRECPP pcrecpp)
telvo_find_dependency(TELVO_PCRE pcre)
add_library(telvo_pcre INTERFACE)
target_link_libraries(telvo_pcre INTERFACE ${TELVO_PCRECPP} ${TELVO_PCRE})

telvo_find_dependency(TELVO_SNAPPY snappy)
add_library(telvo_snappy INTERFACE)
target_link_libraries(telvo_snappy INTERFACE ${TELVO_SNAPPY})

telvo_find_dependency(TELVO_YAML_CPP yaml-cpp)
add_library(telvo_yaml_cpp INTERFACE)
target_link_libraries(telvo_yaml_cpp INTERFACE ${TELVO_YAML_CPP})

# The Snowball stemmer: text search includes its header and loads the
# library itself when it makes its first stemmer (db/fts/stemmer_library.h),
# so that programs do not link it; the library must be installed all the same.
find_path(TELVO_STEMMER_INCLUDE libstemmer.h REQUIRED)
find_library(TELVO_STEMMER stemmer REQUIRED)
add_library(telvo_stemmer INTERFACE)
target_include_directories(telvo_stemmer SYSTEM INTERFACE "${TELVO_STEMMER_INCLUDE}")

# An atomic of a type the machine cannot load or store in one instruction
# calls libatomic where clang does not inline it (fields of the replica
# set's members, read without locks): linked as needed, so that a program
# whose atomics are all inlined does not load it.
add_library(telvo_libatomic INTERFACE)
target_link_libraries(telvo_libatomic INTERFACE "-Wl,--push-state,--as-needed" atomic "-Wl,--pop-state")

# S2 spherical geometry from Debian's libs2-dev, with the abseil it is built on.
find_package(absl REQUIRED PATHS /usr/lib/x86_64-linux-gnu/cmake/absl)
find_path(TELVO_S2_INCLUDE s2/s2loop.h REQUIRED)
find_library(TELVO_S2 s2 REQUIRED)
add_library(telvo_s2 INTERFACE)
target_include_directories(telvo_s2 SYSTEM INTERFACE "${TELVO_S2_INCLUDE}")
target_link_libraries(telvo_s2 INTERFACE ${TELVO_S2} absl::base absl::strings absl::hash
                      absl::flat_hash_map absl::btree absl::inlined_vector absl::span)
