# Ours: RedisResponse of the RPC framework; peer: hiredis's reply reader (Debian libhiredis-dev).
# Replies allocate, so the bench runs on tcmalloc as the mount client does.
find_library(TOVRA_HIREDIS hiredis REQUIRED)
find_library(TOVRA_TCMALLOC_MINIMAL tcmalloc_minimal REQUIRED)
target_link_libraries(redis_reply_bench PRIVATE zelno-rpc ${TOVRA_HIREDIS} ${TOVRA_TCMALLOC_MINIMAL})
