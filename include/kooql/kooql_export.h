#pragma once
// Marks the symbols that libkooql.so exports; everything else is hidden.
#if defined(KOOQL_BUILD)
#define KOOQL_API __attribute__((visibility("default")))
#else
#define KOOQL_API
#endif
