# Ours: the protobuf-JSON library; peer: RapidJSON alone (header-only), on the product's schemas.
# Messages allocate many small objects, so the figures follow the process allocator: the bench
# runs on tcmalloc as the mount client does, not on glibc's malloc.
find_library(TOVRA_TCMALLOC_MINIMAL tcmalloc_minimal REQUIRED)
target_link_libraries(protobuf_json_bench PRIVATE protobuf-json proto ${TOVRA_TCMALLOC_MINIMAL})
