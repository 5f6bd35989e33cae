# The metric benchmark measures the metric library itself.
target_link_libraries(zvar_bench PRIVATE zvar)
