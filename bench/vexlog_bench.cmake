# Writes through the vexlog library beside spdlog's asynchronous file logger.
find_package(spdlog REQUIRED)
target_link_libraries(vexlog_bench PRIVATE vexlog spdlog::spdlog)
