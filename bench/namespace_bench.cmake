# Ours only: the namespace core over an in-memory tree (no store).
target_link_libraries(namespace_bench PRIVATE metaserver)
