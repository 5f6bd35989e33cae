# Peer: Abseil's Cord.
find_package(absl REQUIRED)
target_link_libraries(iobuf_bench PRIVATE absl::cord)
