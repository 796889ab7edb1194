#pragma once
// KoRefList: the references an object's stored record holds, in record order, each with the
// flags of the member it came from, as collected for depth operations (locks, watches,
// deletes, stores and check-outs that reach along references).
//
// Element (24 bytes in memory): a KoRef (20 bytes) followed by a 32-bit flag word.
#include <cstdint>
#include <map>
#include <tuple>

#include "kocore/llist.h"
#include "kotypes/koref.h"

constexpr uint32_t KoREF_DEPENDENT = 0x0008;
constexpr uint32_t KoREF_LAZY = 0x0200;

class KoRefList {
 public:
  KoRefList();
  virtual ~KoRefList();
  int Append(const KoRef& ref, long flags);
  // 0 and the entry, non-zero past the end.
  int Get(uint32_t index, KoRef& ref, long& flags) const;
  KoRefList& operator=(const KoRefList* other);
  uint32_t Count() const { return list_.Count(); }

  // The depth rule: whether a reference with these flags is followed at depth mode d.
  static bool Follows(int depth, uint32_t flags) {
    return depth != 0 && ((flags & KoREF_DEPENDENT) != 0 || (depth != 1 && ((flags & KoREF_LAZY) == 0 || depth != 2)));
  }

 private:
  LList list_;
};

// KoRefPairList: the pairs (source, copy) of objects already transferred by a move, check-out or
// check-in, so that an object reached twice is copied once.
//
// Element (40 bytes in memory): the source KoRef, then the copy's KoRef.
struct KoRefPair {
  KoRef source;
  KoRef copy;
};

class KoRefPairList {
 public:
  KoRefPairList();
  int Append(const KoRefPair& pair);
  // 0 and the pair, non-zero at the end.
  int Get(uint32_t index, KoRefPair* pair) const;
  // 0 and the index of the first pair whose source equals ref (object id and database number).
  int Find(const KoRef& source, long* index) const;
  uint32_t Count() const { return list_.Count(); }
  // Drops the pairs from position n on (a transfer that failed after appending them).
  void Truncate(uint32_t n);

 private:
  // The sources by (H, L, database), so that a graph of many objects looks each one up at once.
  using Key = std::tuple<uint16_t, uint32_t, uint16_t>;
  static Key keyOf(const KoRef& ref) { return Key(ref.objId.H, ref.objId.L, ref.database); }

  LList list_;
  std::map<Key, uint32_t> first_;
};
