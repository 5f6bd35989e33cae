# Ours: the snapshot storage, file service and remote copier of the Raft library.
target_link_libraries(raft_snapshot_install_bench PRIVATE raft)
