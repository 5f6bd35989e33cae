# Second peer: the double-conversion library.
find_package(double-conversion REQUIRED)
target_link_libraries(double_conversion_bench PRIVATE double-conversion::double-conversion)
