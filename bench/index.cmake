find_library(KOLU_SQLITE3 sqlite3)
find_library(KOLU_LMDB lmdb)
if(KOLU_SQLITE3 AND KOLU_LMDB)
  kolu_add_bench(bench_index ${CMAKE_CURRENT_LIST_DIR}/index_bench.cpp LIBS kocore_obj kotypes_obj kocomm_obj kopf
                 ${KOLU_SQLITE3} ${KOLU_LMDB})
  target_include_directories(bench_index PRIVATE ${PROJECT_SOURCE_DIR}/kocore/src ${PROJECT_SOURCE_DIR}/platform/include)
endif()
