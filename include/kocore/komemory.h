#pragma once
// Out-of-memory handling of kocore and its resizing primitive.
//
// Every failed allocation of kocore reports its size to one process-wide callback. Before
// kocore's start-up it is memPanicMessage (show "PANIC:out of memory", then the operation fails);
// start-up replaces it with memPanic, which ends the process after the message, so that no
// caller ever runs on with a half-built structure. An application may install its own.
#include <cstdint>

#include "kocore/kocore_export.h"

using KoMemPanicHandler = void (*)(int size);

// Shows "PANIC:out of memory" (caption "KOLU") and returns.
KOCORE_API void memPanicMessage(int size);
// Shows the same message and ends the process abnormally.
[[noreturn]] KOCORE_API void memPanic(int size);
// Installs the out-of-memory callback (null restores memPanic) and answers the previous one.
KOCORE_API KoMemPanicHandler memSetPanicHandler(KoMemPanicHandler handler);

// Resizes *block to size bytes: size 0 frees it and nulls *block; a null *block is allocated.
// Answers 0, or -1 after reporting size to the callback (a negative size can never be
// allocated), with *block and its contents unchanged.
KOCORE_API int memRealloc(void** block, int32_t size);

template <class T>
int memRealloc(T** block, int32_t size) {
  void* p = *block;
  const int result = memRealloc(&p, size);
  *block = static_cast<T*>(p);
  return result;
}
