# The RDMA transport over the emulated verbs library of testing/ (queue pairs connected in memory),
# beside plain TCP on loopback.
target_link_libraries(rdma_echo_bench PRIVATE zelno-rpc)
add_dependencies(rdma_echo_bench tovra_fake_verbs)
target_compile_definitions(rdma_echo_bench PRIVATE
  TOVRA_FAKE_VERBS_LIBRARY="$<TARGET_FILE:tovra_fake_verbs>")
