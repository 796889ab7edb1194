#include "query/kosortrecord.h"

#include <algorithm>
#include <unordered_set>

#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "kotypes/komagic.h"
#include "kotypes/kotypemgr.h"

namespace {

constexpr KoTypeId kRefType = 17;
constexpr int kNoClass = -2003;

// The identity KoRef equality uses: object id and database number.
struct RefHash {
  size_t operator()(const KoRef& r) const {
    return std::hash<uint64_t>()((uint64_t(r.objId.H) << 48) ^ (uint64_t(r.database) << 32) ^ r.objId.L);
  }
};
struct RefEqual {
  bool operator()(const KoRef& a, const KoRef& b) const { return (a == b) != 0; }
};

// Sorting compares texts as values: a '*' in a sort key is a character, not a pattern.
class CompareModeOff {
 public:
  CompareModeOff() : saved_(GetKoMagic()) { SetKoMagic(0); }
  ~CompareModeOff() { SetKoMagic(saved_); }
  CompareModeOff(const CompareModeOff&) = delete;
  CompareModeOff& operator=(const CompareModeOff&) = delete;

 private:
  uint16_t saved_;
};

}  // namespace

namespace {

// One sort key of each record against the other's, the bytes given apart from the key (an empty
// key first, descending order inverting the result), by the type's compare function. The order
// is the one of a key that holds bytes: a slot the match never reached (its object failed before
// the sort member) is empty with the default order, and taking that would make the comparison
// disagree with itself when the records are swapped.
int compareKeyBy(KoCmpFuncPtr compare, uint16_t count, uint32_t sortOpA, uint32_t sortOpB, const uint8_t* bytesA,
                 size_t lengthA, const uint8_t* bytesB, size_t lengthB) {
  const uint32_t sortOp = lengthA == 0 ? sortOpB : sortOpA;
  int result = 0;
  if (lengthA != 0 && lengthB != 0) {
    int status = 0;
    result = compare != nullptr ? compare(KoDF_LITTLE_KEY, static_cast<uint32_t>(lengthA), bytesA,
                                          static_cast<uint32_t>(lengthB), bytesB, count, status)
                                : 0;
  } else if ((lengthA == 0) != (lengthB == 0)) {
    result = lengthA == 0 ? -1 : 1;
  }
  return sortOp == KoSO_DESCENDING ? -result : result;
}
int compareKey(const KoSortKey& a, const KoSortKey& b) {
  return compareKeyBy(KoTypeMgr::CmpFuncPtrGet(a.typeCode), a.count, a.sortOp, b.sortOp, a.key.data(), a.key.size(),
                      b.key.data(), b.key.size());
}

size_t keysCompared(size_t keysA, size_t keysB, int32_t countA) {
  return std::min<size_t>({keysA, keysB, size_t(std::max(0, countA))});
}
size_t keysCompared(const KoSortRecord& a, const KoSortRecord& b) {
  return keysCompared(a.keys.size(), b.keys.size(), a.count);
}

// The keys from the first on, as KoSortCompare takes them.
int compareFrom(size_t first, const KoSortRecord& a, const KoSortRecord& b) {
  const size_t n = keysCompared(a, b);
  for (size_t i = first; i < n; ++i) {
    if (int result = compareKey(a.keys[i], b.keys[i]); result != 0) return result;
  }
  return 0;
}

// A record as the sort moves it: its place in the list and a copy of its first key when that is
// short, so that most compares read no key (the keys lie scattered in memory).
constexpr size_t kCopiedKey = 16;
struct SortSlot {
  const KoSortRecord* record;
  KoCmpFuncPtr compare;  // the first key's type's, looked up once
  uint32_t keys;  // the record's key count
  int32_t count;  // its number of sort keys
  uint32_t sortOp;
  uint16_t valueCount;
  uint8_t length;  // of the first key
  bool copied;
  uint8_t bytes[kCopiedKey];
};

int compareSlots(const SortSlot& a, const SortSlot& b) {
  const KoSortRecord& ra = *a.record;
  const KoSortRecord& rb = *b.record;
  if (!a.copied || !b.copied) return KoSortCompare(ra, rb);
  if (keysCompared(a.keys, b.keys, a.count) == 0) return KoSortCompare(ra, rb);
  if (int result = compareKeyBy(a.compare, a.valueCount, a.sortOp, b.sortOp, a.bytes, a.length, b.bytes, b.length);
      result != 0)
    return result;
  return compareFrom(1, ra, rb);
}

}  // namespace

int KoSortCompare(const KoSortRecord& a, const KoSortRecord& b) {
  if (keysCompared(a, b) == 0) return KoTypeMgr::Cmp(kRefType, &a.ref, &b.ref, 1, KoDF_MEMORY);
  return compareFrom(0, a, b);
}

void KoSortList::Finish(bool dropLater) {
  CompareModeOff mode;
  std::vector<SortSlot> slots(records_.size());
  for (size_t i = 0; i < records_.size(); ++i) {
    const KoSortRecord& r = records_[i];
    SortSlot& slot = slots[i];
    slot.record = &r;
    slot.keys = static_cast<uint32_t>(r.keys.size());
    slot.count = r.count;
    slot.length = 0;
    slot.copied = !r.keys.empty() && r.keys[0].key.size() <= kCopiedKey;
    if (slot.copied) {
      slot.sortOp = r.keys[0].sortOp;
      slot.compare = KoTypeMgr::CmpFuncPtrGet(r.keys[0].typeCode);
      slot.valueCount = r.keys[0].count;
      slot.length = static_cast<uint8_t>(r.keys[0].key.size());
      std::copy(r.keys[0].key.begin(), r.keys[0].key.end(), slot.bytes);
    }
  }
  std::stable_sort(slots.begin(), slots.end(),
                   [](const SortSlot& a, const SortSlot& b) { return compareSlots(a, b) < 0; });
  std::vector<KoSortRecord> ordered;
  ordered.reserve(records_.size());
  for (const SortSlot& slot : slots) ordered.push_back(std::move(records_[size_t(slot.record - records_.data())]));
  records_.swap(ordered);
  if (unique_) {
    auto last = std::unique(records_.begin(), records_.end(),
                            [](const KoSortRecord& a, const KoSortRecord& b) { return (a.ref == b.ref) != 0; });
    records_.erase(last, records_.end());
  }
  if (!dropLater) return;
  std::unordered_set<KoRef, RefHash, RefEqual> seen;
  auto last = std::remove_if(records_.begin(), records_.end(),
                             [&](const KoSortRecord& r) { return !seen.insert(r.ref).second; });
  records_.erase(last, records_.end());
}

int GetCachedMetaClass(KoBase* base, KoClassId& id, KoMetaClass*& desc, KoClassId* cachedId) {
  if (cachedId != nullptr && desc != nullptr && *cachedId == id) return 0;
  KoMetaType* type = GetMetaType(KoDictionaryOf(base), id);
  desc = type != nullptr ? type->AsMetaClass() : nullptr;
  if (cachedId != nullptr) *cachedId = id;
  return desc != nullptr ? 0 : kNoClass;
}
