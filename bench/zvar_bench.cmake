# Measures the metric library itself.
target_link_libraries(zvar_bench PRIVATE zvar)
