# Ours only: deletes of a namespace replicated by three members in this process.
target_sources(namespace_delete_bench PRIVATE
  ${CMAKE_SOURCE_DIR}/metaserver/test/namespace_delete_test_util.cpp
  ${CMAKE_SOURCE_DIR}/metaserver/test/namespace_test_util.cpp
  ${CMAKE_SOURCE_DIR}/metaserver/test/replica_test_util.cpp
  ${CMAKE_SOURCE_DIR}/raft/test/support/free_port.cpp)
target_link_libraries(namespace_delete_bench PRIVATE metaserver)
