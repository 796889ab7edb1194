/*
 * Enters freshly built class descriptions into a dictionary's class table and its store, and takes
 * them out again. KoAddDesc drives the adding: KoFindSame compares the description with the newest
 * version of its name, KoCreateNewClassId numbers it unless it matches a stored version, then it
 * is stored and inserted, and CarryIndexes hands changed index descriptions to the other versions.
 * KoDeleteDesc and KoCleanUpVersions work the other way. The free functions get dictionary and
 * store as arguments, and the KoClassDict members at the end pass their own. Storing comes before
 * inserting, so a description whose storing fails does not enter the table.
 */
#include "dict/koadddesc.h"

#include <vector>

#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "kocore/llist.h"

namespace {

// Depth arguments for KoDescStore: descriptions are stored and index descriptions deleted at
// kDepthAll, a class version is deleted at kDepthOwn, and kDepthNone serves the rewrite of an old
// version just before its deletion.
constexpr short kDepthAll = 3;
constexpr short kDepthOwn = 1;
constexpr short kDepthNone = 0;
// A dictionary without a database of its own reads as the current format.
constexpr uint32_t kCurrentFirstVersion = 1;

KoDateTime Now() {
  KoDateTime t(0, 0, 0, 0, 0, 0);
  t.Now();
  return t;
}

// The newest versions are compared; only the first class of the same name decides.
int Decide(KoMetaType* head, KoMetaType* desc, KoClassId& id, uint16_t& changes) {
  const int same = head->SameDescription(desc, changes);
  // The mask asks whether a flag other than the index one is set. Index changes alone need no new
  // version, so they count as identical, while changes still tells the caller to carry the indexes
  // over.
  if (same == KoRES_IDENTICAL || (same == KoRES_CHANGED && (changes & ~KoCHG_INDEX) == 0)) {
    id = head->descid;
    return KoRES_IDENTICAL;
  }
  if (same == KoRES_CHANGED) {
    if (!(id.classNumber == head->descid.classNumber && id.version > head->descid.version)) {
      id = head->descid;
    }
    return KoRES_CHANGED;
  }
  if (same == KoRES_DIFFERENT) {
    return KoERR_LINK_CLASSTYPE;
  }
  return KoRES_DIFFERENT;
}

// Runtime index parts made for the entry of an index description.
void DropRuntimeParts(KoMetaPersClass* c, KoIndexDesc* d) {
  KoIdxEntry* entry = nullptr;
  if (d->desc == nullptr || d->desc->GetIdxEntry(entry) != 0) {
    return;
  }
  // Walks backwards because Remove shortens the set under the loop. The part leaves the set before
  // it is deleted, so no dangling pointer stays behind.
  for (long i = c->indexes.GetNum(); i-- > 0;) {
    KoIndexMP* p = c->indexes.At(static_cast<size_t>(i));
    if (p->entry == entry) {
      c->indexes.Remove(p);
      delete p;
    }
  }
}

// Index definitions changed: every version but desc gets desc's index descriptions. Only the
// version the walk starts at, when it is not desc (a stored version whose definitions changed),
// stores them and prepares them; in the other case they were stored with desc.
int CarryIndexes(KoClassDict* dict, KoDescStore& store, KoMetaType* start, KoMetaPersClass* desc, int noStore) {
  int rc = 0;
  for (KoMetaType* version = start; rc >= 0 && version != nullptr; version = version->nextversion) {
    KoMetaPersClass* v = version->AsMetaPersClass();
    if (version == desc || v == nullptr) {
      continue;
    }
    v->classattr = static_cast<uint16_t>((v->classattr & ~KoCLASS_NO_EXTENT) | (desc->classattr & KoCLASS_NO_EXTENT));
    // The old index descriptions must go first, or the version would keep them beside the new
    // ones.
    KoDropIndexDescs(v, store);
    for (long i = 0; rc >= 0 && i < desc->GetNumIdxDescs(); ++i) {
      KoIndexDesc* d = desc->idxdescs.At(static_cast<size_t>(i));
      // The versions share desc's index description objects: the first version stores and prepares
      // them, the later ones append the same pointers.
      if (version == start) {
        d->Assign(dict);
        if (!noStore) {
          rc = store.Store(d, kDepthAll);
        }
        if (rc >= 0) {
          rc = v->AppendIdxDesc(d);
        }
        if (rc >= 0 && v->linkstate == KoLS_PREPARED) {
          rc = d->Prepare(v);
        }
      } else {
        rc = v->AppendIdxDesc(d);
      }
    }
    if (rc >= 0 && !noStore) {
      rc = store.Store(v, kDepthAll);
    }
  }
  return rc < 0 ? rc : 0;
}

// Collects depth first. The search in out keeps a class reached through two bases from being
// listed, and later released, twice.
void CollectDerived(KoMetaClass* c, std::vector<KoMetaClass*>& out) {
  for (long i = 0; i < c->GetNumDerived(); ++i) {
    KoMetaClass* d = c->derived.At(static_cast<size_t>(i));
    bool seen = false;
    for (KoMetaClass* o : out) {
      seen = seen || o == d;
    }
    if (!seen) {
      out.push_back(d);
      CollectDerived(d, out);
    }
  }
}

}  // namespace

int KoFindSame(KoMetaClasses& table, KoMetaType* desc, KoClassId& id, uint16_t& changes) {
  changes = 0;
  id = KoClassId();
  int answer = KoRES_DIFFERENT;
  KoMetaClassEntry e;
  for (long i = 0; table.GetEntry(e, i) == 0; ++i) {
    KoMetaType* head = e.versions;
    if (head == nullptr || head->typeName != desc->typeName) {
      continue;
    }
    // Only the head of the chain is compared, so a description that equals an older version but
    // not the newest counts as changed.
    answer = Decide(head, desc, id, changes);
    table.changes = static_cast<uint16_t>(table.changes | changes);
    break;
  }
  return answer;
}

int KoCreateNewClassId(KoClassDict* dict, KoDescStore& store, const KoClassId& old, KoClassId& out) {
  out = KoClassId();
  if (old.classNumber != 0) {
    // The new version must stay below 65535: version 65533 still yields 65534, while 65534 is
    // refused.
    if (old.version >= KoCLASSNO_LIMIT - 1) {
      return KoERR_NO_CLASS_NUMBER;
    }
    out = KoClassId(old.classNumber, static_cast<uint16_t>(old.version + 1));
    return 0;
  }
  uint32_t next = KoNUM_FIRST_USER;
  KoMetaClassEntry last;
  if (dict->classes.GetEntry(last, dict->classes.Count() - 1) == 0 && last.versions != nullptr) {
    // Counted in 32 bits, so that 65535 + 1 becomes 65536 and fails the limit test below instead
    // of wrapping to 0. With 130 in the last table entry and 140 as the highest stored number, the
    // new id is (141, 0).
    next = uint32_t(last.versions->descid.classNumber) + 1;
  }
  // Descriptions stored but not loaded have numbers too: none of them is given out again.
  const uint16_t stored = store.HighestStoredNumber(dict);
  if (stored != 0 && uint32_t(stored) + 1 > next) {
    next = uint32_t(stored) + 1;
  }
  if (next >= KoCLASSNO_LIMIT) {
    return KoERR_NO_CLASS_NUMBER;
  }
  out = KoClassId(static_cast<uint16_t>(next), 0);
  return 0;
}

int KoAddDesc(KoClassDict* dict, KoDescStore& store, KoMetaType* desc, unsigned short& changes, int noStore) {
  changes = 0;
  if (dict == nullptr || desc == nullptr) {
    return KoERR_BAD_PARAMETER;
  }
  if ((dict->flagword & KoDICT_DEFERRED) != 0) {
    // Classes are loaded on demand: a stored class of this name must take part in the comparison.
    const int rc = store.LoadByName(dict, desc->typeName);
    // Not finding the name is normal for a new class; any other failure ends the call before desc
    // is touched.
    if (rc < 0 && rc != KoERR_DESC_NOT_FOUND) {
      return rc;
    }
  }
  KoClassId id;
  uint16_t found = 0;
  int answer = KoFindSame(dict->classes, desc, id, found);
  changes = found;
  if (answer < 0) {
    return answer;
  }
  KoMetaType* start = nullptr;
  int rc = 0;
  if (answer == KoRES_IDENTICAL) {
    KoMetaType* stored = nullptr;
    rc = dict->classes.FindExact(stored, id);
    if (rc != 0) {
      return rc;
    }
    desc->descid = id;
    // The stored version's time is renewed before desc copies it, so both carry the same time.
    // Without changes the old creation time stays and nothing is stored.
    if (changes != 0) {
      stored->ctime = Now();
    }
    desc->ctime = stored->ctime;
    if (changes != 0) {
      stored->attr = static_cast<uint16_t>(stored->attr | changes);
      if (!noStore) {
        rc = store.Store(stored, kDepthAll);
      }
    }
    // The high byte gets its copy of the flags only after Store, so that copy exists in memory
    // alone: a flag of 0x0002 sets 0x0202 here.
    stored->attr = static_cast<uint16_t>(stored->attr | changes | (changes << 8));
    start = stored;
  } else {
    if (answer == KoRES_DIFFERENT) {
      answer = 0;
    }
    KoClassId newId;
    // For a new class id is still (0, 0), which makes the call pick a fresh number. For a changed
    // class it is the newest version's id, so (120, 2) leads to (120, 3).
    rc = KoCreateNewClassId(dict, store, id, newId);
    if (rc != 0) {
      return rc;
    }
    desc->descid = newId;
    desc->ctime = Now();
    desc->attr = changes;
    desc->Assign(dict);
    // A dictionary without a database manager numbers the description and its parts from its own
    // counter.
    if (dict->GetDbManager() == nullptr) {
      dict->AssignIds(desc);
    }
    if (!noStore) {
      rc = store.Store(desc, kDepthAll);
      if (rc < 0) {
        return rc;
      }
    }
    rc = dict->classes.Insert(desc, nullptr, 1, dict->IsGeneric() != 0);
    if (rc != 0) {
      return rc;
    }
    desc->attr = static_cast<uint16_t>(changes | (changes << 8));
    KoMetaType* head = nullptr;
    // CarryIndexes walks from the newest version down the chain and skips desc when it meets it.
    dict->classes.FindNewest(head, desc->descid.classNumber, 0);
    start = head;
  }
  KoMetaPersClass* pers = desc->AsMetaPersClass();
  if (rc >= 0 && (changes & KoCHG_INDEX) != 0 && pers != nullptr) {
    rc = CarryIndexes(dict, store, start, pers, noStore);
  }
  return rc < 0 ? rc : answer;
}

uint16_t KoUserClassThreshold(uint32_t firstVersion) {
  return firstVersion == 0 ? KoUSER_THRESHOLD_OLD : KoUSER_THRESHOLD;
}

unsigned short KoUserClass(KoMetaType* desc) {
  uint32_t first = kCurrentFirstVersion;
  uint32_t second = 0;
  KoBase* base = desc->GetBase();
  if (base != nullptr && base->GetDbManager() != nullptr) {
    KoDate date;
    base->GetDBVersion(first, second, date);
  }
  // Class number 60 is an application class where the first version number is 0 (60 >= 40), but
  // not where it is 1 (60 < 100).
  return desc->descid.classNumber >= KoUserClassThreshold(first) ? 1 : 0;
}

int KoDropIndexDescs(KoMetaPersClass* c, KoDescStore& store) {
  if (c == nullptr) {
    return 0;
  }
  KoIndexDesc* d = nullptr;
  // Position 0 is asked for again in each round because DeleteIdxDesc shortens the list. If that
  // fails, the break below prevents an endless loop on the same entry.
  while (c->GetIdxDesc(d, 0, 0) == 0) {
    // An index that a derived class merely inherits carries the base's name in linkname, so it is
    // deleted from the store through the base and not a second time here.
    if (d->desc != nullptr && d->desc->linkname == c->typeName) {
      store.Delete(d, kDepthAll);
    }
    DropRuntimeParts(c, d);
    if (c->DeleteIdxDesc() != 0) {
      break;
    }
  }
  KoMetaClass* derived = nullptr;
  for (long i = 0; c->GetDerived(derived, i, 0) == 0; ++i) {
    KoDropIndexDescs(derived->AsMetaPersClass(), store);
  }
  return 0;
}

int KoDeleteDesc(KoClassDict* dict, KoDescStore& store, const KoClassId& id) {
  if (dict == nullptr) {
    return KoERR_BAD_PARAMETER;
  }
  if (id == KoClassId()) {
    return KoERR_SYSTEM_CLASS;
  }
  KoMetaType* exact = nullptr;
  if (dict->classes.FindExact(exact, id) != 0) {
    return KoERR_DESC_NOT_FOUND;
  }
  // The derived classes go with their base (the database deletes them with it): none may keep
  // the base's members in its layout after the base is gone.
  std::vector<KoMetaClass*> derived;
  // The list must be taken before the class is released, because the destructor of a class cuts
  // its ties to the derived ones.
  if (KoMetaClass* c = exact->AsMetaClass()) {
    CollectDerived(c, derived);
  }
  KoMetaType* removed = nullptr;
  if (dict->classes.Remove(removed, id) != 0 || removed == nullptr) {
    return KoERR_DESC_NOT_FOUND;
  }
  const int rc = store.Delete(removed, kDepthOwn);
  // Runs back to front, so that in a chain A, B, C the deletion of A takes out C before B. A
  // itself is released last.
  for (auto it = derived.rbegin(); it != derived.rend(); ++it) {
    KoMetaType* gone = nullptr;
    if (dict->classes.Remove(gone, (*it)->descid) == 0) {
      store.Release(gone);
    }
  }
  store.Release(removed);
  return rc;
}

int KoCleanUpVersions(KoClassDict* dict, KoDescStore& store) {
  int rc = 0;
  KoMetaClassEntry e;
  for (long i = 0; rc == 0 && dict->classes.GetEntry(e, i) == 0; ++i) {
    KoMetaPersClass* newest = e.versions != nullptr ? e.versions->AsMetaPersClass() : nullptr;
    for (KoMetaType* v = e.versions != nullptr ? e.versions->nextversion : nullptr; rc == 0 && v != nullptr;
         v = v->nextversion) {
      if (KoMetaPersClass* p = v->AsMetaPersClass()) {
        p->indexes.DeleteAll();
        KoIndexDesc* mine = nullptr;
        KoIndexDesc* theirs = nullptr;
        // An older version that shares its first index description with the newest empties its
        // list and is rewritten before its deletion, so its stored form no longer names index
        // descriptions still in use.
        if (newest != nullptr && newest->GetIdxDesc(theirs, 0, 0) == 0 && p->GetIdxDesc(mine, 0, 0) == 0 &&
            mine == theirs) {
          while (p->GetIdxDesc(mine, 0, 0) == 0 && p->DeleteIdxDesc() == 0) {
          }
          rc = store.Store(p, kDepthNone);
        }
      }
      if (rc == 0) {
        rc = store.Delete(v, kDepthOwn);
      }
    }
  }
  return rc == kListBadIndex ? 0 : rc;
}

// store_ is whatever SetDescStore installed last, so the wrappers that pass it work on a replaced
// store too.
int KoClassDict::AddDesc(KoMetaType* desc, unsigned short& changes, int noStore) {
  return KoAddDesc(this, *store_, desc, changes, noStore);
}

int KoClassDict::CreateNewClassId(const KoClassId& old, KoClassId& out) {
  return KoCreateNewClassId(this, *store_, old, out);
}

unsigned short KoClassDict::UserClass(KoMetaType* desc) { return KoUserClass(desc); }

int KoClassDict::DeleteDesc(const KoClassId& id) { return KoDeleteDesc(this, *store_, id); }

int KoClassDict::CleanUpVersions() { return KoCleanUpVersions(this, *store_); }
