# Ours: three Raft members in one process on loopback, through the in-process cluster of the node
# tests (which sees the batch counters through a linker wrap).
target_sources(raft_commit_bench PRIVATE
  ${CMAKE_SOURCE_DIR}/raft/test/node/node_test_util.cpp
  ${CMAKE_SOURCE_DIR}/raft/test/support/test_support.cpp)
target_link_libraries(raft_commit_bench PRIVATE raft)
target_link_options(raft_commit_bench PRIVATE "LINKER:--wrap=_ZN4zvar15CounterRecorderlsEl")
