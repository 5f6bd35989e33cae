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

# Deleting through an incomplete type skips the destructor without a word: never let that build.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
                    -Werror=delete-incomplete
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

# tovra_fuzz_target(<name> SOURCES <files...> [INSTRUMENT <library sources...>] [DEPS <targets...>]
#                   [SEEDS <folder>] [INCLUDES <dirs...>] [RUN_ARGS <libFuzzer options...>])
# A libFuzzer target beside the code it drives, run for a few seconds by ctest (label: the
# folder's name). libFuzzer steers by clang's coverage instrumentation: SOURCES (the target with
# its helpers) and INSTRUMENT (the library sources under test, which then take the place of the
# library's own objects) are compiled with coverage; DEPS link in as built. With clang as the
# compiler of the build that is one executable; with another compiler the instrumented files are
# compiled by clang++ on the side (no sanitizer build then). Long runs are made by hand from a
# build with clang and TOVRA_SANITIZER=address. INCLUDES are extra header folders of the sources;
# RUN_ARGS go to the brief ctest run (a -dict=, for example).
function(tovra_fuzz_target name)
  if(NOT TOVRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;INSTRUMENT;DEPS;INCLUDES;RUN_ARGS" ${ARGN})
  set(_sources ${ARG_SOURCES} ${ARG_INSTRUMENT})
  get_filename_component(_label ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${_sources})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  else()
    find_program(TOVRA_CLANGXX NAMES clang++-14 clang++)
    if(NOT TOVRA_CLANGXX OR NOT TOVRA_SANITIZER STREQUAL "")
      return()
    endif()
    execute_process(COMMAND ${TOVRA_CLANGXX} -print-resource-dir
                    OUTPUT_VARIABLE _resource_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_runtime ${_resource_dir}/lib/linux/libclang_rt.fuzzer-x86_64.a)
    if(NOT EXISTS ${_runtime})
      return()
    endif()
    set(_include_args)
    foreach(_dir IN LISTS ARG_INCLUDES)
      list(APPEND _include_args -I${_dir})
    endforeach()
    set(_objects)
    foreach(_source IN LISTS _sources)
      get_filename_component(_absolute ${_source} ABSOLUTE)
      file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR} ${_absolute})
      set(_object ${CMAKE_CURRENT_BINARY_DIR}/${name}_objects/${_relative}.o)
      get_filename_component(_object_dir ${_object} DIRECTORY)
      add_custom_command(
        OUTPUT ${_object}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_object_dir}
        COMMAND ${TOVRA_CLANGXX} -std=c++17 -O1 -g -fno-omit-frame-pointer
                -fsanitize=fuzzer-no-link -I${CMAKE_SOURCE_DIR} -I${CMAKE_BINARY_DIR}
                -I${CMAKE_BINARY_DIR}/proto ${_include_args}
                -MD -MF ${_object}.d -c ${_absolute} -o ${_object}
        DEPFILE ${_object}.d
        DEPENDS ${_absolute} ${ARG_DEPS}
        COMMENT "Building ${_relative} with clang for ${name}"
        VERBATIM)
      list(APPEND _objects ${_object})
    endforeach()
    add_executable(${name} ${_objects})
    set_source_files_properties(${_objects} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${_runtime})
  endif()
  set(_corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${_corpus})
  set(_seed_args)
  if(ARG_SEEDS)
    set(_seed_args ${ARG_SEEDS})
  endif()
  add_test(NAME ${name}.Briefly
           COMMAND ${name} -max_total_time=5 -timeout=10 -rss_limit_mb=2048 ${ARG_RUN_ARGS}
                   ${_corpus} ${_seed_args}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name}.Briefly PROPERTIES LABELS ${_label} TIMEOUT 120)
endfunction()
