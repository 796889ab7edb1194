# The OS file layer and the virtual handles: share-checked opens, granule transfers, and the
# reopen churn of a handle limit far below the files in use.
if(TARGET kocore_obj)
  kolu_add_bench(bench_vio ${CMAKE_CURRENT_LIST_DIR}/vio_bench.cpp
    LIBS kocore_obj $<TARGET_NAME_IF_EXISTS:kotypes_obj> $<TARGET_NAME_IF_EXISTS:kocomm_obj> kopf)
  target_include_directories(bench_vio PRIVATE ${PROJECT_SOURCE_DIR}/kocore/src ${PROJECT_SOURCE_DIR}/platform/include
    ${PROJECT_SOURCE_DIR}/tests)
  target_sources(bench_vio PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/tmpdir.cpp)
endif()
