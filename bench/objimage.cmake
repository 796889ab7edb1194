# Member-wise store and load of an object image against a hand-written serialiser of the same
# fields.
if(TARGET kocore_obj)
  kolu_add_bench(bench_objimage ${CMAKE_CURRENT_LIST_DIR}/objimage_bench.cpp
    LIBS kocore_obj $<TARGET_NAME_IF_EXISTS:kotypes_obj> $<TARGET_NAME_IF_EXISTS:kocomm_obj> kopf)
  target_include_directories(bench_objimage PRIVATE ${PROJECT_SOURCE_DIR}/kocore/src
    ${PROJECT_SOURCE_DIR}/platform/include)
endif()
