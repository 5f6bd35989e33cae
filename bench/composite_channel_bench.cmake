# Ours: select plus feedback of the feedback-driven policies and a parallel call's latency; peers:
# "rr" under the same load, and the same sub-calls issued one by one.
target_link_libraries(composite_channel_bench PRIVATE zelno-rpc)
