#pragma once
// KoError: the message text of a status code, optionally behind a caller's prefix and the code
// ("prefix : code -> text", or "prefix : ok" for 0). Every status code of the system has its
// text here; a code without one reads "count" (1 to 999) or "unknown error".
#include <cstddef>

#include "kocore/kocore_export.h"

// Size of the shared result buffer, and the size the three-argument form assumes for a
// caller's buffer.
inline constexpr size_t kKoErrorTextSize = 256;

// Writes the text into buffer (at most size bytes, always terminated when size > 0; a longer
// text is cut) and answers buffer. A null buffer writes into the shared result buffer, which
// holds the text until the next call that passes none. A null prefix gives the text alone.
KOCORE_API const char* KoError(char* buffer, size_t size, const char* prefix, int code);

// The three-argument form: a caller's buffer is taken to hold kKoErrorTextSize bytes.
KOCORE_API const char* KoError(char* buffer, const char* prefix, int code);
