# Our RTMP client and relay server live in the RPC framework.
target_link_libraries(rtmp_fanout_bench PRIVATE zelno-rpc)
