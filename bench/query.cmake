# Queries on 10^5 objects against SQLite with the same columns indexed, side by side in one run.
kolu_add_peer_bench(bench_query ${CMAKE_CURRENT_LIST_DIR}/query_bench.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/examples ${PROJECT_SOURCE_DIR}/tests)
if(TARGET bench_query)
  target_sources(bench_query PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/queryfolder.cpp)
endif()
