#include "query/kosortrecord.h"

#include <algorithm>
#include <unordered_set>

#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "kotypes/kocompare.h"
#include "kotypes/komagic.h"
#include "kotypes/kotypemgr.h"
#include "query/kointegerform.h"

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

// The image of a key of an integer form in its little-endian key form, ordered as the values:
// the value moved up by the form's lowest value, and one more so that an empty key lies below
// every value (image 0).
uint64_t imageOf(const KoIntegerForm& form, const uint8_t* bytes, size_t length) {
  if (length == 0) return 0;
  const int64_t lowest = form.isSigned ? -(int64_t(1) << (8 * form.width - 1)) : 0;
  return uint64_t(form.ValueAt(bytes) - lowest) + 1;
}

// Orders (image, arrival) pairs that come in arrival order by image, equal images in arrival
// order: a radix sort, stable, over the bytes in which the images differ (the images of one
// integer kind span a few bytes only), or a plain sort of the pairs for a short list.
constexpr size_t kRadixFrom = 64;
constexpr uint32_t kDigitBits = 8;
constexpr uint32_t kDigitValues = 1u << kDigitBits;
constexpr uint32_t kImageBits = 64;
void sortByImage(std::vector<std::pair<uint64_t, uint32_t>>& order) {
  if (order.size() < kRadixFrom) {
    std::sort(order.begin(), order.end());
    return;
  }
  uint64_t common = ~uint64_t(0);
  uint64_t any = 0;
  for (const auto& p : order) {
    common &= p.first;
    any |= p.first;
  }
  const uint64_t differing = common ^ any;
  std::vector<std::pair<uint64_t, uint32_t>> scratch(order.size());
  for (uint32_t shift = 0; shift < kImageBits; shift += kDigitBits) {
    if (((differing >> shift) & (kDigitValues - 1)) == 0) continue;
    size_t starts[kDigitValues + 1] = {};
    for (const auto& p : order) ++starts[((p.first >> shift) & (kDigitValues - 1)) + 1];
    for (uint32_t d = 0; d < kDigitValues; ++d) starts[d + 1] += starts[d];
    for (const auto& p : order) scratch[starts[(p.first >> shift) & (kDigitValues - 1)]++] = p;
    order.swap(scratch);
  }
}

}  // namespace

int KoSortCompare(const KoSortRecord& a, const KoSortRecord& b) {
  if (keysCompared(a, b) == 0) return KoTypeMgr::Cmp(kRefType, &a.ref, &b.ref, 1, KoDF_MEMORY);
  return compareFrom(0, a, b);
}

void KoSortList::add(const KoRef& ref, int32_t count, const KoSortKey* keys, size_t keyCount,
                     KoSortRecord* record) {
  Entry e;
  e.ref = ref;
  e.count = count;
  e.keys = static_cast<uint32_t>(keyCount);
  if (keyCount > 1 || (keyCount == 1 && keys[0].key.size() > kInlineKey)) {
    e.record = static_cast<int32_t>(records_.size());
    if (record != nullptr) {
      records_.push_back(std::move(*record));
    } else {
      KoSortRecord made;
      made.keys.assign(keys, keys + keyCount);
      made.ref = ref;
      made.count = count;
      records_.push_back(std::move(made));
    }
  } else if (keyCount == 1) {
    const KoSortKey& k = keys[0];
    e.sortOp = k.sortOp;
    e.typeCode = k.typeCode;
    e.valueCount = k.count;
    e.length = static_cast<uint8_t>(k.key.size());
    std::copy(k.key.begin(), k.key.end(), e.bytes);
  }
  entries_.push_back(e);
}

void KoSortList::Insert(KoSortRecord&& record) {
  add(record.ref, record.count, record.keys.data(), record.keys.size(), &record);
}

void KoSortList::Add(const KoSortKey* keys, int32_t count, const KoRef& ref) {
  add(ref, count, keys, keys != nullptr ? size_t(std::max(0, count)) : 0, nullptr);
}

KoSortList::KeyView KoSortList::firstKey(const Entry& e) const {
  if (e.record >= 0) {
    const KoSortKey& k = records_[size_t(e.record)].keys[0];
    return KeyView{k.typeCode, k.count, k.sortOp, k.key.data(), k.key.size()};
  }
  return KeyView{e.typeCode, e.valueCount, e.sortOp, e.bytes, e.length};
}

int KoSortList::compare(const Entry& a, const Entry& b, size_t from) const {
  const size_t n = keysCompared(a.keys, b.keys, a.count);
  if (n == 0) return KoTypeMgr::Cmp(kRefType, &a.ref, &b.ref, 1, KoDF_MEMORY);
  if (from == 0) {
    const KeyView x = firstKey(a);
    const KeyView y = firstKey(b);
    const int result = compareKeyBy(KoTypeMgr::CmpFuncPtrGet(x.typeCode), x.valueCount, x.sortOp, y.sortOp, x.bytes,
                                    x.length, y.bytes, y.length);
    if (result != 0) return result;
    from = 1;
  }
  // More than one key compared: both entries have full records.
  for (size_t i = from; i < n; ++i) {
    const KoSortRecord& ra = records_[size_t(a.record)];
    const KoSortRecord& rb = records_[size_t(b.record)];
    if (int result = compareKey(ra.keys[i], rb.keys[i]); result != 0) return result;
  }
  return 0;
}

bool KoSortList::sortByImages() {
  const KoIntegerForm* kind = nullptr;
  uint32_t sortOp = 0;
  bool laterKeys = false;
  for (const Entry& e : entries_) {
    if (e.keys == 0 || e.count <= 0) return false;
    laterKeys = laterKeys || (e.keys > 1 && e.count > 1);
    const KeyView k = firstKey(e);
    if (k.length == 0) continue;
    const KoIntegerForm* own = KoIntegerFormOf(KoTypeMgr::CmpFuncPtrGet(k.typeCode));
    if (own == nullptr || k.valueCount != 1 || k.length != own->width) return false;
    if (kind == nullptr) {
      kind = own;
      sortOp = k.sortOp;
    } else if (own != kind || k.sortOp != sortOp) {
      return false;
    }
  }
  // The image and the arrival of each entry; descending order turns the images over.
  std::vector<std::pair<uint64_t, uint32_t>> order(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const KeyView k = firstKey(entries_[i]);
    const uint64_t image = kind != nullptr ? imageOf(*kind, k.bytes, k.length) : 0;
    order[i] = {sortOp == KoSO_DESCENDING ? ~image : image, static_cast<uint32_t>(i)};
  }
  if (!laterKeys) {
    sortByImage(order);
  } else {
    // Later keys need not agree on their order (a member's type may differ between the records'
    // class versions): a stable sort stays inside the list and keeps the order such keys gave.
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return compare(entries_[a.second], entries_[b.second], 1) < 0;
    });
  }
  std::vector<Entry> sorted;
  sorted.reserve(entries_.size());
  for (const auto& [image, i] : order) sorted.push_back(entries_[i]);
  entries_.swap(sorted);
  return true;
}

void KoSortList::sortByKeys() {
  std::vector<uint32_t> order(entries_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return compare(entries_[a], entries_[b], 0) < 0; });
  std::vector<Entry> sorted;
  sorted.reserve(entries_.size());
  for (uint32_t i : order) sorted.push_back(entries_[i]);
  entries_.swap(sorted);
}

void KoSortList::Finish(bool dropLater) {
  CompareModeOff mode;
  if (!sortByImages()) sortByKeys();
  if (unique_) {
    auto last = std::unique(entries_.begin(), entries_.end(),
                            [](const Entry& a, const Entry& b) { return (a.ref == b.ref) != 0; });
    entries_.erase(last, entries_.end());
  }
  if (!dropLater) return;
  std::unordered_set<KoRef, RefHash, RefEqual> seen;
  auto last =
      std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return !seen.insert(e.ref).second; });
  entries_.erase(last, entries_.end());
}

int GetCachedMetaClass(KoBase* base, KoClassId& id, KoMetaClass*& desc, KoClassId* cachedId) {
  if (cachedId != nullptr && desc != nullptr && *cachedId == id) return 0;
  KoMetaType* type = GetMetaType(KoDictionaryOf(base), id);
  desc = type != nullptr ? type->AsMetaClass() : nullptr;
  if (cachedId != nullptr) *cachedId = id;
  return desc != nullptr ? 0 : kNoClass;
}
