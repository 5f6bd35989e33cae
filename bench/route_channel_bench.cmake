# Ours: a native echo call through a condition-selective channel of 10 rules; peer: the same call
# through a plain channel to the same loopback server.
target_link_libraries(route_channel_bench PRIVATE zelno-rpc proto)
