#pragma once
// Virtual file handles: small integer handles for named files over a bounded number of OS
// handles. When the limit (vioSetMaxOpenFiles) is reached, the OS handle opened longest ago is
// closed, its file position remembered, and the file reopened at that position the next time
// its handle is used. Granule calls address a file in units of a power-of-two granule size.
//
// The open list is ordered by the time each OS handle was opened or reopened, not by use.
// Invariants: an entry is in the open list exactly while its OS handle is open; the count of
// open OS handles is the length of that list; when every entry is free the table is released.
//
// Results: handles are 0 or more; failures are -3xx codes (file/bks.h), -1 for a bad handle,
// -322 when no memory was left for the table or the name.
#include <cstdint>

#include "kocore/vio.h"
#include "file/bks.h"

inline constexpr int kVioDefaultMaxOpenFiles = 255;
inline constexpr int kVioNoMemory = -322;

// Creates the process's handle table; called once by kocore's start-up, before any use.
void vioStartUp();
// Opens name with the open flags of bksopen; the handle, or a negative error. Reopens use the
// same flags without the create bit.
int vioOpen(const char* name, int flags);
// Closes the OS handle if open and frees the handle: the close result; -1 for a bad handle.
int vioClose(int handle);
// Closes the OS handle, keeping the handle: the close result, 0 if it was already closed.
int vioSuspend(int handle);
// Transfers at the current position: bytes moved, or a negative error.
int32_t vioRead(int handle, void* buffer, int32_t count);
int32_t vioWrite(int handle, const void* buffer, int32_t count);
// As bksseek; kBksSeekFailed for a handle that cannot be made ready.
uint32_t vioSeek(int handle, int32_t low, int32_t* high, int whence);
// Sets the granule size to the largest power of two dividing size and answers it; size 0
// answers the current shift unchanged; 0 for a bad handle.
int32_t vioSetGranule(int handle, int32_t size);
// Granule transfers at granule × granule size: count when every byte moved, otherwise the
// whole granules moved, or all bits set shifted right by the shift when the system call failed;
// a negative error when the handle cannot be made ready.
int32_t vioReadAt(int handle, uint32_t granule, void* buffer, int32_t count);
int32_t vioWriteAt(int handle, uint32_t granule, const void* buffer, int32_t count);
// Moves the position to the granule: the granule number, or 0 on failure.
uint32_t vioSeekGranule(int handle, uint32_t granule);
// Makes the OS handle ready (reopening a suspended one) and answers in epoch how often it has
// been opened: a change means it was closed meanwhile, when another process may have written the
// file. 0 or an error.
int vioReadyEpoch(int handle, uint32_t* epoch);
// Grows (never shrinks) the file to count granules: as bkssetsize, or a negative error.
int vioSetSize(int handle, uint32_t count);
// The file size in whole granules, leaving the position at the end; 0 for a bad handle.
uint32_t vioGetSize(int handle);
// bksflush of the OS handle, or a negative error.
int vioFlush(int handle);
// begin non-zero: keeps the current open flags and uses flags from now on; begin 0: restores the
// kept flags (flags is ignored). Either way closes the OS handle so that the next use reopens
// with the flags in force. -1 for a bad handle, else the close result.
int vioSetMode(int handle, int begin, int flags);
// The handle's file name; null for a bad handle or when there is no table.
const char* vioGetName(int handle);

// For tests and assertions: the OS handle under a virtual handle (kBksNoHandle while it is
// closed or for a bad handle), and the count of open OS handles.
BksHandle vioOsHandle(int handle);
int vioOpenOsHandles();
