# Peer: Abseil's flat_hash_map.
find_package(absl REQUIRED)
target_link_libraries(flat_map_bench PRIVATE absl::flat_hash_map)
