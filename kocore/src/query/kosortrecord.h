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
class KoSortList {
 public:
  // unique: records carry no sort keys and an object already in the list is dropped.
  explicit KoSortList(bool unique) : unique_(unique) {}
  void Reserve(size_t n) { records_.reserve(n); }
  void Insert(KoSortRecord&& record) { records_.push_back(std::move(record)); }
  // Orders the records (under compare mode 0, so that no text acts as a pattern) and, in a unique
  // list, drops repeated objects; with dropLater also each later record of an object already
  // seen, so that an object found on several ranges stands once, at its first place.
  void Finish(bool dropLater);
  size_t Count() const { return records_.size(); }
  const KoSortRecord& At(size_t i) const { return records_[i]; }

 private:
  bool unique_;
  std::vector<KoSortRecord> records_;
};

// The class description of id from the base's dictionary, unless cachedId is given, desc is set
// and cachedId equals id (then desc stays). cachedId receives id. -2003 when the dictionary
// holds no such class.
int GetCachedMetaClass(KoBase* base, KoClassId& id, KoMetaClass*& desc, KoClassId* cachedId);
