# Ours: the metadata server's replicated key-value store, three member processes on loopback
# (the register service of the metaserver tests, driven by the Raft tests' process driver).
# Peer: RocksDB alone in this process, with and without a synced write-ahead log. The etcd figure
# beside them comes from raft_commit_bench's BM_EtcdCheckPerf.
target_sources(metaserver_store_bench PRIVATE
  ${CMAKE_SOURCE_DIR}/metaserver/test/replica_test_util.cpp
  ${CMAKE_SOURCE_DIR}/raft/test/node/kv_process.cpp
  ${CMAKE_SOURCE_DIR}/raft/test/node/network_lab.cpp
  ${CMAKE_SOURCE_DIR}/raft/test/support/free_port.cpp)
target_link_libraries(metaserver_store_bench PRIVATE metaserver)
if(TARGET metaserver_register_server)
  add_dependencies(metaserver_store_bench metaserver_register_server)
  target_compile_definitions(metaserver_store_bench PRIVATE
    TOVRA_RAFT_KV_SERVER="$<TARGET_FILE:metaserver_register_server>")
else()
  target_compile_definitions(metaserver_store_bench PRIVATE
    TOVRA_RAFT_KV_SERVER="metaserver_register_server")
endif()
