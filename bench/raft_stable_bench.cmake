# Measures the Raft stable storages: the merged leveldb database beside the single meta file.
target_link_libraries(raft_stable_bench PRIVATE raft)
