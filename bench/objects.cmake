# The object-database workload (store, load by reference cold and warm, extent walk, delete,
# single-object commits) against SQLite and LMDB, side by side in one run.
kolu_add_peer_bench(bench_objects ${CMAKE_CURRENT_LIST_DIR}/objects_bench.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/examples)
