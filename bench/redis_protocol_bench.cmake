# Ours: a redis channel of the RPC framework sending pipelined GETs; peer: redis-benchmark (Debian
# redis-tools) against the same redis-server, started on loopback by the test helpers.
target_link_libraries(redis_protocol_bench PRIVATE zelno-rpc tovra_testing)
