#pragma once
// KoAllSet: the extent of one persistent class in one database, a read-only ordered view of
// every stored object of the class and of the classes derived from it, walked through a cursor
// on one of the class bucket's indexes (the object-id index unless sorted by another). It has
// no element store: positions, counts and elements come from the bucket.
//
// Positions are absolute ordinals of the sort index (0 .. GetNum()-1); KoSM_END counts back
// from the last element. With a read-ahead count n, a read that moves forward fetches the
// element and the n after it into a window, and later reads inside the window are served from
// the loaded objects; notes of deletes and new objects of the class drop the window.
//
// An extent opened on a registered base reads as unbound (-2012) once that base has closed, as
// every handle of a closed base does; bind it again with Assign.
//
// The class compiler derives one typed extent per persistent class from KoTypedAllSet (an
// application writes CAllSet for its class C, see KO_ALLSET below).
//
// Every public operation holds koApiLock.
#include <cstdint>
#include <memory>
#include <typeinfo>

#include "kocore/kobasehandle.h"
#include "kocore/kocore_export.h"
#include "kocore/koobjectset.h"
#include "kotypes/koref.h"
#include "kotypes/kostring.h"

class KoBucket;
class KoCru;
struct KoSrchSpec;

// Answers of extents beyond the set answers.
constexpr int KoALLSET_USER_BREAK = -2000;   // the exception manager or action service said stop
constexpr int KoALLSET_BASE_CLOSED = -2008;  // the base is not open
constexpr int KoALLSET_KEY_TOO_LONG = -2016; // an index key longer than 256 bytes
constexpr int KoALLSET_NO_INDEX = -2020;     // "there is no index on this member"
constexpr int KoALLSET_NO_SORT_CURSOR = -2039;  // no cursor for the new sort index
constexpr int KoALLSET_NO_CURSOR = -2099;    // no cursor could be made at open

class KOCORE_API KoAllSet : public KoObjectSet {
 public:
  static constexpr int16_t kObjIdIndex = -2;   // the sort index of the object-id index
  static constexpr uint32_t kMaxKeyLength = 256;
  // Larger read-ahead counts are cut to this.
  static constexpr uint16_t kMaxReadAhead = 0x7FFE;

  explicit KoAllSet(KoBase* base = nullptr);
  ~KoAllSet() override;

 protected:
  // Drops the read-ahead window unless the note is of a stored object; 0.
  int _Notify(KoObjectNote* note) override;

 public:
  int baseGet(KoObject** out, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) override;
  int odGet(KoOnDemand& ref, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) override;
  // Positions on the object with the reference's object id (through the object-id index).
  int baseFind(KoRef& ref) override;
  // The null class id; the typed extents answer their class.
  KoClassId GetClassId() const override;
  KoClassId GetDescId() const override;
  // A new extent of the class of that name in the base, null when there is no such persistent
  // class.
  static KoAllSet* Make(KoBase* base, const KoString& className);
  int Assign(KoBase* base) override;
  // Moves the current element without loading it.
  int Seek(int32_t pos, KoSeekMode mode) override;
  // The entries of the sort index (the class and its derived classes for the object-id index);
  // 0 when the extent cannot be opened, -1 while a filter is set.
  int32_t GetNum() override;
  int SetReadAhead(uint16_t count) override;
  int Unget(KoOnDemand& ref, KoLockSpec* lock, KoWatchSpec* watch) override;
  int Unget(KoObject* object, KoLockSpec* lock, KoWatchSpec* watch) override;
  // An extent is changed by storing and deleting objects: each of these answers -2998.
  int Insert(KoOnDemand& ref) override;
  int Insert(KoObject* object, int unused) override;
  int Append(KoOnDemand& ref) override;
  int Append(KoObject* object, int unused) override;
  int Put(KoOnDemand& ref) override;
  int Put(KoObject* object, int unused) override;
  int Delete() override;
  int Clear() override;
  // Class-level locks and watches through the bucket; the extent never touches single objects.
  int Lock(KoLockSpec* lock) override;
  int Unlock(KoLockSpec* lock) override;
  int Watch(KoWatchSpec* watch) override;
  int UnsetWatch(KoWatchSpec* watch) override;
  // Needs the query engine: -2999 until it exists.
  int Query(KoQuery* query, KoObjectSet* result, KoLockSpec* lock, KoWatchSpec* watch) override;
  // An extent has no position numbers: -2999.
  int32_t GetCurrentPos() override;
  // Makes the extent the result of the query, evaluated lazily: moves count matching objects
  // only (GetNum answers -1). flag non-zero: use an index only when it is the sort index. A
  // null query removes the filter. Either way the extent stands on no element afterwards.
  virtual int SetFilter(KoQuery* query, uint16_t flag);
  virtual int UnsetFilter();
  // Positions the cursor by a key of the sort index: count values of the type in memory form.
  // 0 on an exact hit (the element becomes current), -2026 when the key is not there (the
  // cursor then stands next to where it would be), -2016 for a key over 256 bytes.
  virtual int FindKey(char typeId, void* value, uint32_t count);

  // 1 when a base is bound.
  uint16_t IsAssigned() const { return GetBase() != nullptr ? 1 : 0; }
  // Sorts on the object-id index.
  int SortBy(KoSortOp order);
  // Sorts on the runtime index of the class whose member has this name; -2020 when none.
  int SortBy(KoString& member, KoSortOp order);
  // Sorts on the runtime index of the class with this index name; -2020 when none.
  int SortByIndex(KoString& index, KoSortOp order);
  // The reference of the element the extent stands on (null reference when none).
  const KoRef& GetCurrentRef() const { return current_; }
  int16_t GetSortIndex() const { return sortIndex_; }
  KoSortOp GetSortOrder() const { return order_; }

 protected:
  // Makes bucket and cursor: 0, -2012 no base, -2008 base not open, -2099 no cursor, or the
  // object manager's error.
  int OpenExtent();
  // Searches the sort index through the bucket's search and, with load set, loads what it
  // found into *out; -2005 when nothing loadable was found.
  int baseSearch(KoObject** out, KoSrchSpec* spec, unsigned char load, short flag, KoLockSpec* lock,
                 KoWatchSpec* watch);

 private:
  class Window;

  // Moves to the element (from the window or through the cursor). fetching: a Get without a
  // watch; an element read through the cursor is then loaded (with the lock) into *loaded.
  int readStep(int32_t pos, KoSeekMode mode, bool fetching, KoLockSpec* lock, KoObject** loaded, bool* lockTaken);
  int fetchRemote(int32_t pos, KoSeekMode mode, int16_t n, int32_t windowStart, KoLockSpec* lock);
  int fetchLocal(int32_t pos, KoSeekMode mode, int16_t n, int32_t windowStart, KoLockSpec* lock, KoObject** loaded);
  int resort(int16_t index, KoSortOp order);
  void openIndexTree(KoBucket* bucket, int16_t index);
  int sortByName(const KoString& name, KoSortOp order, bool byIndexName);
  // Gives the window's objects back; dropWindow also remembers where the cursor stands.
  void releaseWindow();
  void dropWindow();
  // The class's index changed since the fill (or a note told of a change): the window keeps the
  // elements after the current one that the extent still holds in a row, and the cursor stands
  // on the last of them, so that later moves count over the extent as it is now.
  void settleWindow();
  // The bucket and cursor are forgotten when the base they belong to has closed.
  void forgetClosedBase();
  // The watch of deletes and new objects of the class that keeps the window current.
  KoWatchSpec classWatchSpec();
  int classWatch(bool on);
  bool hasCurrent() const;

  KoBaseHandle openedBase_;       // the base at the open, when the root registers it
  bool openedRegistered_ = false;
  uint32_t openedCount_ = 0;      // the base's open count at the open
  KoBucket* bucket_ = nullptr;    // the object manager's
  KoCru* cursor_ = nullptr;       // owned through the bucket
  KoRef current_;
  int16_t sortIndex_ = kObjIdIndex;
  KoSortOp order_ = KoSO_ASCENDING;
  uint16_t filtered_ = 0;         // the cursor carries a filter
  bool classWatched_ = false;     // the window's class watch is registered
  int32_t cursorLead_ = 0;        // how far the cursor stands ahead of the current element
  std::unique_ptr<Window> window_;
};

// The typed extent of a persistent class T (T::classId is its class id): Get yields T*.
template <class T>
class KoTypedAllSet : public KoAllSet {
 public:
  explicit KoTypedAllSet(KoBase* base = nullptr) : KoAllSet(base) {}
  KoClassId GetClassId() const override { return T::classId; }
  KoClassId GetDescId() const override { return T::classId; }

  using KoObjectSet::Get;
  // The element as a T; an object that is no T is given back and answers -2037.
  int Get(T*& out, int32_t pos, KoSeekMode mode, KoLockSpec* lock = nullptr, KoWatchSpec* watch = nullptr) {
    out = nullptr;
    KoObject* object = nullptr;
    int rc = baseGet(&object, pos, mode, lock, watch);
    if (rc < 0 || object == nullptr) return rc;
    out = asElement(object);
    if (out == nullptr) {
      Unget(object, lock, watch);
      return KoSET_WRONG_CLASS;
    }
    return rc;
  }

 private:
  // Mostly the element is exactly a T: told at less cost than a cast through the hierarchy.
  template <class Object>
  static T* asElement(Object* object) {
    if constexpr (requires { static_cast<T*>(object); }) {
      if (typeid(*object) == typeid(T)) return static_cast<T*>(object);
    }
    return dynamic_cast<T*>(object);
  }
};

// Declares ClassAllSet, the extent of Class.
#define KO_ALLSET(Class) using Class##AllSet = KoTypedAllSet<Class>
