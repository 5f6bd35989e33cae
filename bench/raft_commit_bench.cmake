# Ours: three Raft members in one process on loopback, through the in-process cluster of the node
# tests (which sees the batch counters through a linker wrap).
# Failover after kill -9 drives member processes (raft_kv_server) like the process tests. Peer:
# etcdctl check perf against three etcd members on loopback (Debian etcd-server, etcd-client).
target_sources(raft_commit_bench PRIVATE
  ${CMAKE_SOURCE_DIR}/raft/test/node/node_test_util.cpp
  ${CMAKE_SOURCE_DIR}/raft/test/node/kv_process.cpp
  ${CMAKE_SOURCE_DIR}/raft/test/node/network_lab.cpp
  ${CMAKE_SOURCE_DIR}/raft/test/support/test_support.cpp
  ${CMAKE_SOURCE_DIR}/raft/test/support/free_port.cpp)
target_link_libraries(raft_commit_bench PRIVATE raft)
target_link_options(raft_commit_bench PRIVATE "LINKER:--wrap=_ZN4zvar15CounterRecorderlsEl")
if(TARGET raft_kv_server)
  add_dependencies(raft_commit_bench raft_kv_server)
  target_compile_definitions(raft_commit_bench PRIVATE
    TOVRA_RAFT_KV_SERVER="$<TARGET_FILE:raft_kv_server>")
else()
  target_compile_definitions(raft_commit_bench PRIVATE TOVRA_RAFT_KV_SERVER="raft_kv_server")
endif()
