# Build conventions shared by every library folder.

# ccache, keyed on paths relative to the source root so that a fresh clone in another folder
# (as CI makes) still hits the cache.
find_program(TOVRA_CCACHE ccache)
if(TOVRA_CCACHE)
  set(_tovra_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime,time_macros ${TOVRA_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_tovra_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_tovra_launcher})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
                    -fno-omit-frame-pointer)

if(TOVRA_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(TOVRA_SANITIZER_ADDRESS=1)
elseif(TOVRA_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(TOVRA_SANITIZER_THREAD=1)
elseif(NOT TOVRA_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TOVRA_SANITIZER must be empty, 'address' or 'thread', not '${TOVRA_SANITIZER}'")
endif()

# The revision of the checkout the tree is configured from, read once here so that everything that
# names it (base's last_changed_revision, common's version text) names the same one: forty
# lower-case hexadecimal digits, or forty zeros outside a git checkout. Configuring again picks up
# a newer commit.
set(TOVRA_SOURCE_REVISION "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _tovra_git_head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _tovra_git_result ERROR_QUIET)
  if(_tovra_git_result EQUAL 0 AND _tovra_git_head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${_tovra_git_head}" _tovra_git_head_length)
    if(_tovra_git_head_length EQUAL 40)
      set(TOVRA_SOURCE_REVISION ${_tovra_git_head})
    endif()
  endif()
endif()

# tovra_library(<name> [DEPS <targets...>])
# One library per folder: every .cpp/.cc/.c/.S below the calling folder, except those under
# test/, is part of it. New files are picked up at the next build without editing CMake.
function(tovra_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(FILTER _sources EXCLUDE REGEX "${CMAKE_CURRENT_SOURCE_DIR}/test/")
  foreach(_pattern IN LISTS ARG_EXCLUDE)
    list(FILTER _sources EXCLUDE REGEX "${_pattern}")
  endforeach()
  add_library(${name} STATIC ${_sources})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# tovra_tests(<library> [DEPS <targets...>])
# One test binary per library, built from every .cpp in the library's test/ folder. Each test case
# is its own ctest entry carrying the library's folder name as LABEL (ctest -L base) and a time
# limit, so no test can hang the suite.
function(tovra_tests library)
  if(NOT TOVRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  if(NOT _tests)
    return()
  endif()
  get_filename_component(_label ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(_binary ${library}_test)
  add_executable(${_binary} ${_tests})
  target_link_libraries(${_binary} PRIVATE ${library} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${_binary}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS ${_label} TIMEOUT 300)
endfunction()
