kolu_add_bench(bench_compare ${CMAKE_CURRENT_LIST_DIR}/compare_bench.cpp LIBS kotypes_obj kopf)
