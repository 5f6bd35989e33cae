# Ours: a local xDS file change through the xDS manager and the xDS-lite manager to the 1,000th
# watcher notification; peer: re-reading the same file with the JSON conversion alone.
target_link_libraries(xds_lite_bench PRIVATE zelno-rpc)
