# Ours: storing spans in the span database and listing them on /rpcz; beside them raw leveldb puts
# of the same records under the same keys, the least two databases cost.
find_package(leveldb REQUIRED)
target_link_libraries(span_db_bench PRIVATE zelno-rpc leveldb::leveldb)
