/*
 * Keeps one process-wide table of virtual handles and lends OS handles to them as they are used. A
 * handle is an index into the table's entries; opening fills an entry, and transfers, seeks, size
 * calls and flushes first have makeReady reopen the file if its OS handle was closed meanwhile. To
 * stay under the limit, closeOsHandle takes the entry opened longest ago, noting its position so
 * that the reopen can go back there. The public functions past the start-up hold the table's lock
 * through Guard for their whole run, so the table's own methods take no lock.
 */
#include "file/vio.h"

#include <bit>
#include <cassert>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kopf/file.h"
#include "base/envswitch.h"

namespace {

constexpr uint16_t kEntryInUse = 0x01;
// Set only together with kEntryInUse. An entry in use without this bit is suspended: it has a
// name, flags and perhaps a position, but no OS handle.
constexpr uint16_t kEntryOsOpen = 0x04;
constexpr int kNoEntry = -1;
constexpr int kReadWrite = kBksRead | kBksWrite;

// One virtual handle. An entry is in the open list, in the free list, or, while suspended, in
// neither, so a single pair of links serves both lists.
struct VioEntry {
  std::string name;  // for every reopen
  uint16_t state = 0;
  uint16_t shift = 0;  // log2 of the granule size
  BksHandle osHandle = kBksNoHandle;
  int flags = 0;       // used for every reopen
  // vioOpen sets it equal to flags, so ending a mode that was never begun changes nothing. It
  // keeps one level only.
  int savedFlags = 0;  // in force before vioSetMode began
  // The position when the OS handle was last closed. A separate flag, since 0 is a position
  // like any other: a file opened with the append bit must come back at 0 if it was left there.
  int64_t savedPosition = 0;
  bool positionSaved = false;
  // Not reset when vioOpen reuses a free entry, so the count goes on rising until the table is
  // released.
  uint32_t opens = 0;  // OS opens so far, reopens included
  int previous = kNoEntry;  // links in the open list while open, in the free list while free
  int next = kNoEntry;
};

struct VioList {
  int head = kNoEntry;
  int tail = kNoEntry;
};

// Links are indexes and not pointers, because entries may move in memory when the vector grows.
// The same holds for a VioEntry pointer or reference: it must not be kept across a growth or a
// release.
struct VioTable {
  std::mutex lock;
  std::vector<VioEntry> entries;
  VioList freeList;
  int freeCount = 0;
  VioList openList;  // head: opened longest ago
  int openCount = 0;
  int limit = kVioDefaultMaxOpenFiles;

  // A limit below 1 counts as 1; with 0, makeReady would find no room even with every OS handle
  // closed and could not open a file.
  int effectiveLimit() const { return limit < 1 ? 1 : limit; }

  void append(VioList& list, int index) {
    VioEntry& e = entries[index];
    e.previous = list.tail;
    e.next = kNoEntry;
    if (list.tail != kNoEntry)
      entries[list.tail].next = index;
    else
      list.head = index;
    list.tail = index;
  }

  // The entry must be in this list. With both links at kNoEntry it is taken for the sole element,
  // and the list's head and tail are emptied.
  void unlink(VioList& list, int index) {
    VioEntry& e = entries[index];
    if (e.previous != kNoEntry)
      entries[e.previous].next = e.next;
    else
      list.head = e.next;
    if (e.next != kNoEntry)
      entries[e.next].previous = e.previous;
    else
      list.tail = e.previous;
    e.previous = e.next = kNoEntry;
  }

  // The free list must not be empty. The head is the entry freed longest ago, since vioClose
  // appends at the tail, so a handle number just closed is reused as late as possible.
  int takeFree() {
    int index = freeList.head;
    unlink(freeList, index);
    --freeCount;
    return index;
  }

  VioEntry* entry(int handle) {
    if (handle < 0 || static_cast<size_t>(handle) >= entries.size()) return nullptr;
    VioEntry& e = entries[static_cast<size_t>(handle)];
    return (e.state & kEntryInUse) ? &e : nullptr;
  }

  // The invariants of vio.h: an entry is in the open list exactly while its OS handle is open,
  // the open count is that list's length, and the free list holds exactly the free entries.
  bool sound() const {
    int listedOpen = 0, listedFree = 0, osOpen = 0, unused = 0;
    // Each entry's back link is compared with the entry the walk came from, so a half-done unlink
    // shows up here.
    for (int i = openList.head, before = kNoEntry; i != kNoEntry; before = i, i = entries[i].next, ++listedOpen)
      if (!(entries[i].state & kEntryOsOpen) || entries[i].previous != before) return false;
    for (int i = freeList.head; i != kNoEntry; i = entries[i].next, ++listedFree)
      if (entries[i].state & kEntryInUse) return false;
    for (const VioEntry& e : entries) {
      if (e.state & kEntryOsOpen) ++osOpen;
      if (!(e.state & kEntryInUse)) ++unused;
    }
    return listedOpen == openCount && osOpen == openCount && listedFree == freeCount && unused == freeCount;
  }

  // Closes the OS handle of the entry, or of the one opened longest ago when index is kNoEntry
  // (-1 when none is open). 0 when it was already closed; otherwise the close result.
  int closeOsHandle(int index) {
    if (index == kNoEntry) {
      index = openList.head;
      if (index == kNoEntry) return -1;
    }
    VioEntry& e = entries[index];
    if (!(e.state & kEntryOsOpen)) return 0;
    // The position has to be asked for before the close. If that fails, positionSaved stays false
    // and the reopen does no seek.
    int64_t position = kopf::seekFile(e.osHandle, 0, kopf::SeekFrom::current);
    e.positionSaved = position >= 0;
    e.savedPosition = position >= 0 ? position : 0;
    int result = bksclose(e.osHandle);
    // The entry counts as closed even when bksclose reported an error; the error travels only in
    // the result.
    e.osHandle = kBksNoHandle;
    --openCount;
    unlink(openList, index);
    e.state &= static_cast<uint16_t>(~kEntryOsOpen);
    return result;
  }

  // The entry must be in neither list. A reopened entry goes to the tail like a new one and so
  // becomes the last to be closed.
  void markOpen(int index, BksHandle osHandle) {
    VioEntry& e = entries[index];
    e.osHandle = osHandle;
    e.state |= kEntryOsOpen;
    ++e.opens;
    append(openList, index);
    ++openCount;
  }

  // Reopens a suspended entry, closing the oldest OS handles as the limit asks: 0 or an error.
  int makeReady(int handle) {
    // Example with limit 2: opening handles 0, 1 and 2 in turn closes 0 and leaves the list 1, 2.
    // Using 0 again finds two open, closes 1 at the head, reopens 0 and leaves 2, 0.
    VioEntry* e = entry(handle);
    if (!e) return -1;
    if (e->state & kEntryOsOpen) return 0;
    // Each pass returns or closes one OS handle, so the loop ends. Several passes are needed after
    // the limit was lowered.
    for (;;) {
      if (openCount < effectiveLimit()) {
        int error = 0;
        BksHandle osHandle = bksopen(e->name.c_str(), e->flags, &error);
        if (osHandle != kBksNoHandle) {
          if (e->positionSaved && kopf::seekFile(osHandle, e->savedPosition, kopf::SeekFrom::start) < 0) {
            // The code is fetched before the close, which could replace it. The entry stays
            // suspended with its saved position, so a later use tries the seek again.
            int code = kopf::lastFileErrorCode();
            bksclose(osHandle);
            return code;
          }
          markOpen(handle, osHandle);
          return 0;
        }
        // The system can run out of handles below the table's own limit. Then the oldest one here
        // is given up and the open repeated, until none is left to close.
        if (error != kopf::kErrTooManyOpenFiles) return error;
        if (openList.head == kNoEntry) return error;
      }
      int closed = closeOsHandle(kNoEntry);
      if (closed != 0) return closed;
    }
  }

  // Requires every entry to be free, as their names and open counts go too. The limit is kept, and
  // the next vioOpen starts again at handle 0.
  void release() {
    entries.clear();
    entries.shrink_to_fit();
    freeList = VioList{};
    freeCount = 0;
    openList = VioList{};
    openCount = 0;
  }
};

VioTable* gTable = nullptr;  // made by the start-up, empty until the first open

VioTable& table() {
  assert(gTable && "a virtual handle is used before kocore's start-up");
  return *gTable;
}

// Holds the table's lock; in debug builds the table's invariants are checked before it is
// released.
class Guard {
 public:
  explicit Guard(VioTable& table) : table_(table), hold_(table.lock) {}
  // The destructor's body runs before hold_ is destroyed, so the check still happens under the
  // lock.
  ~Guard() { assert(table_.sound()); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  [[maybe_unused]] VioTable& table_;  // read by the check alone
  std::lock_guard<std::mutex> hold_;
};

bool nwClientBug() { return kocore::envSwitchSet(kocore::EnvSwitch::nwClientBug); }

// Example: granule 0x1000000 at shift 9 is offset 0x200000000, giving low 0 and high 2. Callers
// widen the granule to 64 bits before shifting, or the upper bits would be lost.
void splitOffset(uint64_t offset, uint32_t& low, int32_t& high) {
  low = static_cast<uint32_t>(offset);
  high = static_cast<int32_t>(offset >> 32);
}

// The byte count of a granule transfer, or -1 when it does not fit one system call here.
int32_t granuleBytes(int32_t count, uint16_t shift) {
  // Example at shift 9: 4194303 granules are 2147483136 bytes and fit; 4194304 are 2^31 bytes and
  // give -1.
  if (count < 0) return -1;
  uint64_t bytes = static_cast<uint64_t>(count) << shift;
  return bytes > INT32_MAX ? -1 : static_cast<int32_t>(bytes);
}

// Failure is negative only at shift 0; at shift 9 it is 8388607. That exceeds the largest count
// granuleBytes lets through, so callers detect failure by comparing the result with count. A
// partial transfer is rounded down: 1300 bytes at shift 9 are 2 granules.
int32_t granuleResult(int32_t moved, int32_t bytes, int32_t count, uint16_t shift) {
  if (moved < 0) return static_cast<int32_t>(0xFFFFFFFFu >> shift);
  if (moved == bytes) return count;
  return moved >> shift;
}

}  // namespace

// A second call does nothing. The lock lives in the table itself, so this call is not protected by
// it and must come before other threads use handles.
void vioStartUp() {
  if (!gTable) gTable = new VioTable;
}

int vioSetMaxOpenFiles(int count) {
  VioTable& t = table();
  Guard guard(t);
  int previous = t.limit;
  // Lowering the limit closes nothing here; makeReady brings the number down when it next has to
  // reopen a file.
  t.limit = count;
  return previous;
}

int vioRelease(int count) {
  VioTable& t = table();
  Guard guard(t);
  if (t.openCount == 0) return 0;
  // With two open and count 3, both are closed and the third pass answers -1. The virtual handles
  // stay usable and reopen on demand.
  for (int i = 0; i < count; ++i) {
    if (t.openCount == 0) return -1;
    int result = t.closeOsHandle(kNoEntry);
    if (result != 0) return result;
  }
  return 0;
}

int vioOpen(const char* name, int flags) {
  VioTable& t = table();
  Guard guard(t);
  int error = 0;
  BksHandle osHandle;
  if (t.openCount >= t.effectiveLimit()) {
    t.closeOsHandle(kNoEntry);
    osHandle = bksopen(name, flags, &error);
  } else {
    osHandle = bksopen(name, flags, &error);
    if (osHandle == kBksNoHandle && error == kopf::kErrTooManyOpenFiles && t.closeOsHandle(kNoEntry) == 0)
      osHandle = bksopen(name, flags, &error);
  }
  if (osHandle == kBksNoHandle) return error;

  int index;
  try {
    // The name is copied before an entry is taken, so running out of memory leaves the lists as
    // they were and only the new OS handle has to be closed.
    std::string copy(name);
    if (t.freeList.head != kNoEntry) {
      index = t.takeFree();
    } else {
      t.entries.emplace_back();
      index = static_cast<int>(t.entries.size() - 1);
    }
    t.entries[index].name = std::move(copy);
  } catch (const std::bad_alloc&) {
    bksclose(osHandle);
    return kVioNoMemory;
  }
  VioEntry& e = t.entries[index];
  e.state = kEntryInUse;
  // Shift 0 makes a granule one byte until vioSetGranule is called.
  e.shift = 0;
  e.flags = flags & ~kBksCreate;
  // Reached when flags held nothing besides the create bit. The first open used flags as passed;
  // only reopens get read and write.
  if (e.flags == 0) e.flags = kReadWrite;
  e.savedFlags = e.flags;
  e.savedPosition = 0;
  e.positionSaved = false;
  e.previous = e.next = kNoEntry;
  t.markOpen(index, osHandle);
  return index;
}

int vioClose(int handle) {
  VioTable& t = table();
  Guard guard(t);
  VioEntry* e = t.entry(handle);
  if (!e) return -1;
  int result = t.closeOsHandle(handle);
  // The entry is freed whatever the close answered, so the handle is invalid afterwards even on an
  // error.
  e->state = 0;
  e->name.clear();
  e->name.shrink_to_fit();
  t.append(t.freeList, handle);
  ++t.freeCount;
  // After the release e points to freed memory; only result may be used from here on.
  if (static_cast<size_t>(t.freeCount) == t.entries.size()) t.release();
  return result;
}

int vioSuspend(int handle) {
  VioTable& t = table();
  Guard guard(t);
  if (!t.entry(handle)) return -1;
  return t.closeOsHandle(handle);
}

int32_t vioRead(int handle, void* buffer, int32_t count) {
  VioTable& t = table();
  Guard guard(t);
  // With the switch on, a read always starts on a freshly opened OS handle, at the position the
  // old one had. The handle is checked first because closeOsHandle indexes the entries unchecked.
  if (nwClientBug() && t.entry(handle)) t.closeOsHandle(handle);
  if (int error = t.makeReady(handle)) return error;
  int32_t n = bksread(t.entries[handle].osHandle, buffer, count);
  return n < 0 ? bkserror() : n;
}

int32_t vioWrite(int handle, const void* buffer, int32_t count) {
  VioTable& t = table();
  Guard guard(t);
  if (int error = t.makeReady(handle)) return error;
  int32_t n = bkswrite(t.entries[handle].osHandle, buffer, count);
  return n < 0 ? bkserror() : n;
}

uint32_t vioSeek(int handle, int32_t low, int32_t* high, int whence) {
  VioTable& t = table();
  Guard guard(t);
  if (t.makeReady(handle) != 0) return kBksSeekFailed;
  return bksseek(t.entries[handle].osHandle, low, high, whence);
}

int32_t vioSetGranule(int handle, int32_t size) {
  VioTable& t = table();
  Guard guard(t);
  VioEntry* e = t.entry(handle);
  if (!e) return 0;
  if (size == 0) return e->shift;
  // The count of trailing zero bits is the shift: 1536 is 3 × 512, so the shift becomes 9 and the
  // answer is 512.
  e->shift = static_cast<uint16_t>(std::countr_zero(static_cast<uint32_t>(size)));
  return static_cast<int32_t>(1u << e->shift);
}

int32_t vioReadAt(int handle, uint32_t granule, void* buffer, int32_t count) {
  VioTable& t = table();
  Guard guard(t);
  if (nwClientBug() && t.entry(handle)) t.closeOsHandle(handle);
  if (int error = t.makeReady(handle)) return error;
  const VioEntry& e = t.entries[handle];
  int32_t bytes = granuleBytes(count, e.shift);
  // A transfer too large for one call is answered exactly like a failed system call, without
  // touching the file.
  if (bytes < 0) return granuleResult(-1, 0, count, e.shift);
  uint32_t low;
  int32_t high;
  splitOffset(static_cast<uint64_t>(granule) << e.shift, low, high);
  return granuleResult(bksreadat(e.osHandle, low, &high, buffer, bytes), bytes, count, e.shift);
}

int32_t vioWriteAt(int handle, uint32_t granule, const void* buffer, int32_t count) {
  VioTable& t = table();
  Guard guard(t);
  if (int error = t.makeReady(handle)) return error;
  const VioEntry& e = t.entries[handle];
  int32_t bytes = granuleBytes(count, e.shift);
  if (bytes < 0) return granuleResult(-1, 0, count, e.shift);
  uint32_t low;
  int32_t high;
  splitOffset(static_cast<uint64_t>(granule) << e.shift, low, high);
  return granuleResult(bkswriteat(e.osHandle, low, &high, buffer, bytes), bytes, count, e.shift);
}

int vioReadyEpoch(int handle, uint32_t* epoch) {
  VioTable& t = table();
  Guard guard(t);
  // With the switch on, every successful call reopens the file, so the epoch differs each time.
  if (nwClientBug() && t.entry(handle)) t.closeOsHandle(handle);
  if (int error = t.makeReady(handle)) return error;
  *epoch = t.entries[handle].opens;
  return 0;
}

uint32_t vioSeekGranule(int handle, uint32_t granule) {
  VioTable& t = table();
  Guard guard(t);
  if (t.makeReady(handle) != 0) return 0;
  const VioEntry& e = t.entries[handle];
  int64_t offset = static_cast<int64_t>(static_cast<uint64_t>(granule) << e.shift);
  // Seeking to granule 0 answers 0 on success as well, so the result tells nothing there.
  return kopf::seekFile(e.osHandle, offset, kopf::SeekFrom::start) < 0 ? 0 : granule;
}

int vioSetSize(int handle, uint32_t count) {
  VioTable& t = table();
  Guard guard(t);
  if (int error = t.makeReady(handle)) return error;
  const VioEntry& e = t.entries[handle];
  uint32_t low;
  int32_t high;
  splitOffset(static_cast<uint64_t>(count) << e.shift, low, high);
  return bkssetsize(e.osHandle, low, &high);
}

uint32_t vioGetSize(int handle) {
  VioTable& t = table();
  Guard guard(t);
  if (t.makeReady(handle) != 0) return 0;
  const VioEntry& e = t.entries[handle];
  int64_t size = kopf::seekFile(e.osHandle, 0, kopf::SeekFrom::end);
  // A partial last granule is not counted: 1000 bytes at shift 9 are 1 granule.
  return size < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(size) >> e.shift);
}

int vioFlush(int handle) {
  VioTable& t = table();
  Guard guard(t);
  if (int error = t.makeReady(handle)) return error;
  return bksflush(t.entries[handle].osHandle);
}

int vioSetMode(int handle, int begin, int flags) {
  VioTable& t = table();
  Guard guard(t);
  VioEntry* e = t.entry(handle);
  if (!e) return -1;
  if (begin) {
    e->savedFlags = e->flags;
    e->flags = flags;
  } else {
    e->flags = e->savedFlags;
  }
  // The close saves the position, so the reopen under the other flags continues where the file
  // stood.
  return t.closeOsHandle(handle);
}

// The pointer leads into the entry and outlives the lock: it holds only until the handle is closed
// or another open makes the table grow.
const char* vioGetName(int handle) {
  VioTable& t = table();
  Guard guard(t);
  VioEntry* e = t.entry(handle);
  return e ? e->name.c_str() : nullptr;
}

BksHandle vioOsHandle(int handle) {
  VioTable& t = table();
  Guard guard(t);
  VioEntry* e = t.entry(handle);
  return e ? e->osHandle : kBksNoHandle;
}

int vioOpenOsHandles() {
  VioTable& t = table();
  Guard guard(t);
  return t.openCount;
}
