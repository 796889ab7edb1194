#pragma once
// Marks the symbols that libkocore.so exports; everything else is hidden.
#if defined(KOCORE_BUILD)
#define KOCORE_API __attribute__((visibility("default")))
#else
#define KOCORE_API
#endif
