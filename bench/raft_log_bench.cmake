# Measures the Raft segment log; peer: leveldb's synced WriteBatch writes.
find_package(leveldb REQUIRED)
target_link_libraries(raft_log_bench PRIVATE raft leveldb::leveldb)
