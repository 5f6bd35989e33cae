# Ours: the native protocol's frame packing and cutting; peer: protobuf's serialisation alone.
target_link_libraries(native_frame_bench PRIVATE zelno-rpc)
