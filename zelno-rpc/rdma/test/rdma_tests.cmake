# Included from zelno-rpc/CMakeLists.txt. Label "rdma".
if(NOT TOVRA_BUILD_TESTS)
  return()
endif()
set(_rdma_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/rdma/test)
file(GLOB _rdma_tests CONFIGURE_DEPENDS ${_rdma_test_dir}/*_test.cpp)
add_executable(zelno-rpc-rdma_test ${_rdma_tests})
target_link_libraries(zelno-rpc-rdma_test PRIVATE zelno-rpc GTest::gtest GTest::gmock GTest::gtest_main)
gtest_discover_tests(zelno-rpc-rdma_test
  DISCOVERY_MODE PRE_TEST
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  PROPERTIES LABELS rdma TIMEOUT 300)
