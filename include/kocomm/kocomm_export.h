#pragma once
// Marks the symbols that libkocomm.so exports; everything else is hidden.
#if defined(KOCOMM_BUILD)
#define KOCOMM_API __attribute__((visibility("default")))
#else
#define KOCOMM_API
#endif
