# Ours: a server of the RPC framework speaking "h2"; peer: nghttpd; load: h2load (Debian
# nghttp2-client and nghttp2-server).
target_link_libraries(h2_server_bench PRIVATE zelno-rpc)
