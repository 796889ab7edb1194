# The payload codec and the memory file: the per-block costs of compressed block files.
if(TARGET kocore)
  kolu_add_bench(bench_storage_codec ${CMAKE_CURRENT_LIST_DIR}/storage_codec.cpp LIBS kocore kotypes)
endif()
