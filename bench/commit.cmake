# Durable single-block commits against SQLite (WAL, synchronous=FULL) in one run.
if(TARGET kocore_obj AND TARGET kotypes_obj AND TARGET kocomm_obj)
  kolu_add_bench(bench_commit ${CMAKE_CURRENT_LIST_DIR}/commit_bench.cpp
    LIBS kocore_obj kotypes_obj kocomm_obj kopf sqlite3)
  target_include_directories(bench_commit PRIVATE ${PROJECT_SOURCE_DIR}/kocore/src ${PROJECT_SOURCE_DIR}/platform/include)
endif()
