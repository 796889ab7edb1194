// Class lists: a class and every class derived from it, so that queries and cursors accept the
// objects of derived classes.
#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "dict/koclassdict.h"
#include "dict/kodictset.h"
#include "dict/kometatype.h"
#include "kocore/koqplan.h"

namespace {

// A list longer than a 16-bit count can hold comes from a broken dictionary.
constexpr size_t kMaxClasses = 0x7fff;

bool Listed(const std::vector<KoClassId>& entries, uint16_t number) {
  return std::any_of(entries.begin(), entries.end(), [number](const KoClassId& c) { return c.classNumber == number; });
}

}  // namespace

KoClassList::KoClassList() = default;
KoClassList::~KoClassList() = default;

void KoClassList::Clear() { entries.clear(); }

int KoClassList::AddWithDerived(KoMetaClass* cls) {
  if (cls == nullptr) return KoERR_DESC_NOT_FOUND;
  if (dict == nullptr) dict = cls->GetDict();
  // Depth first, each class once: derived lists that meet again or loop in a damaged
  // dictionary cannot make the walk endless.
  std::vector<std::pair<KoMetaClass*, long>> path;
  auto enter = [&](KoMetaClass* c) -> int {
    if (Listed(entries, c->descid.classNumber)) return 0;
    if (entries.size() >= kMaxClasses) return KoERR_Q_NO_MEMORY;
    try {
      entries.push_back(c->descid);
      path.emplace_back(c, 0);
    } catch (const std::bad_alloc&) {
      return KoERR_Q_NO_MEMORY;
    }
    return 0;
  };
  int rc = enter(cls);
  while (rc == 0 && !path.empty()) {
    auto& [c, next] = path.back();
    KoMetaClass* derived = nullptr;
    const int got = next < c->GetNumDerived() ? c->GetDerived(derived, next, KoSM_START) : KoERR_SET_END;
    ++next;
    if (got == KoERR_SET_END) {
      path.pop_back();
    } else if (got != 0) {
      rc = got;
    } else if (derived != nullptr) {
      rc = enter(derived);
    }
  }
  return rc;
}

short KoClassList::Contains(const KoClassId& id) {
  if (Listed(entries, id.classNumber)) return 1;
  if (dict == nullptr || (dict->flagword & KoDICT_DEFERRED) == 0 || entries.empty()) return 0;
  if (dict->extentcount != 0 && dict->loadedcount >= dict->extentcount) return 0;
  // A class loaded only now may derive from a listed one: rebuild from the root class.
  KoMetaType* found = nullptr;
  int loaded = 0;
  if (dict->GetAndLoad(&found, id, &loaded) != 0 || loaded == 0 || found == nullptr || found->AsMetaClass() == nullptr)
    return 0;
  KoMetaType* root = nullptr;
  if (dict->Get(&root, entries.front()) != 0 || root == nullptr || root->AsMetaClass() == nullptr) return 0;
  // A rebuild that fails keeps the list it had: a half-built list would refuse classes it held.
  std::vector<KoClassId> kept;
  kept.swap(entries);
  if (AddWithDerived(root->AsMetaClass()) != 0) {
    entries.swap(kept);
    return 0;
  }
  return entries.size() > kept.size() && Listed(entries, id.classNumber) ? 1 : 0;
}
