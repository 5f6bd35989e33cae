# Ours only: the lease manager of a block-mode namespace over a one-member group on loopback (the
# lease tests' namespace helper). No peer: no other server hands out these leases.
target_sources(lease_bench PRIVATE
  ${CMAKE_SOURCE_DIR}/metaserver/test/lease_test_util.cpp
  ${CMAKE_SOURCE_DIR}/metaserver/test/namespace_test_util.cpp
  ${CMAKE_SOURCE_DIR}/metaserver/test/replica_test_util.cpp
  ${CMAKE_SOURCE_DIR}/raft/test/support/free_port.cpp)
# The lease helpers stop their shared group through a test environment.
target_link_libraries(lease_bench PRIVATE metaserver GTest::gtest)
