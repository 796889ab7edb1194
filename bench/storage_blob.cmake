# Byte storage: 1 MB written in 512-byte pieces in one transaction against SQLite's incremental
# blob I/O (WAL, synchronous=FULL), in one run.
find_library(KOLU_SQLITE3 sqlite3)
find_path(KOLU_SQLITE3_INCLUDE sqlite3.h)
if(TARGET kocore_obj AND TARGET kotypes_obj AND TARGET kocomm_obj AND KOLU_SQLITE3 AND KOLU_SQLITE3_INCLUDE)
  kolu_add_bench(bench_storage_blob ${CMAKE_CURRENT_LIST_DIR}/storage_blob_bench.cpp
    LIBS kocore_obj kotypes_obj kocomm_obj kopf ${KOLU_SQLITE3})
  target_include_directories(bench_storage_blob PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/kocore/src
    ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_SOURCE_DIR}/examples ${KOLU_SQLITE3_INCLUDE})
endif()
