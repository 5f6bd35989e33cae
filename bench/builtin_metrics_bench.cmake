# Ours: the Prometheus export of /rpc_metrics over many variables; beside it the plain-text
# listing of /vars?console=1 of the same variables, the least a walk of the registry costs.
target_link_libraries(builtin_metrics_bench PRIVATE zelno-rpc)
