# The block layer against SQLite's rowid table and LMDB, side by side in one run.
if(TARGET kocore_obj AND TARGET kotypes_obj AND TARGET kocomm_obj)
  kolu_add_bench(bench_storage ${CMAKE_CURRENT_LIST_DIR}/storage.cpp
    LIBS kocore_obj kotypes_obj kocomm_obj kopf sqlite3 lmdb)
  target_include_directories(bench_storage PRIVATE ${PROJECT_SOURCE_DIR}/kocore/src ${PROJECT_SOURCE_DIR}/platform/include)
endif()
