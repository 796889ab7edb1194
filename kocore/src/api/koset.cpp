/*
 * Gives element sets one interface over different list stores: KoCSet with 16-bit positions,
 * KoLSet with 32-bit ones, and KoHSet over an HList that can page to a folder. A set has a current
 * position, which Seek moves and on which baseGet, basePut, baseInsert and Delete act, so a seek
 * normally comes first. The general methods, such as GetAt and DeleteLast, are built from these
 * overridden calls. The access method decides whether the stored bytes are the element itself or a
 * pointer to it.
 */
#include "kocore/koset.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <new>

#include "block/hlist.h"
#include "dict/koclassdict.h"
#include "kocore/kobase.h"
#include "kocore/kocritsect.h"

namespace {

constexpr int kEnd = KoERR_SET_SEEK_END;
constexpr int kFull = KoERR_SET_FULL;

// The list answers 0 or a negative code; the set turns a refused insert into "set is full" and
// any other refusal into "no element there".
int insertResult(int rc) { return rc < 0 ? kFull : 0; }
int accessResult(int rc) { return rc < 0 ? kEnd : 0; }

// The folder of the base's files, so that a huge set's pages sit beside its database.
const char* pageFolder(KoBase* base) {
  // Null, not an empty string, stands for "no folder" when there is no base or its path is still
  // empty.
  if (base == nullptr) return nullptr;
  const KoString& path = base->GetDatabasePath();
  return path.Length() > 0 ? path.StrGet() : nullptr;
}

}  // namespace

// ---- KoSet ----

KoSetImage::~KoSetImage() = default;

KoSet::~KoSet() = default;

// A plain set has no store, so these defaults refuse; the derived sets override them.
int KoSet::baseInsert(void*) { return KoERR_SET_NO_STORE; }
int KoSet::Delete() { return KoERR_SET_NO_STORE; }
int KoSet::Seek(int32_t, KoSeekMode) { return KoERR_SET_NO_STORE; }
int KoSet::baseAppend(void*) { return KoERR_SET_NO_STORE; }
int KoSet::baseGet(void*) { return KoERR_SET_NO_STORE; }
int KoSet::basePut(void*) { return KoERR_SET_NO_STORE; }

KoMetaType* KoSet::GetMetaType() {
  KoCritSectGuard guard(koApiLock);
  // The type is reached through the base's dictionary, so a set without a base, or a base without
  // a dictionary, has none.
  KoClassDict* dict = base_ != nullptr ? base_->GetDictionary() : nullptr;
  if (dict == nullptr) return nullptr;
  KoMetaType* type = nullptr;
  return dict->Get(&type, GetClassId()) == 0 ? type : nullptr;
}

// Moves only to an existing element and leaves position alone on refusal. With count 5, KoSM_END
// with 0 gives 4 and with -1 gives 3, while KoSM_CURRENT with 1 from 4 gives 5 and is refused. An
// empty set refuses every move, since even its end works out as -1.
int KoSet::MovePosition(int32_t& position, uint32_t count, int32_t pos, KoSeekMode mode) {
  int64_t target = 0;
  if (mode == KoSM_START) {
    target = pos;
  } else if (mode == KoSM_CURRENT) {
    // The sum is taken in 64 bits because position plus pos can exceed the 32-bit range.
    target = int64_t{position} + pos;
  } else {
    target = int64_t{pos} + count - 1;
  }
  if (target < 0 || target >= int64_t{count}) return kEnd;
  position = static_cast<int32_t>(target);
  return 0;
}

int KoSet::GetAt(uint32_t i, void*& element) {
  KoCritSectGuard guard(koApiLock);
  element = nullptr;
  // A larger index would turn negative in the cast for Seek.
  if (i > static_cast<uint32_t>(INT32_MAX)) return kEnd;
  int rc = Seek(static_cast<int32_t>(i), KoSM_START);
  if (rc != 0) return rc;
  // Here the store holds pointers, so the element is the pointer read out, not the address of its
  // slot.
  if (accessMethod_ == KoAM_POINTER) {
    assert(GetElemSize() == sizeof(void*));
    void* pointer = nullptr;
    rc = baseGet(&pointer);
    element = pointer;
    return rc;
  }
  // This is the store's own image or, in a KoHSet, its shared buffer, so the caller does not own
  // it. The current position has moved to i.
  element = ImageAt(i);
  return element != nullptr ? 0 : kEnd;
}

const void* KoSet::ImageOf(uint32_t i) {
  KoCritSectGuard guard(koApiLock);
  return ImageHeld(i);
}

// For callers that already hold the lock. Unlike GetAt it leaves the current position alone, and a
// set of pointers answers null because it has no images.
const void* KoSet::ImageHeld(uint32_t i) {
  assert(koApiLock.HeldByThisThread());
  return accessMethod_ == KoAM_POINTER || i >= GetNum() ? nullptr : ImageAt(i);
}

int KoSet::Append(void* element) {
  KoCritSectGuard guard(koApiLock);
  // The address of the parameter is passed so that the pointer's own value is stored; null is
  // therefore a possible element here, but not in a set of images.
  if (accessMethod_ == KoAM_POINTER) return baseAppend(&element);
  return element != nullptr ? baseAppend(element) : KoERR_SET_NO_STORE;
}

void* KoSet::AppendNew() {
  KoCritSectGuard guard(koApiLock);
  if (accessMethod_ == KoAM_POINTER) return nullptr;
  // The element is stored zeroed first, and the caller then fills it in place through the returned
  // address.
  std::vector<uint8_t> blank(GetElemSize(), 0);
  if (blank.empty() || baseAppend(blank.data()) != 0) return nullptr;
  return ImageAt(Count() - 1);
}

int KoSet::DeleteLast() {
  KoCritSectGuard guard(koApiLock);
  // On an empty set the seek fails and its code is returned. After deleting the last of three, the
  // position stays 2 with two elements left, so an access needs a new seek while an insert would
  // append.
  int rc = Seek(0, KoSM_END);
  return rc != 0 ? rc : Delete();
}

int KoSet::DeleteFirst() {
  KoCritSectGuard guard(koApiLock);
  int rc = Seek(0, KoSM_START);
  return rc != 0 ? rc : Delete();
}

// ---- KoCSet ----

KoCSet::KoCSet(uint16_t elemSize, KoAccessMethod method, KoBase* base, int initialCapacity)
    : KoSet(method, base), list_(elemSize, initialCapacity) {}

KoCSet::~KoCSet() = default;

int KoCSet::baseInsert(void* element) {
  KoCritSectGuard guard(koApiLock);
  // A position equal to the count is allowed and makes the insert an append. The position itself
  // does not move, so it then names the new element.
  assert(position_ >= 0 && position_ <= list_.Count());
  return insertResult(list_.Insert(static_cast<int16_t>(position_), element));
}

int KoCSet::Delete() {
  KoCritSectGuard guard(koApiLock);
  if (position_ < 0 || position_ >= list_.Count()) return kEnd;
  // The position stays, and so names the element that followed the deleted one.
  return accessResult(list_.Delete(static_cast<int16_t>(position_)));
}

int KoCSet::Seek(int32_t pos, KoSeekMode mode) {
  KoCritSectGuard guard(koApiLock);
  return MovePosition(position_, GetNum(), pos, mode);
}

int KoCSet::baseAppend(void* element) {
  KoCritSectGuard guard(koApiLock);
  return insertResult(list_.Insert(list_.Count(), element));
}

int KoCSet::baseGet(void* element) {
  KoCritSectGuard guard(koApiLock);
  if (position_ < 0 || position_ >= list_.Count()) return kEnd;
  return accessResult(list_.Get(static_cast<int16_t>(position_), element));
}

int KoCSet::basePut(void* element) {
  KoCritSectGuard guard(koApiLock);
  if (position_ < 0 || position_ >= list_.Count()) return kEnd;
  return accessResult(list_.Update(static_cast<int16_t>(position_), element));
}

int KoCSet::Clear() {
  KoCritSectGuard guard(koApiLock);
  // The list keeps its element size: Clear only gives the storage back.
  list_.Clear();
  // Position 0 is the one place where an insert into an empty list is valid.
  position_ = 0;
  return 0;
}

uint32_t KoCSet::GetNum() { return static_cast<uint32_t>(list_.Count()); }

void* KoCSet::ImageAt(uint32_t i) {
  // The range is tested before narrowing: as a 16-bit value, index 65536 would become 0 and name
  // the first element.
  return i < static_cast<uint32_t>(list_.Count()) ? list_.ElementAt(static_cast<int16_t>(i)) : nullptr;
}

// ---- KoLSet ----

KoLSet::KoLSet(uint16_t elemSize, KoAccessMethod method, KoBase* base, int initialCapacity)
    : KoSet(method, base), list_(elemSize, initialCapacity > 0 ? static_cast<uint32_t>(initialCapacity) : 0) {}

KoLSet::~KoLSet() = default;

int KoLSet::baseInsert(void* element) {
  KoCritSectGuard guard(koApiLock);
  assert(position_ >= 0 && static_cast<uint32_t>(position_) <= list_.Count());
  return insertResult(list_.Insert(static_cast<uint32_t>(position_), element));
}

int KoLSet::Delete() {
  KoCritSectGuard guard(koApiLock);
  if (position_ < 0 || static_cast<uint32_t>(position_) >= list_.Count()) return kEnd;
  return accessResult(list_.Delete(static_cast<uint32_t>(position_)));
}

int KoLSet::Seek(int32_t pos, KoSeekMode mode) {
  KoCritSectGuard guard(koApiLock);
  // The work is in SeekHeld, which callers already inside the lock can use directly.
  return SeekHeld(pos, mode);
}

int KoLSet::baseAppend(void* element) {
  KoCritSectGuard guard(koApiLock);
  // Positions are signed 32-bit: a list as long as that takes no more.
  if (list_.Count() >= static_cast<uint32_t>(INT32_MAX)) return kFull;
  return insertResult(list_.Insert(list_.Count(), element));
}

int KoLSet::baseGet(void* element) {
  KoCritSectGuard guard(koApiLock);
  // Only the negative case is caught here, since the cast would make -1 a huge index; a position
  // past the end is left to the list to refuse.
  if (position_ < 0) return kEnd;
  return accessResult(list_.Get(static_cast<uint32_t>(position_), element));
}

int KoLSet::basePut(void* element) {
  KoCritSectGuard guard(koApiLock);
  if (position_ < 0) return kEnd;
  return accessResult(list_.Update(static_cast<uint32_t>(position_), element));
}

int KoLSet::Clear() {
  KoCritSectGuard guard(koApiLock);
  list_.Clear();
  position_ = 0;
  return 0;
}

// Makes room without changing the number of elements; a refusal does not stop later appends from
// growing the list themselves.
int KoLSet::Reserve(uint32_t count) {
  KoCritSectGuard guard(koApiLock);
  return list_.Reserve(count) == 0 ? 0 : kFull;
}

int KoLSet::AppendImagesHeld(const void* images, uint32_t n) {
  assert(koApiLock.HeldByThisThread());
  // Positions are signed 32-bit: a list as long as that takes no more.
  const uint32_t room = static_cast<uint32_t>(INT32_MAX) - std::min(list_.Count(), static_cast<uint32_t>(INT32_MAX));
  // A run too long for the position range is cut, not refused. With room for 2 and n of 5, two
  // images go in and kFull is returned, so kFull does not mean that nothing was added.
  const int rc = insertResult(list_.AppendRun(std::min(n, room), images));
  return rc != 0 ? rc : n > room ? kFull : 0;
}

int KoLSet::SeekHeld(int32_t pos, KoSeekMode mode) {
  assert(koApiLock.HeldByThisThread());
  return MovePosition(position_, GetNum(), pos, mode);
}

uint32_t KoLSet::GetNum() { return list_.Count(); }

void* KoLSet::ImageAt(uint32_t i) { return list_.ElementAt(i); }

// ---- KoHSet ----

KoHSet::KoHSet(uint16_t elemSize, KoAccessMethod method, KoBase* base, int expectedCount, int* error)
    : KoSet(method, base) {
  int rc = 0;
  try {
    // The folder lets the pages lie by the database; scratch_ holds exactly one element, the unit
    // in which images are handed out.
    list_ = std::make_unique<HList>(elemSize, expectedCount, 1, &rc, pageFolder(base));
    scratch_.assign(elemSize, 0);
  } catch (const std::bad_alloc&) {
    list_.reset();
    rc = kHlNotOpen;
  }
  // A list that failed to open is dropped, so the other methods need to test only for null:
  // inserts then answer kFull, other accesses kEnd.
  if (list_ != nullptr && !list_->IsOpen()) list_.reset();
  if (error != nullptr) *error = rc;
}

KoHSet::~KoHSet() = default;

// AppendNew hands out scratch_ for the caller to fill, and this copies the filled bytes into the
// list at index scratchOwner_, where -1 means nothing is pending. It has to run before the buffer
// is reused or the indexes shift: with owner 4, an insert at 0 would move that element to 5 and
// the bytes would land on its neighbour.
void KoHSet::WriteBackScratch() {
  if (scratchOwner_ < 0) return;
  const uint32_t owner = static_cast<uint32_t>(scratchOwner_);
  scratchOwner_ = -1;
  if (list_ != nullptr && owner < list_->Count()) list_->Put(owner, scratch_.data(), 0);
}

int KoHSet::baseInsert(void* element) {
  KoCritSectGuard guard(koApiLock);
  WriteBackScratch();
  if (list_ == nullptr) return kFull;
  assert(position_ >= 0 && static_cast<uint32_t>(position_) <= list_->Count());
  return insertResult(list_->Insert(static_cast<uint32_t>(position_), element, 0));
}

int KoHSet::Delete() {
  KoCritSectGuard guard(koApiLock);
  WriteBackScratch();
  if (list_ == nullptr || position_ < 0 || static_cast<uint32_t>(position_) >= list_->Count()) return kEnd;
  return accessResult(list_->Delete(static_cast<uint32_t>(position_)));
}

int KoHSet::Seek(int32_t pos, KoSeekMode mode) {
  KoCritSectGuard guard(koApiLock);
  return MovePosition(position_, GetNum(), pos, mode);
}

int KoHSet::baseAppend(void* element) {
  KoCritSectGuard guard(koApiLock);
  WriteBackScratch();
  if (list_ == nullptr || list_->Count() >= static_cast<uint32_t>(INT32_MAX)) return kFull;
  return insertResult(list_->Append(element, 0));
}

int KoHSet::baseGet(void* element) {
  KoCritSectGuard guard(koApiLock);
  // Writing back first lets the read see what the caller put into an element from AppendNew.
  WriteBackScratch();
  if (list_ == nullptr || position_ < 0) return kEnd;
  return accessResult(list_->Get(static_cast<uint32_t>(position_), element));
}

int KoHSet::basePut(void* element) {
  KoCritSectGuard guard(koApiLock);
  // The pending bytes go in before the new ones; later they would overwrite this put if both name
  // the same element.
  WriteBackScratch();
  if (list_ == nullptr || position_ < 0) return kEnd;
  return accessResult(list_->Put(static_cast<uint32_t>(position_), element, 0));
}

int KoHSet::Clear() {
  KoCritSectGuard guard(koApiLock);
  // Pending bytes are discarded, since their element goes with the rest.
  scratchOwner_ = -1;
  if (list_ != nullptr) list_->Clear();
  position_ = 0;
  return 0;
}

uint32_t KoHSet::GetNum() { return Count(); }
uint32_t KoHSet::Count() const { return list_ != nullptr ? list_->Count() : 0; }

uint16_t KoHSet::GetElemSize() {
  if (list_ == nullptr || position_ < 0) return 0;
  return list_->GetElemSize(static_cast<uint32_t>(position_));
}

// Copies the element into the one shared buffer, so ImageAt(0) and ImageAt(1) return the same
// address and the second call replaces the first's contents. No owner is set, so changes made to
// this copy are not stored.
void* KoHSet::ImageAt(uint32_t i) {
  WriteBackScratch();
  if (list_ == nullptr || list_->Get(i, scratch_.data()) < 0) return nullptr;
  return scratch_.data();
}

void* KoHSet::AppendNew() {
  KoCritSectGuard guard(koApiLock);
  if (GetAccMethod() == KoAM_POINTER) return nullptr;
  WriteBackScratch();
  std::fill(scratch_.begin(), scratch_.end(), 0);
  if (list_ == nullptr || scratch_.empty() || list_->Append(scratch_.data(), 0) < 0) return nullptr;
  // Set only after the append succeeded; from here on, what the caller writes into the buffer
  // reaches the list at the next call that writes back.
  scratchOwner_ = list_->Count() - 1;
  return scratch_.data();
}

const char* KoHSet::FileName() const { return list_ != nullptr ? list_->FileName() : ""; }
