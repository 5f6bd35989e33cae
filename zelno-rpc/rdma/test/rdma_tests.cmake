# Included from zelno-rpc/CMakeLists.txt. Label "rdma". The emulated verbs library the tests load
# (tovra_fake_verbs) is built by testing/.
if(NOT TOVRA_BUILD_TESTS)
  return()
endif()
set(_rdma_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/rdma/test)
# Each binary is its own process: the RDMA set-up runs once per process and cannot be undone, so
# the endpoint tests, which need it done, live apart from the set-up tests, which need it not done.
foreach(_binary rdma endpoint)
  if(_binary STREQUAL "rdma")
    file(GLOB _rdma_tests CONFIGURE_DEPENDS ${_rdma_test_dir}/*_test.cpp)
    list(FILTER _rdma_tests EXCLUDE REGEX "endpoint_test\\.cpp$")
    set(_target zelno-rpc-rdma_test)
  else()
    file(GLOB _rdma_tests CONFIGURE_DEPENDS ${_rdma_test_dir}/*endpoint_test.cpp)
    set(_target zelno-rpc-rdma-endpoint_test)
  endif()
  add_executable(${_target} ${_rdma_tests})
  target_link_libraries(${_target} PRIVATE zelno-rpc GTest::gtest GTest::gmock GTest::gtest_main)
  add_dependencies(${_target} tovra_fake_verbs)
  target_compile_definitions(${_target} PRIVATE
    TOVRA_FAKE_VERBS_LIBRARY="$<TARGET_FILE:tovra_fake_verbs>")
  gtest_discover_tests(${_target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS rdma TIMEOUT 300)
endforeach()
