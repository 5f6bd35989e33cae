# Included from zelno-rpc/CMakeLists.txt. Label "zelno-rpc-xds": the service-mesh discovery
# client against the fakes of testing/ (a gRPC control plane, an address provider over TLS).
if(NOT TOVRA_BUILD_TESTS)
  return()
endif()
set(_xds_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/xds/test)
file(GLOB _xds_tests CONFIGURE_DEPENDS ${_xds_test_dir}/*_test.cpp)
add_executable(zelno-rpc-xds_test ${_xds_tests})
target_link_libraries(zelno-rpc-xds_test PRIVATE zelno-rpc tovra_testing GTest::gtest GTest::gmock
                      GTest::gtest_main)
find_package(Protobuf REQUIRED)
find_program(TOVRA_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(TOVRA_JQ jq)
target_compile_definitions(zelno-rpc-xds_test PRIVATE
  TOVRA_PROTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}/proto"
  TOVRA_PROTOC="$<TARGET_FILE:protobuf::protoc>"
  TOVRA_PYTHON3="${TOVRA_DEBIAN_PYTHON3}"
  TOVRA_JQ="${TOVRA_JQ}"
  TOVRA_XDS_GOLDEN_DIR="${_xds_test_dir}/golden")
gtest_discover_tests(zelno-rpc-xds_test
  DISCOVERY_MODE PRE_TEST
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  PROPERTIES LABELS zelno-rpc-xds TIMEOUT 300)
