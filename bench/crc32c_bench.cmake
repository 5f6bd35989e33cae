# Peer: ISA-L's crc32_iscsi, the same checksum.
find_library(TOVRA_ISAL_LIBRARY isal REQUIRED)
target_link_libraries(crc32c_bench PRIVATE ${TOVRA_ISAL_LIBRARY})
