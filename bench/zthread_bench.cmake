# Peers: std::thread and Boost.Fiber.
find_package(Boost REQUIRED COMPONENTS fiber context)
target_link_libraries(zthread_bench PRIVATE zthread Boost::fiber Boost::context)
