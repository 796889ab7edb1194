#pragma once
// The bound on the operating-system files the database engine keeps open at once. Files beyond
// it stay usable: the engine closes the file opened longest ago and reopens it, at its old
// position, when it is used again.
#include "kocore/kocore_export.h"

// Sets the limit (default 255; values below 1 count as 1) and answers the previous one. It takes
// effect at the next open or reopen: lowering it closes nothing at once.
KOCORE_API int vioSetMaxOpenFiles(int count);
// Closes up to count OS files, oldest first; their handles stay valid and reopen on use.
// 0 when count files were closed or none was open at the call, -1 when the open files ran out
// first, or the failure of a close.
KOCORE_API int vioRelease(int count);
