# Ours: HttpMessage, the http channel and server of the RPC framework; peers: http-parser driven
# bare, and nginx (nginx-light) under the same wrk and ab (apache2-utils) loads.
target_link_libraries(http_protocol_bench PRIVATE zelno-rpc)
