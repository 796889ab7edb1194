/*
 * Compares reference lists with duplicates counted rather than merged, two references being equal
 * when object id, database and class number agree. One part merges the lists along an object's
 * level chain, another splits two lists into what was added and what was dropped, and the last
 * tells whether an object has a deep entry.
 */
#include "lock/kodeepreach.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "lock/kolockentry.h"

namespace {

// A reference's identity as the deep locks compare it.
using RefKey = std::tuple<uint32_t, uint16_t, uint16_t, uint16_t>;
RefKey keyOf(const KoRef& ref) { return {ref.objId.L, ref.objId.H, ref.database, ref.classId.classNumber}; }

bool sameRef(const KoRef& a, const KoRef& b) { return keyOf(a) == keyOf(b); }

}  // namespace

std::vector<KoDescReference> KoDeepReach(KoObjectDesc& desc, const std::vector<KoDescReference>& own) {
  std::vector<KoDescReference> reach = own;
  KoObjectDesc* below = desc.GetParent();
  if (below == nullptr) return reach;
  std::map<RefKey, size_t> held;  // how often the reach names each reference so far
  for (const KoDescReference& entry : own) ++held[keyOf(entry.ref)];
  // Each list adds only what exceeds the count so far. Own A, A over a lower A, B, B gives A, A,
  // B, B: the lower A is covered, each B is new.
  for (; below != nullptr; below = below->GetParent()) {
    std::map<RefKey, size_t> inList;
    for (const KoDescReference& entry : below->references) {
      size_t& count = held[keyOf(entry.ref)];
      if (++inList[keyOf(entry.ref)] <= count) continue;
      ++count;
      reach.push_back(entry);
    }
  }
  return reach;
}

void KoReferenceChanges(const std::vector<KoDescReference>& now, const std::vector<KoDescReference>& previous,
                        std::vector<KoDescReference>& added, std::vector<KoDescReference>& removed) {
  // A store that kept its references costs one pass.
  if (now.size() == previous.size() &&
      std::equal(now.begin(), now.end(), previous.begin(),
                 [](const KoDescReference& x, const KoDescReference& y) { return sameRef(x.ref, y.ref); }))
    return;
  std::map<RefKey, size_t> left;  // the previous references not matched yet, by count
  for (const KoDescReference& old : previous) ++left[keyOf(old.ref)];
  for (const KoDescReference& entry : now) {
    auto it = left.find(keyOf(entry.ref));
    if (it != left.end() && it->second > 0)
      --it->second;
    else
      added.push_back(entry);
  }
  // What is left over was dropped. From previous A, A, B to now A, B, B, one B is added and one A
  // removed, the first A in previous.
  for (const KoDescReference& old : previous) {
    auto it = left.find(keyOf(old.ref));
    // Each key was entered from previous above, so the lookup cannot fail.
    if (it->second > 0) {
      --it->second;
      removed.push_back(old);
    }
  }
}

bool KoHasDeepEntries(KoSharedObjectDesc& shared) {
  for (KoLinkedListItem* item = shared.GetLocks().Head(); item != nullptr; item = item->Next())
    if (static_cast<KoLockEntry*>(item)->depth != KoDM_OBJECT) return true;
  for (KoLinkedListItem* item = shared.GetWatches().Head(); item != nullptr; item = item->Next())
    if (static_cast<KoWatchEntry*>(item)->depth != KoDM_OBJECT) return true;
  return false;
}
