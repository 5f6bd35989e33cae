# Ours: server selection and feedback of each load-balancing policy; peer: a bare fast_rand pick
# over the same vector of servers, the least any selection can cost.
target_link_libraries(load_balancer_bench PRIVATE zelno-rpc)
