# The lock model: lock and unlock of many distinct objects, the release of a client that holds
# many locks, and a deep lock over a stored tree.
if(TARGET kocore_obj)
  kolu_add_bench(bench_lock ${CMAKE_CURRENT_LIST_DIR}/lock_bench.cpp
    LIBS kocore_obj $<TARGET_NAME_IF_EXISTS:kotypes_obj> $<TARGET_NAME_IF_EXISTS:kocomm_obj> kopf)
  target_include_directories(bench_lock PRIVATE ${PROJECT_SOURCE_DIR}/kocore/src ${PROJECT_SOURCE_DIR}/platform/include
    ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/examples)
  target_sources(bench_lock PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fakelocksite.cpp)
endif()
