# The admission of a call and the span sampling decision are the RPC framework's.
target_link_libraries(${_name} PRIVATE zelno-rpc)
