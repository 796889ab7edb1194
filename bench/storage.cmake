# The block layer against SQLite's rowid table and LMDB, side by side in one run.
kolu_add_peer_bench(bench_storage ${CMAKE_CURRENT_LIST_DIR}/storage.cpp)
