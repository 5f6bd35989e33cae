# Ours only: the metadata server's inode allocator over a one-member group on loopback.
target_sources(inode_allocator_bench PRIVATE
  ${CMAKE_SOURCE_DIR}/metaserver/test/replica_test_util.cpp
  ${CMAKE_SOURCE_DIR}/raft/test/support/free_port.cpp)
target_link_libraries(inode_allocator_bench PRIVATE metaserver)
