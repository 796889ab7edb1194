# Following lazy references (a chain and a tree), cold and warm, against SQLite rowid lookups and
# LMDB gets in one run (only where both peers' libraries and headers are installed:
# scripts/deps.sh bench).
find_library(KOLU_SQLITE3 sqlite3)
find_library(KOLU_LMDB lmdb)
find_path(KOLU_SQLITE3_INCLUDE sqlite3.h)
find_path(KOLU_LMDB_INCLUDE lmdb.h)
if(TARGET kocore_obj AND TARGET kotypes_obj AND TARGET kocomm_obj AND KOLU_SQLITE3 AND KOLU_LMDB
   AND KOLU_SQLITE3_INCLUDE AND KOLU_LMDB_INCLUDE)
  kolu_add_bench(bench_lazyref ${CMAKE_CURRENT_LIST_DIR}/lazyref_bench.cpp
    LIBS kocore_obj kotypes_obj kocomm_obj kopf ${KOLU_SQLITE3} ${KOLU_LMDB})
  target_include_directories(bench_lazyref PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/kocore/src
    ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_SOURCE_DIR}/examples ${KOLU_SQLITE3_INCLUDE} ${KOLU_LMDB_INCLUDE})
endif()
