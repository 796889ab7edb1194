#pragma once
// Files and folders. Every call that fails records the system error number of the calling
// thread at once (lastFileError), before anything else can change it, and answers a storage
// error code of the -3xx family (fileerror.h) or -1 where noted.
//
// Share modes: an open names what it does (read, write) and what it lets others do at the same
// time. A second open that conflicts with an earlier one, in this process or another, is refused
// with kErrAccessDenied, as the system was designed to expect. The emulation locks marker bytes
// far past the end of the file (open-file-description locks), so the file's bytes and size are
// never touched; the locks go away with the last handle of the open, or with the process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kopf/fileerror.h"

namespace kopf {

using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;

enum FileAccess : unsigned { kAccessRead = 0x1, kAccessWrite = 0x2 };

// What an open lets other openers do while it holds the file.
enum class FileShare {
  none,       // nobody else may open the file
  read,       // others may open it for reading only
  readWrite,  // others may open it for reading and writing
};

enum class FileCreate {
  openExisting,      // the file must exist
  createNew,         // the file must not exist
  openOrCreate,      // either; an existing file keeps its bytes
  createOrTruncate,  // either; an existing file is emptied once the share check has passed
};

struct FileOptions {
  unsigned access = kAccessRead;      // kAccessRead | kAccessWrite
  FileShare share = FileShare::none;  // what other openers may do meanwhile
  FileCreate create = FileCreate::openExisting;
  bool writeThrough = false;  // every write reaches the device before it returns
};

// Opens or creates a regular file. Answers a handle, or kNoFile with *code set (code may be
// null). No access requested gives kErrNoAccess without touching the file system; a folder, or
// anything else that is not a regular file (a FIFO, a device), gives kErrAccessDenied at once.
FileHandle openFile(const char* path, const FileOptions& options, int* code);
// 0, or a storage code; the handle is gone either way.
int closeFile(FileHandle file);

// Positioned transfers; they neither use nor move the handle's position. They transfer the whole
// count unless the end of the file (read) or an error comes first: bytes moved, or -1.
int64_t readAt(FileHandle file, int64_t offset, void* buffer, size_t count);
int64_t writeAt(FileHandle file, int64_t offset, const void* buffer, size_t count);
// Transfers at the handle's position, which they advance: bytes moved, or -1.
int64_t readHere(FileHandle file, void* buffer, size_t count);
int64_t writeHere(FileHandle file, const void* buffer, size_t count);

enum class SeekFrom { start, current, end };
// The new position, or -1.
int64_t seekFile(FileHandle file, int64_t distance, SeekFrom from);
// The size in bytes, or -1.
int64_t fileSize(FileHandle file);
// Grows the file to size bytes (new bytes read as zero). A smaller size is left alone and
// answers kErrWouldShrink: shrinking happens only through truncateFile. Both need write access:
// through a handle opened for reading only they answer kErrAccessDenied, as a write does.
int growFile(FileHandle file, int64_t size);
int truncateFile(FileHandle file, int64_t size);
// Makes the written data durable (data and the size, not every time stamp): 0 or a code.
int flushFile(FileHandle file);

// The flushes made since the process began: fdatasync calls on files and fsync calls on folders
// that the system carried out (failed ones and injected failures included). For tests and
// benchmarks that count what a commit costs.
struct FlushCounts {
  int64_t files = 0;
  int64_t folders = 0;
};
FlushCounts flushCounts();

// Makes the folder's entries durable: a file created, renamed or removed in it survives a crash
// only after its folder has been flushed. 0 or a code.
int flushFolder(const char* path);

// Removing or renaming a file that an open holds (in this process or another) is refused with
// kErrAccessDenied, as the system expected; so is replacing a held target.
int removeFile(const char* path);
// replace false: fails with kErrFileExists where the target exists (the system's "move").
int renameFile(const char* from, const char* to, bool replace);
// Copies the bytes of from into to, creating or emptying it; the share rules apply to both.
int copyFile(const char* from, const char* to);
int makeFolder(const char* path);
int removeFolder(const char* path);  // must be empty
// A FIFO at path, for tests of callers that must refuse files that are not regular: 0 or a code.
int makeFifo(const char* path);
bool pathExists(const char* path);
bool isFolder(const char* path);
// The C runtime's access test: mode 0 existence, 2 write, 4 read, 6 both. 0 allowed, -1 not.
int checkAccess(const char* path, int mode);

// The absolute form of path: relative paths start at the current folder; ".", ".." and doubled
// separators are resolved by the text alone, so the path need not exist. Empty on failure.
std::string absolutePath(const char* path);
// The path with every symbolic link, ".", ".." and doubled separator resolved; the file must
// exist. Empty on failure (the system error is recorded).
std::string resolvedPath(const char* path);
std::string currentFolder();  // empty on failure
int setCurrentFolder(const char* path);

// Replaces the trailing "XXXXXX" of pathTemplate with a name no file has, reserving it by
// creating the file exclusively; the file stays, empty, and is opened and answered with the
// given options (their create field is ignored). kNoFile with *code on failure; a template
// without the trailing X's gives kErrInvalidParameter.
FileHandle createUniqueFile(std::string& pathTemplate, const FileOptions& options, int* code);
// The same reservation, closing the new empty file at once: 0 or a code.
int reserveUniqueName(std::string& pathTemplate);

// Owns a handle for code inside the platform layer and its tests; close() reports the result.
class File {
 public:
  File() = default;
  explicit File(FileHandle handle) : handle_(handle) {}
  File(File&& other) noexcept : handle_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  FileHandle get() const { return handle_; }
  bool isOpen() const { return handle_ != kNoFile; }
  FileHandle release();
  int close();

 private:
  FileHandle handle_ = kNoFile;
};

}  // namespace kopf
