#pragma once
// Marks the symbols that libkotypes.so exports; everything else is hidden.
#if defined(KOTYPES_BUILD)
#define KOTYPES_API __attribute__((visibility("default")))
#else
#define KOTYPES_API
#endif
