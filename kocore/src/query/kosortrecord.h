#pragma once
// Sort records: one per selected object when a query's results must be ordered by its sort
// members, or handed over once each when several index ranges may yield the same object. The
// query runners collect them in a KoSortList and empty it into their result list.
#include <cstdint>
#include <vector>

#include "kocore/koqtree.h"
#include "kotypes/koclassid.h"
#include "kotypes/koref.h"

class KoBase;
class KoMetaClass;
class KoTypeMgr;

struct KoSortRecord {
  KoTypeMgr* typeMgr = nullptr;  // the base's; every compare goes through the type table
  // The sort-key slots of the object, one per sort member, taken over from the matching.
  std::vector<KoSortKey> keys;
  KoRef ref;
  int32_t count = 0;  // the number of sort keys
};

// Without sort keys the references decide; otherwise the keys in slot order, an empty key
// first, each one's descending order inverting its result. Negative, 0 or positive.
int KoSortCompare(const KoSortRecord& a, const KoSortRecord& b);

// The sorted list of a query. Records are ordered by KoSortCompare; records that compare equal
// keep the order they came in.
//
// A record whose only sort key is short is kept in the list's entry itself, without a record of
// its own; when every first key is a single fixed-width integer (or empty) in one order, the sort
// runs on a normalised 64-bit image of it (ordered as plain numbers, the arrival breaking ties),
// and the full keys are compared only where those images tie.
class KoSortList {
 public:
  // unique: records carry no sort keys and an object already in the list is dropped.
  explicit KoSortList(bool unique) : unique_(unique) {}
  void Reserve(size_t n) { entries_.reserve(n); }
  void Insert(KoSortRecord&& record);
  // The record of an object from the sort-key slots the match filled (count of them): the keys
  // are copied, the slots stay the caller's.
  void Add(const KoSortKey* keys, int32_t count, const KoRef& ref);
  // Orders the records (under compare mode 0, so that no text acts as a pattern) and, in a unique
  // list, drops repeated objects; with dropLater also each later record of an object already
  // seen, so that an object found on several ranges stands once, at its first place.
  void Finish(bool dropLater);
  size_t Count() const { return entries_.size(); }
  const KoRef& RefAt(size_t i) const { return entries_[i].ref; }

 private:
  // An object of the list: its reference, and its only key inline when that is short enough,
  // else the index of its full record.
  static constexpr size_t kInlineKey = 16;
  struct Entry {
    KoRef ref;
    int32_t record = -1;  // index in records_; -1: the keys (none or one) lie inline
    int32_t count = 0;    // the number of sort keys
    uint32_t keys = 0;    // the number of keys held
    uint32_t sortOp = 0;
    KoTypeId typeCode = 0;
    uint16_t valueCount = 1;
    uint8_t length = 0;   // of the inline key
    uint8_t bytes[kInlineKey] = {};
  };
  // A key as the comparison reads it, from an entry or its record.
  struct KeyView {
    KoTypeId typeCode;
    uint16_t valueCount;
    uint32_t sortOp;
    const uint8_t* bytes;
    size_t length;
  };

  void add(const KoRef& ref, int32_t count, const KoSortKey* keys, size_t keyCount, KoSortRecord* record);
  KeyView firstKey(const Entry& e) const;
  // KoSortCompare on two entries; from: the first key compared.
  int compare(const Entry& a, const Entry& b, size_t from) const;
  // The order by the normalised first keys, or false when some first key has no such image.
  bool sortByImages();
  void sortByKeys();

  bool unique_;
  std::vector<Entry> entries_;
  std::vector<KoSortRecord> records_;
};

// The class description of id from the base's dictionary, unless cachedId is given, desc is set
// and cachedId equals id (then desc stays). cachedId receives id. -2003 when the dictionary
// holds no such class.
int GetCachedMetaClass(KoBase* base, KoClassId& id, KoMetaClass*& desc, KoClassId* cachedId);
