// kocore's own copy of the memory file. kocore exports MemFile and MemQueue as kotypes does, so
// this copy is built with the export macro kotypes' own build uses: KOTYPES_API then marks the
// class for export from kocore too. Its allocation failures go to kocore's callback.
#define KOTYPES_BUILD
#include "../../kotypes/src/memfile.cpp"

#include "base/oomreport.h"

void memFileOutOfMemory(int32_t size) { kocore::reportOutOfMemory(size); }
