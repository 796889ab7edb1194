# Following lazy references (a chain and a tree), cold and warm, against SQLite rowid lookups and
# LMDB gets in one run.
kolu_add_peer_bench(bench_lazyref ${CMAKE_CURRENT_LIST_DIR}/lazyref_bench.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/examples)
