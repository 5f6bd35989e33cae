# The chunk framing lives in the RPC framework.
target_link_libraries(rtmp_chunk_bench PRIVATE zelno-rpc)
