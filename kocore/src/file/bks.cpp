/*
 * Wraps the kopf file calls in flat functions that take mode bits, 32-bit offset halves and signed
 * counts. A caller gets its handle from bksopen and passes it to the transfer, seek, size, flush
 * and close functions, none of which keep anything about the file here. Small helpers join the
 * offset halves, clamp counts and narrow results, so the public functions stay one or two calls
 * long. Failures of opening and of access checks are also reported through bksmessage.
 */
#include "file/bks.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "kopf/diag.h"
#include "kopf/file.h"
#include "base/envswitch.h"

namespace kocore {

// The x test comes second so that it overrides the leading zero: "0x80000000" first picks base 8,
// then 16, and yields the write-through bit, while "010" stays octal and yields 8.
uint32_t bksParseFileFlags(const char* text) {
  if (!text || !*text) return 0;
  int base = 10;
  if (text[0] == '0') base = 8;
  if (text[1] == 'x') base = 16;
  return static_cast<uint32_t>(std::strtoull(text, nullptr, base));
}

}  // namespace kocore

namespace {

// The field is compared as a whole, so both share bits together (0x60) match neither case and open
// exclusively.
kopf::FileShare shareOf(int flags) {
  switch (flags & kBksShareField) {
    case kBksShareRead:
      return kopf::FileShare::read;
    case kBksShareReadWrite:
      return kopf::FileShare::readWrite;
    default:
      return kopf::FileShare::none;
  }
}

// Both halves are widened as unsigned, so a low half with its top bit set cannot spill into the
// high one: high 1 and low 0x80000000 give 0x180000000.
int64_t offsetOf(uint32_t low, const int32_t* high) {
  return static_cast<int64_t>((static_cast<uint64_t>(high ? static_cast<uint32_t>(*high) : 0u) << 32) | low);
}

// A negative count becomes an empty transfer; cast directly, it would turn into a huge size_t.
size_t countOf(int32_t count) { return count > 0 ? static_cast<size_t>(count) : 0; }

int32_t transferResult(int64_t moved) { return moved < 0 ? -1 : static_cast<int32_t>(moved); }

}  // namespace

BksHandle bksopen(const char* name, int flags, int* error) {
  int unused;
  int& code = error ? *error : unused;
  code = 0;
  kopf::FileOptions options;
  options.share = shareOf(flags);
  // Cleared once translated, so the failure message below shows the mode without its share bits:
  // 0x22 is printed as 2.
  flags &= ~kBksShareField;
  options.access =
      ((flags & kBksRead) ? kopf::kAccessRead : 0u) | ((flags & kBksWrite) ? kopf::kAccessWrite : 0u);
  if (options.access == 0) {
    code = kopf::kErrNoAccess;
    return kBksNoHandle;
  }
  options.create = (flags & kBksCreate) ? kopf::FileCreate::createNew : kopf::FileCreate::openExisting;
  options.writeThrough =
      kocore::bksParseFileFlags(kocore::envSwitchText(kocore::EnvSwitch::fileFlags)) & kBksFlagWriteThrough;
  BksHandle handle = kopf::openFile(name, options, &code);
  if (handle == kBksNoHandle) {
    bksmessage("bksopen '%s' with mode %d failed (%d)", name ? name : "", flags, kopf::lastFileError());
    return kBksNoHandle;
  }
  if ((flags & kBksAppend) && kopf::seekFile(handle, 0, kopf::SeekFrom::end) < 0) {
    // Saved before the close, which may replace the thread's last error; the caller should see why
    // the seek failed.
    int systemError = kopf::lastFileError();
    kopf::closeFile(handle);
    code = kopf::setLastFileError(systemError);
    return kBksNoHandle;
  }
  return handle;
}

uint32_t bksseek(BksHandle handle, int32_t low, int32_t* high, int whence) {
  // Without high, low is a signed distance, so -10 moves back ten bytes. With high, low is only
  // the bottom half, and the same move needs high -1.
  int64_t distance = high ? offsetOf(static_cast<uint32_t>(low), high) : low;
  kopf::SeekFrom from = whence == 0   ? kopf::SeekFrom::start
                        : whence == 1 ? kopf::SeekFrom::current
                                      : kopf::SeekFrom::end;
  int64_t position = kopf::seekFile(handle, distance, from);
  if (position < 0) return kBksSeekFailed;
  if (high) *high = static_cast<int32_t>(static_cast<uint64_t>(position) >> 32);
  return static_cast<uint32_t>(position);
}

int32_t bksreadat(BksHandle handle, uint32_t low, const int32_t* high, void* buffer, int32_t count) {
  return transferResult(kopf::readAt(handle, offsetOf(low, high), buffer, countOf(count)));
}

int32_t bkswriteat(BksHandle handle, uint32_t low, const int32_t* high, const void* buffer, int32_t count) {
  return transferResult(kopf::writeAt(handle, offsetOf(low, high), buffer, countOf(count)));
}

int32_t bksread(BksHandle handle, void* buffer, int32_t count) {
  return transferResult(kopf::readHere(handle, buffer, countOf(count)));
}

int32_t bkswrite(BksHandle handle, const void* buffer, int32_t count) {
  return transferResult(kopf::writeHere(handle, buffer, countOf(count)));
}

int bkssetsize(BksHandle handle, uint32_t low, const int32_t* high) {
  int64_t size = offsetOf(low, high);
  int64_t current = kopf::fileSize(handle);
  if (current < 0) return kopf::lastFileErrorCode();
  // Tested before the seek, so a refused shrink leaves the position unchanged as well as the
  // length.
  if (static_cast<uint64_t>(size) < static_cast<uint64_t>(current)) return -1;
  if (kopf::seekFile(handle, size, kopf::SeekFrom::start) < 0) return -1;
  return kopf::growFile(handle, size);
}

int bksaccess(const char* path, int mode) {
  if (kopf::checkAccess(path, mode) == 0) return 0;
  bksmessage("bksaccess '%s' with mode %d failed (%d)", path ? path : "", mode, kopf::lastFileError());
  return -1;
}

int bksclose(BksHandle handle) { return kopf::closeFile(handle); }

int bksflush(BksHandle handle) {
  if (!kocore::flushesEnabled()) return 0;
  return kopf::flushFile(handle);
}

int bksdelete(const char* name) { return kopf::removeFile(name); }

int bkscopy(const char* existingName, const char* newName) { return kopf::copyFile(existingName, newName); }

int bkserror() { return kopf::lastFileErrorCode(); }

char* bksfullpath(const char* name, char* buffer, int size) {
  if (!name || !buffer || size <= 0) return nullptr;
  std::string full = kopf::absolutePath(name);
  // An equal size is refused too, since the closing zero needs a byte: a buffer of 10 takes a path
  // of at most 9 characters.
  if (full.empty() || full.size() >= static_cast<size_t>(size)) return nullptr;
  full.copy(buffer, full.size());
  // std::string::copy writes no terminator.
  buffer[full.size()] = '\0';
  return buffer;
}

void bksmessage(const char* format, ...) {
  if (!kocore::envSwitchSet(kocore::EnvSwitch::debug)) return;
  char text[kBksMessageSize];
  va_list args;
  va_start(args, format);
  kopf::formatTextV(text, sizeof text, format, args);
  va_end(args);
  kopf::showMessage(kBksMessageCaption, text);
}

int bksisnt() { return 1; }
