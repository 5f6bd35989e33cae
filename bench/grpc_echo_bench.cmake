# Ours: a zelno_std channel and server on loopback; peer: gRPC C++'s synchronous client and server
# (Debian libgrpc++-dev, the gRPC plugin from protobuf-compiler-grpc) moving the same messages.
target_link_libraries(grpc_echo_bench PRIVATE zelno-rpc)
find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(GRPCPP IMPORTED_TARGET grpc++)
endif()
find_program(TOVRA_GRPC_CPP_PLUGIN grpc_cpp_plugin)
find_program(TOVRA_PROTOC protoc)
if(GRPCPP_FOUND AND TOVRA_GRPC_CPP_PLUGIN AND TOVRA_PROTOC)
  set(_grpc_out ${CMAKE_CURRENT_BINARY_DIR}/grpc_generated)
  set(_grpc_schema ${CMAKE_SOURCE_DIR}/proto/bench/grpc_echo.proto)
  add_custom_command(
    OUTPUT ${_grpc_out}/bench/grpc_echo.grpc.pb.cc ${_grpc_out}/bench/grpc_echo.grpc.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_grpc_out}
    COMMAND ${TOVRA_PROTOC} --grpc_out=${_grpc_out}
            --plugin=protoc-gen-grpc=${TOVRA_GRPC_CPP_PLUGIN} -I ${CMAKE_SOURCE_DIR}/proto
            ${_grpc_schema}
    DEPENDS ${_grpc_schema}
    COMMENT "gRPC stubs of bench/grpc_echo.proto")
  target_sources(grpc_echo_bench PRIVATE ${_grpc_out}/bench/grpc_echo.grpc.pb.cc)
  target_include_directories(grpc_echo_bench PRIVATE ${_grpc_out})
  target_link_libraries(grpc_echo_bench PRIVATE PkgConfig::GRPCPP)
  target_compile_definitions(grpc_echo_bench PRIVATE TOVRA_HAVE_GRPC=1)
else()
  message(STATUS "grpc_echo_bench: gRPC C++ not found, the bench runs our side only")
endif()
