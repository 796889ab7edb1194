/*
 * Keeps class descriptions in a vector sorted by class number, with one chain of versions per
 * number. Lookups by number go through the binary search in Search, and Insert uses the position
 * it reports on a miss to keep the order. Insert links a description into its chain and settles
 * which version is current, Remove unlinks one and hands it to the caller, and Clear deletes what
 * is still linked. SeekKind keeps a cursor between calls, so its result can depend on the call
 * before; Clear resets that cursor.
 */
#include "dict/kometaclasses.h"

#include "dict/komember.h"

#include "kocore/llist.h"

// Halves the range [lo, hi), so on a miss lo is the first entry with a larger number, or the size
// of the table. With numbers 3, 7, 9 and classno 8, mid 1 moves lo to 2, mid 2 moves hi to 2, and
// *pos becomes 2, the place where 8 belongs.
int KoMetaClasses::Search(uint32_t classno, KoMetaClassEntry* out, long* pos) const {
  long lo = 0;
  long hi = static_cast<long>(entries_.size());
  while (lo < hi) {
    const long mid = lo + (hi - lo) / 2;
    const uint32_t at = entries_[static_cast<size_t>(mid)].classno;
    if (at == classno) {
      if (out != nullptr) {
        *out = entries_[static_cast<size_t>(mid)];
      }
      if (pos != nullptr) {
        *pos = mid;
      }
      return 0;
    }
    if (at < classno) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (pos != nullptr) {
    *pos = lo;
  }
  return kListBadIndex;
}

int KoMetaClasses::GetEntry(KoMetaClassEntry& out, long index) const {
  if (index < 0 || index >= static_cast<long>(entries_.size())) {
    return kListBadIndex;
  }
  out = entries_[static_cast<size_t>(index)];
  return 0;
}

int KoMetaClasses::Insert(KoMetaType* desc, KoFactoryTab* fe, int newestLoaded, bool generic) {
  long pos = 0;
  const bool exists = Search(desc->descid.classNumber, nullptr, &pos) == 0;
  KoMetaClassEntry* entry = exists ? &entries_[static_cast<size_t>(pos)] : nullptr;
  if (fe != nullptr && fe->classId != nullptr) {
    // The search went by class number alone; here the whole id has to match. The return comes
    // before desc or the table is touched, so a mismatch leaves both as they were.
    if (!(*fe->classId == desc->descid)) {
      return KoERR_TIMESTAMP;
    }
    desc->factory = fe->factory;
    desc->offsets = fe->offsets;
    desc->statics = fe->statics;
    desc->instsize = fe->size;
    // A description with a factory becomes current whatever its age, even if the walk below finds
    // it in the chain already.
    if (entry != nullptr) {
      entry->current = desc;
    }
  }
  if (entry == nullptr) {
    KoMetaClassEntry e;
    e.classno = desc->descid.classNumber;
    e.current = desc;
    e.versions = desc;
    e.flags = newestLoaded ? KoENTRY_NEWEST_LOADED : 0;
    e.count = 1;
    desc->nextversion = nullptr;
    entries_.insert(entries_.begin() + pos, e);
    return 0;
  }
  // Linking the same object twice would make it its own successor and the chain endless. A
  // repeated insert therefore ends here, with count and flags unchanged.
  for (KoMetaType* v = entry->versions; v != nullptr; v = v->nextversion) {
    if (v == desc) {
      return 0;
    }
  }
  KoMetaType* prev = nullptr;
  KoMetaType* at = entry->versions;
  // Newest first: desc goes before the first version that is not later than it.
  while (at != nullptr && (desc->ctime != at->ctime) < 0) {
    prev = at;
    at = at->nextversion;
  }
  if (prev == nullptr) {
    KoMetaType* oldHead = entry->versions;
    // desc is the newest version now. Current moves to it only from the old head, and not if that
    // head is an instantiable class and the dictionary is not generic. A current version set from
    // fe above, or an older one, stays.
    if (entry->current == oldHead) {
      KoMetaClass* cls = oldHead->AsMetaClass();
      const bool keep = cls != nullptr && (cls->classattr & KoCLASS_INSTANTIABLE) != 0 && !generic;
      if (!keep) {
        entry->current = desc;
      }
    }
    desc->nextversion = oldHead;
    entry->versions = desc;
  } else {
    desc->nextversion = at;
    prev->nextversion = desc;
  }
  ++entry->count;
  if (newestLoaded) {
    entry->flags = static_cast<uint16_t>(entry->flags | KoENTRY_NEWEST_LOADED);
  }
  return 0;
}

// On success the caller owns the description in out, because Clear deletes only what is still in a
// chain.
int KoMetaClasses::Remove(KoMetaType*& out, const KoClassId& id) {
  out = nullptr;
  long pos = 0;
  if (Search(id.classNumber, nullptr, &pos) != 0) {
    return KoERR_DESC_NOT_FOUND;
  }
  KoMetaClassEntry& entry = entries_[static_cast<size_t>(pos)];
  KoMetaType* prev = nullptr;
  KoMetaType* at = entry.versions;
  while (at != nullptr && !(at->descid == id)) {
    prev = at;
    at = at->nextversion;
  }
  if (at == nullptr) {
    return KoERR_DESC_NOT_FOUND;
  }
  out = at;
  if (prev == nullptr) {
    if (at->nextversion == nullptr) {
      // The last version takes its entry with it. The reference entry is invalid after the erase,
      // hence the return here instead of the shared steps at the end.
      entries_.erase(entries_.begin() + pos);
      at->nextversion = nullptr;
      return 0;
    }
    entry.versions = at->nextversion;
    if (entry.current == at) {
      entry.current = nullptr;
    }
    // The flag spoke for the head just removed. Without it, FindNewest with needNewestLoaded
    // reports nothing for this class until Insert sets it again.
    entry.flags = static_cast<uint16_t>(entry.flags & ~KoENTRY_NEWEST_LOADED);
  } else {
    prev->nextversion = at->nextversion;
    if (entry.current == at) {
      entry.current = nullptr;
    }
  }
  at->nextversion = nullptr;
  --entry.count;
  return 0;
}

int KoMetaClasses::FindExact(KoMetaType*& out, const KoClassId& id) const {
  out = nullptr;
  KoMetaClassEntry e;
  if (Search(id.classNumber, &e, nullptr) != 0) {
    return KoERR_DESC_NOT_FOUND;
  }
  for (KoMetaType* v = e.versions; v != nullptr; v = v->nextversion) {
    if (v->descid == id) {
      out = v;
      return 0;
    }
  }
  return KoERR_DESC_NOT_FOUND;
}

int KoMetaClasses::FindCurrent(KoMetaType*& out, uint32_t classno) const {
  out = nullptr;
  KoMetaClassEntry e;
  // Remove can leave an entry with versions but no current one; that counts as not found here.
  if (Search(classno, &e, nullptr) != 0 || e.current == nullptr) {
    return KoERR_DESC_NOT_FOUND;
  }
  out = e.current;
  return 0;
}

int KoMetaClasses::FindNewest(KoMetaType*& out, uint32_t classno, int needNewestLoaded) const {
  out = nullptr;
  KoMetaClassEntry e;
  if (Search(classno, &e, nullptr) != 0 || (needNewestLoaded && (e.flags & KoENTRY_NEWEST_LOADED) == 0)) {
    return KoERR_DESC_NOT_FOUND;
  }
  out = e.versions;
  return 0;
}

// Runs from the last entry to the first without stopping at a match, so of several current
// versions with the same name the lowest class number wins. KoNO_LINK_NAME gives 0 with out null,
// so a return of 0 alone does not promise an object.
int KoMetaClasses::FindByName(KoMetaType*& out, const KoString& name) const {
  out = nullptr;
  if (name == KoString(KoNO_LINK_NAME)) {
    return 0;
  }
  for (size_t i = entries_.size(); i-- > 0;) {
    KoMetaType* c = entries_[i].current;
    if (c != nullptr && c->typeName == name) {
      out = c;
    }
  }
  return out != nullptr ? 0 : KoERR_DESC_NOT_FOUND;
}

// Mode 0 counts matches from the front (0, 1, 2), mode 2 from the back (0, -1, -2), and mode 1
// from the cursor. cursordir remembers which of the two counts cursorpos belongs to.
int KoMetaClasses::SeekKind(KoMetaType*& out, const KoClassId& kind, KoSeekMode mode, short n) {
  out = nullptr;
  long steps = n;
  long startEntry = -1;
  int dir = 1;
  long pos = -1;
  const bool sameKind = cursorkind == kind && cursorentry >= 0;
  bool restart = !sameKind;
  if (sameKind) {
    if (mode == 0) {
      if (n < 0) {
        return KoERR_SET_END;
      }
      if (cursordir == 0 && n > cursorpos) {
        // Goes on from the cursor instead of the front: at position 2, a request for 5 needs three
        // more matches.
        steps = n - cursorpos;
        startEntry = cursorentry;
        pos = cursorpos;
      } else {
        restart = true;
      }
    } else if (mode == 1) {
      // A relative step has to keep the direction of the last absolute seek: forward after mode 0,
      // backward after mode 2. An n of 0 is accepted after both and reads the cursor's entry
      // again.
      if ((n >= 0 && cursordir != 0) || (n < 0 && cursordir != 2)) {
        if (!(n == 0 && cursordir == 2)) {
          return KoERR_SET_END;
        }
      }
      if (n == 0) {
        out = entries_[static_cast<size_t>(cursorentry)].current;
        return out != nullptr ? 0 : KoERR_SET_END;
      }
      startEntry = cursorentry;
      pos = cursorpos;
      dir = n > 0 ? 1 : -1;
      steps = n > 0 ? n : -n;
    } else {
      if (n > 0) {
        return KoERR_SET_END;
      }
      if (cursordir == 2 && n < cursorpos) {
        steps = cursorpos - n;
        startEntry = cursorentry;
        pos = cursorpos;
        dir = -1;
      } else {
        restart = true;
      }
    }
  }
  if (restart) {
    if ((mode == 0 && n < 0) || (mode == 2 && n > 0)) {
      return KoERR_SET_END;
    }
    if (mode == 1) {
      return KoERR_NOT_IMPLEMENTED;
    }
    cursorkind = kind;
    cursorentry = -1;
    cursorpos = -1;
    cursordir = mode;
    if (mode == 0) {
      startEntry = -1;
      dir = 1;
      steps = n + 1;
      pos = -1;
    } else {
      // Starts one past the last entry with pos 1, so that the first match gets position 0. For n
      // = -2, steps is 3 and the positions met are 0, -1 and -2.
      startEntry = static_cast<long>(entries_.size());
      dir = -1;
      steps = -n + 1;
      pos = 1;
    }
  }
  long at = startEntry;
  while (steps > 0) {
    at += dir;
    if (at < 0 || at >= static_cast<long>(entries_.size())) {
      return KoERR_SET_END;
    }
    KoMetaType* c = entries_[static_cast<size_t>(at)].current;
    if (c != nullptr && c->GetClassId() == kind) {
      --steps;
      pos += dir;
      cursorentry = at;
      cursorpos = pos;
      out = c;
    }
  }
  return 0;
}

// Compares addresses, and looks through the older versions as well as the current ones.
bool KoMetaClasses::Holds(const KoObject* object) const {
  for (const KoMetaClassEntry& e : entries_) {
    for (KoMetaType* v = e.versions; v != nullptr; v = v->nextversion) {
      if (v == object) return true;
      KoMetaClass* c = v->AsMetaClass();
      if (c == nullptr) continue;
      for (long i = 0; i < c->member.GetNum(); ++i) {
        if (c->member.At(static_cast<size_t>(i)) == object) return true;
      }
      for (long i = 0; i < c->inherits.GetNum(); ++i) {
        if (c->inherits.At(static_cast<size_t>(i)) == object) return true;
      }
    }
  }
  return false;
}

void KoMetaClasses::Clear() {
  std::vector<KoMetaClassEntry> entries;
  // The swap empties the table before the first delete, so a lookup made while descriptions are
  // being destroyed finds no entries.
  entries.swap(entries_);
  // Cut the links between classes first, so that no destructor follows a pointer to a
  // description deleted before it.
  for (const KoMetaClassEntry& e : entries) {
    for (KoMetaType* v = e.versions; v != nullptr; v = v->nextversion) {
      if (KoMetaClass* c = v->AsMetaClass()) {
        c->DetachFromTree();
      }
    }
  }
  for (const KoMetaClassEntry& e : entries) {
    KoMetaType* v = e.versions;
    while (v != nullptr) {
      // The link has to be read before the delete, since it lives in the object.
      KoMetaType* next = v->nextversion;
      delete v;
      v = next;
    }
  }
  cursorkind = KoClassId();
  cursorpos = -1;
  cursorentry = -1;
  cursordir = 1;
}
