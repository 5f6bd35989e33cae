# Included from zelno-rpc/CMakeLists.txt. Label "rdma".
if(NOT TOVRA_BUILD_TESTS)
  return()
endif()
set(_rdma_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/rdma/test)
# An emulated verbs library (devices, ports, GIDs, protection domains, memory regions, completion
# queues and queue pairs connected in memory, async events, fault injection).
add_library(tovra_fake_verbs SHARED ${_rdma_test_dir}/fake_verbs.cpp)
target_include_directories(tovra_fake_verbs PRIVATE ${CMAKE_SOURCE_DIR})
file(GLOB _rdma_tests CONFIGURE_DEPENDS ${_rdma_test_dir}/*_test.cpp)
add_executable(zelno-rpc-rdma_test ${_rdma_tests})
target_link_libraries(zelno-rpc-rdma_test PRIVATE zelno-rpc GTest::gtest GTest::gmock GTest::gtest_main)
add_dependencies(zelno-rpc-rdma_test tovra_fake_verbs)
target_compile_definitions(zelno-rpc-rdma_test PRIVATE
  TOVRA_FAKE_VERBS_LIBRARY="$<TARGET_FILE:tovra_fake_verbs>")
gtest_discover_tests(zelno-rpc-rdma_test
  DISCOVERY_MODE PRE_TEST
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  PROPERTIES LABELS rdma TIMEOUT 300)
