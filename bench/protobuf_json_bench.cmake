# Ours: the protobuf-JSON library; peer: RapidJSON alone (header-only), on the product's schemas.
target_link_libraries(protobuf_json_bench PRIVATE protobuf-json proto)
