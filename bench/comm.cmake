# Loopback figures of the communication library: round trips, bulk transfers, one active
# client among idle connections, and the CPU an idle server and a waiting client use.
kolu_add_bench(bench_comm ${CMAKE_CURRENT_LIST_DIR}/comm_bench.cpp LIBS kocomm_obj kopf)
target_include_directories(bench_comm PRIVATE ${PROJECT_SOURCE_DIR}/commwscl/src ${PROJECT_SOURCE_DIR}/platform/include)
