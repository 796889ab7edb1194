find_library(KOLU_SQLITE3 sqlite3)
if(KOLU_SQLITE3)
  kolu_add_bench(bench_prividx ${CMAKE_CURRENT_LIST_DIR}/prividx_bench.cpp LIBS kocore_obj kotypes_obj kocomm_obj kopf
                 ${KOLU_SQLITE3})
  target_include_directories(bench_prividx PRIVATE ${PROJECT_SOURCE_DIR}/kocore/src ${PROJECT_SOURCE_DIR}/platform/include)
endif()
