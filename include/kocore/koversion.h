#pragma once
// Version query of kocore, exported by its plain name.
#include <cstdint>

#include "kocore/kocore_export.h"

// Each non-null argument receives: compiler: the compiler that built the library; number: 1000;
// product: "KOLU " and the version, in one static buffer rebuilt at each call; date: the build
// date text. The texts stay owned by the library.
extern "C" KOCORE_API void GetKoVersionInfo(char** compiler, int32_t* number, char** product, char** date);
