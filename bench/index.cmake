find_library(KOLU_SQLITE3 sqlite3)
find_library(KOLU_LMDB lmdb)
find_path(KOLU_SQLITE3_INCLUDE sqlite3.h)
find_path(KOLU_LMDB_INCLUDE lmdb.h)
if(KOLU_SQLITE3 AND KOLU_LMDB AND KOLU_SQLITE3_INCLUDE AND KOLU_LMDB_INCLUDE)
  kolu_add_bench(bench_index ${CMAKE_CURRENT_LIST_DIR}/index_bench.cpp LIBS kocore_obj kotypes_obj kocomm_obj kopf
                 ${KOLU_SQLITE3} ${KOLU_LMDB})
  target_include_directories(bench_index PRIVATE ${PROJECT_SOURCE_DIR}/kocore/src ${PROJECT_SOURCE_DIR}/platform/include
                             ${KOLU_SQLITE3_INCLUDE} ${KOLU_LMDB_INCLUDE})
endif()
