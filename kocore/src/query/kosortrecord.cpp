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

int KoSortCompare(const KoSortRecord& a, const KoSortRecord& b) {
  const size_t n = std::min<size_t>({a.keys.size(), b.keys.size(), size_t(std::max(0, a.count))});
  if (n == 0) return KoTypeMgr::Cmp(kRefType, &a.ref, &b.ref, 1, KoDF_MEMORY);
  for (size_t i = 0; i < n; ++i) {
    const KoSortKey& ka = a.keys[i];
    const KoSortKey& kb = b.keys[i];
    int result = 0;
    if (!ka.key.empty() && !kb.key.empty()) {
      int status = 0;
      result = KoTypeMgr::Cmp(ka.typeCode, static_cast<uint32_t>(ka.key.size()), ka.key.data(),
                              static_cast<uint32_t>(kb.key.size()), kb.key.data(), ka.count, KoDF_LITTLE_KEY,
                              status);
    } else if (ka.key.empty() != kb.key.empty()) {
      result = ka.key.empty() ? -1 : 1;
    }
    if (result != 0) return ka.sortOp == KoSO_DESCENDING ? -result : result;
  }
  return 0;
}

void KoSortList::Finish(bool dropLater) {
  CompareModeOff mode;
  std::stable_sort(records_.begin(), records_.end(),
                   [](const KoSortRecord& a, const KoSortRecord& b) { return KoSortCompare(a, b) < 0; });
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
