#pragma once
// The OS file layer: free functions that open, position, read, write, grow, flush, close, delete
// and copy files, and turn every system failure into a storage code of the -3xx family. Every
// layer above reaches the disk only through them. The layer keeps no per-file state; its only
// state is the environment switches (base/envswitch.h).
//
// Open flags, the mode word of bksopen and of the layers above:
//
//   bits  meaning
//   0x01  read access
//   0x02  write access
//   0x04  after a successful open, move the position to the end of the file
//   0x08  create a new file (fails when it exists); without it the file must exist
//   0x70  share field: 0x20 others may read; 0x40 others may read and write; any other value
//         (0x10 in particular) opens exclusively
//   0x80 and up belong to the block layer and are ignored here.
//
// The callers serialise through the API lock; the functions hold no lock of their own.
#include <cstdint>

// An OS handle; kBksNoHandle marks none.
using BksHandle = int;
inline constexpr BksHandle kBksNoHandle = -1;

inline constexpr int kBksRead = 0x01;
inline constexpr int kBksWrite = 0x02;
inline constexpr int kBksAppend = 0x04;
inline constexpr int kBksCreate = 0x08;
inline constexpr int kBksShareField = 0x70;
inline constexpr int kBksShareExclusive = 0x10;
inline constexpr int kBksShareRead = 0x20;
inline constexpr int kBksShareReadWrite = 0x40;

// The bit of KOFILEFLAGS that asks for write-through (every write reaches the device before it
// returns); the only system flag that means something here.
inline constexpr uint32_t kBksFlagWriteThrough = 0x80000000u;
// bksseek's answer on failure: all bits set.
inline constexpr uint32_t kBksSeekFailed = 0xFFFFFFFFu;
// Size of the buffer a debug message is formatted into; longer texts are cut.
inline constexpr int kBksMessageSize = 300;
inline constexpr const char kBksMessageCaption[] = "KOLU RunTime Debugging";

// Opens name; *error (may be null) is set to 0 or a -3xx code. The handle, or kBksNoHandle.
BksHandle bksopen(const char* name, int flags, int* error);
// Moves the position by the distance (low 32 bits, and the high 32 bits through high when
// given, which then receives the high part of the new position) from the start (whence 0), the
// current position (1) or the end (any other value). The low 32 bits of the new position, or
// kBksSeekFailed.
uint32_t bksseek(BksHandle handle, int32_t low, int32_t* high, int whence);
// Positioned transfers at the 64-bit offset (high may be null: 0); the position is not used.
// Bytes moved (short at the end of the file), or -1.
int32_t bksreadat(BksHandle handle, uint32_t low, const int32_t* high, void* buffer, int32_t count);
int32_t bkswriteat(BksHandle handle, uint32_t low, const int32_t* high, const void* buffer, int32_t count);
// Transfers at the current position: bytes moved, or -1.
int32_t bksread(BksHandle handle, void* buffer, int32_t count);
int32_t bkswrite(BksHandle handle, const void* buffer, int32_t count);
// Grows the file to the 64-bit size (high may be null: 0) and leaves the position there. Never
// shrinks: -1 when the size is below the current one (the file keeps its length), -1 when the
// seek fails, 0, or a -3xx code.
int bkssetsize(BksHandle handle, uint32_t low, const int32_t* high);
// The C runtime's access test (mode 0 existence, 2 write, 4 read, 6 both): 0 allowed, -1 not.
int bksaccess(const char* path, int mode);
int bksclose(BksHandle handle);
// Makes the written data durable, unless KoFLUSH_BUFFER is set to 0: then it does nothing. 0, or the -3xx code of a flush that failed.
int bksflush(BksHandle handle);
int bksdelete(const char* name);
// Copies a file, overwriting the target: 0 or a -3xx code.
int bkscopy(const char* existingName, const char* newName);
// The -3xx code of the calling thread's last failed file operation.
int bkserror();
// The absolute path of name in buffer (paths need not exist); null when name or buffer is
// null or the buffer is too small.
char* bksfullpath(const char* name, char* buffer, int size);
// With KODEBUG set, shows the formatted text (cut to kBksMessageSize - 1 characters) under
// kBksMessageCaption; otherwise nothing.
void bksmessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Positioned transfers leave the position alone on this system, as they did on Windows NT.
int bksisnt();

namespace kocore {
// The KOFILEFLAGS rule: base 10; base 8 after a leading "0"; base 16 when the second character
// is "x" (this test wins). Read as an unsigned 32-bit word, so that the write-through bit can be
// given; text that is not a number gives 0, as does null.
uint32_t bksParseFileFlags(const char* text);
}  // namespace kocore
