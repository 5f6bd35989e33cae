# Ours only: the dataset jobs' block-group engine.
target_link_libraries(dataset_job_bench PRIVATE metaserver)
