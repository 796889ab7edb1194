#pragma once
// KoSet: the element store behind every set: an ordered list of fixed-size element images with
// one current position. It knows nothing of objects: object sets put object pointers or
// lazy-reference images into it, string sets put KoString pointers into it. Three stores:
//   KoCSet  compact, in memory, at most 0x7FFF elements (16-bit indexes)
//   KoLSet  large, in memory (32-bit indexes)
//   KoHSet  huge, on the disk-paged list (pages of a temporary block file in the base's folder,
//           else in TMPDIR, else in /tmp; never in the current folder)
//
// Element images pass as untyped pointers of exactly the element size; the store copies them in
// and out byte by byte, so an image must be trivially copyable.
//
// Invariants: the element count is the list's count; the current position may lie anywhere
// (beyond the last element after a delete at the end, or on an empty set) and every access
// tests it against the list. Results: 0; -2016 the list refused an insert or append (full or
// no memory; the set is unchanged); -2005 no element at the requested place (the position is
// unchanged).
//
// The record layer sees a set inside an object image through a second face (Count, GetAt,
// Append, AppendNew, DeleteLast, DeleteFirst, Clear): GetAt gives the address of the value for
// value sets and the element pointer itself for pointer sets; Append of a pointer set takes the
// pointer, of a value set copies the value at the address. Sets that are only record images
// (the dictionary's, test sets) implement that face alone; the stores implement both.
//
// Every element operation holds koApiLock; the plain accessors read without it.
#include <cstdint>
#include <memory>
#include <vector>

#include "kocore/clist.h"
#include "kocore/kocore_export.h"
#include "kocore/kosetimage.h"
#include "kocore/kosetkinds.h"
#include "kocore/llist.h"
#include "kotypes/koclassid.h"

class HList;
class KoBase;
class KoMetaType;
class KoString;

constexpr int KoERR_SET_FULL = -2016;        // "set is full"
constexpr int KoERR_SET_SEEK_END = -2005;    // "seek at beginning or end of set"
constexpr int KoERR_SET_NO_STORE = -2998;    // "internal error (illegal function call)"

class KOCORE_API KoSet : public KoSetImage {
 public:
  KoSet() = default;
  KoSet(KoAccessMethod method, KoBase* base) : base_(base), accessMethod_(method) {}
  ~KoSet() override;
  KoSet(const KoSet&) = delete;
  KoSet& operator=(const KoSet&) = delete;

  // ---- the element store (a set that is only a record image answers -2998) ----
  // Inserts a copy before the current element; the position stays, so the new one is current.
  virtual int baseInsert(void* element);
  // Removes the current element; the one that followed becomes current.
  virtual int Delete();
  virtual int Seek(int32_t pos, KoSeekMode mode);
  virtual int baseAppend(void* element);
  // Copies the current element's image out.
  virtual int baseGet(void* element);
  virtual int baseUnget(void*) { return 0; }
  // Overwrites the current element's image.
  virtual int basePut(void* element);
  virtual int Clear() = 0;
  virtual uint32_t GetNum() { return Count(); }
  virtual uint16_t GetElemSize() { return 0; }
  virtual int32_t GetCurrentPos() { return 0; }
  // The null class id; string sets answer their own.
  virtual KoClassId GetClassId() const { return KoClassId(); }
  virtual void Assign(KoBase* base) { base_ = base; }
  virtual KoAccessMethod GetAccMethod() const { return accessMethod_; }
  virtual KoSetType GetSetType() const { return KoST_NONE; }
  virtual KoBase* GetBase() const { return base_; }
  // The set description of GetClassId in the bound base's dictionary; null when none.
  virtual KoMetaType* GetMetaType();
  // A new set of the value or embedded type of that name in the store of the set type, null when
  // there is no such set type.
  static KoSet* Make(KoBase* base, const KoString& name, KoSetType setType);

  // ---- the record layer's face ----
  // 1 elements are values kept in the set, 2 elements are pointers.
  virtual int AccessMethod() const { return accessMethod_ == KoAM_POINTER ? 2 : 1; }
  virtual uint32_t Count() const { return 0; }
  // Moves to element i: 0 and the value's address (value sets) or the pointer (pointer
  // sets), valid until the set next changes; -2005 past the end.
  virtual int GetAt(uint32_t i, void*& element);
  virtual int Append(void* element);
  // Adds a default element at the end and answers its address (null when the set cannot make
  // one), so that a load fills it in place.
  virtual void* AppendNew();
  // Removes the last element (a load that failed on it); -2005 when there is none.
  virtual int DeleteLast();
  // Removes the first element; -2005 when there is none.
  virtual int DeleteFirst();
  // Element i's image for reading, without moving the position: valid until the set next
  // changes; null past the end or for a set of pointers.
  const void* ImageOf(uint32_t i);
  // ImageOf for a caller that holds the API lock already (no further turn of it).
  const void* ImageHeld(uint32_t i);

 protected:
  // The address of element i's image inside the store, or null (a store without stable
  // addresses copies it into a scratch image).
  virtual void* ImageAt(uint32_t) { return nullptr; }
  // The shared seek: 0 and the new position, or -2005 and the position unchanged.
  static int MovePosition(int32_t& position, uint32_t count, int32_t pos, KoSeekMode mode);

  int32_t position_ = 0;

 private:
  KoBase* base_ = nullptr;
  KoAccessMethod accessMethod_ = KoAM_REFERENCE;
};

class KOCORE_API KoCSet : public KoSet {
 public:
  KoCSet(uint16_t elemSize, KoAccessMethod method, KoBase* base, int initialCapacity);
  ~KoCSet() override;
  int baseInsert(void* element) override;
  int Delete() override;
  int Seek(int32_t pos, KoSeekMode mode) override;
  int baseAppend(void* element) override;
  int baseGet(void* element) override;
  int basePut(void* element) override;
  int Clear() override;
  uint32_t GetNum() override;
  uint16_t GetElemSize() override { return list_.ElementSize(); }
  int32_t GetCurrentPos() override { return position_; }
  KoSetType GetSetType() const override { return KoST_CSET; }
  uint32_t Count() const override { return static_cast<uint32_t>(list_.Count()); }

 protected:
  void* ImageAt(uint32_t i) override;

 private:
  CList list_;
};

class KOCORE_API KoLSet : public KoSet {
 public:
  KoLSet(uint16_t elemSize, KoAccessMethod method, KoBase* base, int initialCapacity);
  ~KoLSet() override;
  int baseInsert(void* element) override;
  int Delete() override;
  int Seek(int32_t pos, KoSeekMode mode) override;
  int baseAppend(void* element) override;
  int baseGet(void* element) override;
  int basePut(void* element) override;
  int Clear() override;
  uint32_t GetNum() override;
  uint16_t GetElemSize() override { return list_.ElementSize(); }
  int32_t GetCurrentPos() override { return position_; }
  KoSetType GetSetType() const override { return KoST_LSET; }
  uint32_t Count() const override { return list_.Count(); }
  // Room for count elements, so that appends up to there take no growth each: 0, or -2016.
  int Reserve(uint32_t count);
  // For a caller that holds the API lock: appends n images (each GetElemSize bytes) as n
  // baseAppend calls would: 0, or the first refusal with the images before it appended.
  int AppendImagesHeld(const void* images, uint32_t n);
  // Seek for a caller that holds the API lock already.
  int SeekHeld(int32_t pos, KoSeekMode mode);

 protected:
  void* ImageAt(uint32_t i) override;

 private:
  LList list_;
};

class KOCORE_API KoHSet : public KoSet {
 public:
  // The list's construction status goes to *error when error is not null; a set whose list
  // could not be made refuses every change (-2016) and reads as empty.
  KoHSet(uint16_t elemSize, KoAccessMethod method, KoBase* base, int expectedCount, int* error);
  ~KoHSet() override;
  int baseInsert(void* element) override;
  int Delete() override;
  int Seek(int32_t pos, KoSeekMode mode) override;
  int baseAppend(void* element) override;
  int baseGet(void* element) override;
  int basePut(void* element) override;
  int Clear() override;
  uint32_t GetNum() override;
  // The size of the element at the current position (the fixed size); 0 off the elements.
  uint16_t GetElemSize() override;
  int32_t GetCurrentPos() override { return position_; }
  KoSetType GetSetType() const override { return KoST_HSET; }
  uint32_t Count() const override;
  void* AppendNew() override;
  // The temporary file holding the pages (empty when none was made).
  const char* FileName() const;

 protected:
  void* ImageAt(uint32_t i) override;

 private:
  // An image handed out by AppendNew is filled in place by the caller: it goes back into the
  // list before the next operation.
  void WriteBackScratch();

  std::unique_ptr<HList> list_;
  std::vector<uint8_t> scratch_;
  int64_t scratchOwner_ = -1;  // the element the scratch image must be written back to
};
