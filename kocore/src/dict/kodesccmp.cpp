// Comparison of descriptions: stored against compiled, flagging what changed. Results: 2021
// identical, 2020 same description but changed (a flag was added), 2019 another description.
#include "dict/koindexdesc.h"
#include "dict/komember.h"

namespace {

// Equal class ids are what the static_casts in the overrides below rest on: each override first
// runs its base comparison, which ends in this test, and casts the other side only when that did
// not return KoRES_DIFFERENT.
bool SameKind(const KoObject* a, const KoObject* b) { return a->GetClassId() == b->GetClassId(); }

void Add(uint16_t& changes, uint16_t bits) { changes = static_cast<uint16_t>(changes | bits); }

// Only flags that were not yet set on entry count. If changes already holds KoCHG_LAYOUT and a
// call finds another layout difference, before equals after and the result is KoRES_IDENTICAL. A
// caller that needs the result for one part alone must therefore pass a fresh flag word, as
// KoMetaClass::SameDescription does for each base and member.
int Outcome(uint16_t before, uint16_t after) { return before == after ? KoRES_IDENTICAL : KoRES_CHANGED; }

// Whether one of the persistent class's index descriptions is built on the member.
bool IndexedOn(KoMetaClass* cls, const KoString& member) {
  // A class that is not persistent has no index descriptions to search, so the answer is false.
  KoMetaPersClass* pc = cls->AsMetaPersClass();
  if (pc == nullptr) {
    return false;
  }
  for (long i = 0; i < pc->idxdescs.GetNum(); ++i) {
    KoIndexDesc* d = pc->idxdescs.At(static_cast<size_t>(i));
    KoIdxEntry* e = nullptr;
    // An index without a description, or one whose entry cannot be obtained, is passed over and
    // the search goes on with the next index.
    if (d->desc != nullptr && d->desc->GetIdxEntry(e) == 0 && e->Names(member)) {
      return true;
    }
  }
  return false;
}

// Compares the class a set or member links to: a renamed link only changes the reference name unless
// the class is embedded, where it changes the layout, as does an embedded class whose registered
// description differs once both sides are linked.
template <typename Linked>
void SameLink(Linked* mine, Linked* theirs, bool embedded, uint16_t& changes) {
  // The names are compared before any linking, so a rename is recorded even when one of the sides
  // cannot be linked.
  if (mine->linkname != theirs->linkname) {
    Add(changes, embedded ? KoCHG_LAYOUT : KoCHG_REFNAME);
  }
  if (embedded) {
    int rc = 0;
    // A default class id in LinkOdReg is taken as not linked yet, so the link is made on demand.
    // If either Link fails, the ids are not compared and no flag is added for them; the failure
    // itself is not reported to the caller.
    if (theirs->LinkOdReg == KoClassId()) {
      rc = theirs->Link(0);
    }
    if (rc == 0 && mine->LinkOdReg == KoClassId()) {
      rc = mine->Link(0);
    }
    if (rc == 0 && !(mine->LinkOdReg == theirs->LinkOdReg)) {
      Add(changes, KoCHG_LAYOUT);
    }
  }
}

}  // namespace

// Kind and type name decide whether two descriptions can be compared at all. This level has only
// two outcomes and adds no flag; a null other side counts as different, so the overrides may use
// other without a null test of their own.
int KoMetaType::SameDescription(KoMetaType* other, uint16_t&) {
  return other != nullptr && SameKind(this, other) && typeName == other->typeName ? KoRES_IDENTICAL
                                                                                  : KoRES_DIFFERENT;
}

int KoMetaOnDemand::SameDescription(KoMetaType* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMetaType::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  // A renamed target counts as a layout change here, whereas KoMetaOnDemandSet and
  // KoOnDemandMember record the same difference as a changed reference name.
  if (linkname != static_cast<KoMetaOnDemand*>(other)->linkname) {
    Add(changes, KoCHG_LAYOUT);
  }
  return Outcome(before, changes);
}

int KoMetaContainer::SameDescription(KoMetaType* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMetaType::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  if (itemaccmeth != static_cast<KoMetaContainer*>(other)->itemaccmeth) {
    Add(changes, KoCHG_ATTRIBUTE);
  }
  return Outcome(before, changes);
}

int KoMetaSet::SameDescription(KoMetaType* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMetaContainer::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  if (settype != static_cast<KoMetaSet*>(other)->settype) {
    Add(changes, KoCHG_ATTRIBUTE);
  }
  return Outcome(before, changes);
}

int KoMetaClassSet::SameDescription(KoMetaType* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMetaSet::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  // Whether the link is embedded is taken from this side. If the other side has another access
  // method, KoMetaContainer::SameDescription has already added KoCHG_ATTRIBUTE.
  SameLink(this, static_cast<KoMetaClassSet*>(other), itemaccmeth == KoACC_EMBEDDED, changes);
  return Outcome(before, changes);
}

int KoMetaTypeSet::SameDescription(KoMetaType* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMetaSet::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  if (typeId != static_cast<KoMetaTypeSet*>(other)->typeId) {
    Add(changes, KoCHG_LAYOUT);
  }
  return Outcome(before, changes);
}

int KoMetaOnDemandSet::SameDescription(KoMetaType* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMetaSet::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  if (linkname != static_cast<KoMetaOnDemandSet*>(other)->linkname) {
    Add(changes, KoCHG_REFNAME);
  }
  return Outcome(before, changes);
}

int KoMetaContainerSet::SameDescription(KoMetaType* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMetaSet::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  if (linkname != static_cast<KoMetaContainerSet*>(other)->linkname) {
    Add(changes, KoCHG_LAYOUT);
  }
  return Outcome(before, changes);
}

int KoMetaClass::SameDescription(KoMetaType* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMetaType::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  KoMetaClass* o = static_cast<KoMetaClass*>(other);
  // The exclusive or leaves the bits in which the two sides differ, and the mask keeps the extent
  // bit alone; differences in other class attributes add no flag.
  if (((classattr ^ o->classattr) & KoCLASS_NO_EXTENT) != 0) {
    Add(changes, KoCHG_INDEX);
  }
  if (inherits.GetNum() != o->inherits.GetNum()) {
    Add(changes, KoCHG_INHERIT);
  }
  // The member loop below stops as soon as either list runs out, so members left over at the end
  // of one list are noticed only through this count.
  if (member.GetNum() != o->member.GetNum()) {
    Add(changes, KoCHG_LAYOUT);
  }
  // Bases are paired by position, which needs equal counts. A KoCHG_INHERIT flag, whether from the
  // count test or already set by the caller, skips the bases and the members alike.
  if ((changes & KoCHG_INHERIT) == 0) {
    for (long k = 0; k < inherits.GetNum(); ++k) {
      // A fresh word for each base keeps flags found earlier from influencing the comparison:
      // KoInherit::SameDescription does not look into the base classes once KoCHG_INHERIT is set.
      uint16_t pair = 0;
      if (inherits.At(static_cast<size_t>(k))->SameDescription(o->inherits.At(static_cast<size_t>(k)), pair) ==
          KoRES_DIFFERENT) {
        Add(pair, KoCHG_INHERIT);
      }
      Add(changes, pair);
    }
  }
  if ((changes & KoCHG_INHERIT) == 0) {
    long i = 0;
    // j walks the other side's members one by one, while i moves on only after a match. With
    // members a, c here and a, b, c there, b finds no namesake, so i stays on c and the next round
    // pairs c with c; the extra b has been flagged as a layout change.
    for (long j = 0; j < o->member.GetNum() && i < member.GetNum(); ++j) {
      KoMember* mine = member.At(static_cast<size_t>(i));
      KoMember* theirs = o->member.At(static_cast<size_t>(j));
      uint16_t memberChanges = 0;
      bool changed = false;
      if (mine->SameDescription(theirs, memberChanges) == KoRES_DIFFERENT) {
        Add(memberChanges, KoCHG_LAYOUT);
        changed = true;
        // The member may have moved: continue from this class's namesake of the other's member.
        for (long k = 0; k < member.GetNum(); ++k) {
          if (member.At(static_cast<size_t>(k))->membername == theirs->membername) {
            i = k;
            break;
          }
        }
      } else {
        changed = memberChanges != 0;
        ++i;
      }
      // A changed member also marks the indexes when one is built on it. Both names are tried
      // because an unmatched pair may be two different members; the indexes searched are those of
      // this class.
      if (changed && (IndexedOn(this, mine->membername) || IndexedOn(this, theirs->membername))) {
        Add(memberChanges, KoCHG_INDEX);
      }
      Add(changes, memberChanges);
      if ((changes & KoCHG_INHERIT) != 0) {
        break;
      }
    }
  }
  return Outcome(before, changes);
}

int KoMetaPersClass::SameDescription(KoMetaType* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMetaClass::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  KoMetaPersClass* o = static_cast<KoMetaPersClass*>(other);
  if (idxdescs.GetNum() != o->idxdescs.GetNum()) {
    Add(changes, KoCHG_INDEX);
  } else if ((changes & KoCHG_INDEX) == 0) {
    for (long k = 0; k < idxdescs.GetNum(); ++k) {
      KoIndexDesc* a = idxdescs.At(static_cast<size_t>(k));
      KoIndexDesc* b = o->idxdescs.At(static_cast<size_t>(k));
      // The same index description on both sides is unchanged.
      if (a != b && a->SameDescription(b) != KoRES_IDENTICAL) {
        Add(changes, KoCHG_INDEX);
        break;
      }
    }
  }
  return Outcome(before, changes);
}

// Compares the inheritance tree alone, without members or flags, by calling itself through
// KoInherit::SameInheritance. The first result that is not identical ends the walk and is returned
// as it is. The other side must not be null.
int KoMetaClass::SameInheritance(KoMetaClass* other) {
  if (inherits.GetNum() != other->inherits.GetNum()) {
    return KoRES_CHANGED;
  }
  for (long k = 0; k < inherits.GetNum(); ++k) {
    const int rc = inherits.At(static_cast<size_t>(k))->SameInheritance(other->inherits.At(static_cast<size_t>(k)));
    if (rc != KoRES_IDENTICAL) {
      return rc;
    }
  }
  return KoRES_IDENTICAL;
}

int KoMember::SameDescription(KoMember* other, uint16_t& changes) {
  // Kind and name identify a member. A renamed member is therefore a different one, which
  // KoMetaClass::SameDescription turns into a layout change.
  if (other == nullptr || !SameKind(this, other) || membername != other->membername) {
    return KoRES_DIFFERENT;
  }
  const uint16_t before = changes;
  if (accmeth != other->accmeth) {
    Add(changes, KoCHG_ATTRIBUTE);
  }
  // A changed storage class matters only when exactly one side is static; a change between two
  // other storage classes adds no flag.
  if (storageclass != other->storageclass &&
      (storageclass == KoSTORAGE_STATIC || other->storageclass == KoSTORAGE_STATIC)) {
    Add(changes, KoCHG_LAYOUT);
  }
  // Modifier bits outside the two masks below may differ without being recorded.
  const uint32_t diff = modifier ^ other->modifier;
  if ((diff & (KoMOD_TRANSIENT | KoMOD_ARRAY)) != 0) {
    Add(changes, KoCHG_LAYOUT);
  }
  if ((diff & (KoMOD_DEPENDENT | KoMOD_OTHER)) != 0) {
    Add(changes, KoCHG_ATTRIBUTE);
  }
  if (NumArrItems != other->NumArrItems) {
    Add(changes, KoCHG_LAYOUT);
  }
  return Outcome(before, changes);
}

int KoTypeMember::SameDescription(KoMember* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMember::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  if (typeId != static_cast<KoTypeMember*>(other)->typeId) {
    Add(changes, KoCHG_LAYOUT);
  }
  return Outcome(before, changes);
}

int KoClassMember::SameDescription(KoMember* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMember::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  SameLink(this, static_cast<KoClassMember*>(other), accmeth == KoACC_EMBEDDED, changes);
  return Outcome(before, changes);
}

int KoOnDemandMember::SameDescription(KoMember* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMember::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  if (linkname != static_cast<KoOnDemandMember*>(other)->linkname) {
    Add(changes, KoCHG_REFNAME);
  }
  return Outcome(before, changes);
}

int KoContainerMember::SameDescription(KoMember* other, uint16_t& changes) {
  const uint16_t before = changes;
  if (KoMember::SameDescription(other, changes) == KoRES_DIFFERENT) {
    return KoRES_DIFFERENT;
  }
  KoContainerMember* o = static_cast<KoContainerMember*>(other);
  if (linkname != o->linkname) {
    Add(changes, KoCHG_LAYOUT);
  }
  int rc = 0;
  // Both set descriptions must be linked before they can be compared. When a Link fails, the
  // comparison below is skipped and the result rests on the member's own attributes and link name.
  if (o->LinkOdReg == KoClassId() || o->linkeddesc == nullptr) {
    rc = o->Link(0);
  }
  if (rc == 0 && (LinkOdReg == KoClassId() || linkeddesc == nullptr)) {
    rc = Link(0);
  }
  if (rc == 0 && linkeddesc != nullptr && o->linkeddesc != nullptr && linkeddesc != o->linkeddesc) {
    // The set's flags go straight into changes. A set of another kind or type name makes the whole
    // member different, even though flags may already have been added.
    const int sets = linkeddesc->SameDescription(o->linkeddesc, changes);
    if (sets == KoRES_DIFFERENT) {
      return sets;
    }
  }
  return Outcome(before, changes);
}

int KoInherit::SameDescription(KoInherit* other, uint16_t& changes) {
  if (other == nullptr || !SameKind(this, other) || classname != other->classname) {
    return KoRES_DIFFERENT;
  }
  const uint16_t before = changes;
  if (attr != other->attr) {
    Add(changes, KoCHG_LAYOUT | KoCHG_INDEX);
  }
  // The results of Link are not used; the null test below decides instead, so a base that stays
  // unlinked on either side is not compared further.
  if (baseclass == nullptr) {
    Link(0);
  }
  if (other->baseclass == nullptr) {
    other->Link(0);
  }
  if (baseclass != nullptr && other->baseclass != nullptr && (changes & KoCHG_INHERIT) == 0) {
    if (baseclass->descid.classNumber != other->baseclass->descid.classNumber) {
      Add(changes, KoCHG_INHERIT);
    } else if (baseclass == other->baseclass) {
      // Both sides share one base object, so there is nothing to compare, but changes recorded in
      // the base itself still have to reach the derived class. They are the bits of attr above the
      // low eight, shifted down to flag positions: 0x0400 gives 0x0004.
      Add(changes, static_cast<uint16_t>(baseclass->attr >> 8));
    } else if (baseclass->SameDescription(other->baseclass, changes) == KoRES_DIFFERENT) {
      Add(changes, KoCHG_INHERIT);
    } else {
      Add(changes, static_cast<uint16_t>(baseclass->attr >> 8));
    }
  }
  return Outcome(before, changes);
}

int KoInherit::SameInheritance(KoInherit* other) {
  if (other == nullptr || !SameKind(this, other)) {
    return KoRES_DIFFERENT;
  }
  if (attr != other->attr || classname != other->classname) {
    return KoRES_CHANGED;
  }
  // Unlike SameDescription, this does not link. When a base is missing on either side, equal
  // attributes and names are enough for identical.
  if (baseclass != nullptr && other->baseclass != nullptr) {
    return baseclass->SameInheritance(other->baseclass);
  }
  return KoRES_IDENTICAL;
}

int KoIndexDesc::SameDescription(KoIndexDesc* other) {
  if (other == nullptr || !SameKind(this, other) || indexname != other->indexname) {
    return KoRES_DIFFERENT;
  }
  if (desc == nullptr || other->desc == nullptr) {
    // Two missing descriptions are equal, while one missing against one present is a change.
    return desc == other->desc ? KoRES_IDENTICAL : KoRES_CHANGED;
  }
  return desc->SameDescription(other->desc);
}

int KoIdxDesc::SameDescription(KoIdxDesc* other) {
  if (other == nullptr || !SameKind(this, other)) {
    return KoRES_DIFFERENT;
  }
  // The link name is tested before the index name, so when both differ the result is KoRES_CHANGED
  // rather than KoRES_DIFFERENT.
  if (linkname != other->linkname) {
    return KoRES_CHANGED;
  }
  if (indexname != other->indexname) {
    return KoRES_DIFFERENT;
  }
  KoIdxEntry* a = nullptr;
  KoIdxEntry* b = nullptr;
  // Two descriptions are compared only when both yield an entry; if either cannot, they count as
  // changed, even when neither has one.
  if (GetIdxEntry(a) == 0 && other->GetIdxEntry(b) == 0) {
    return a->SameDescription(b);
  }
  return KoRES_CHANGED;
}

// Entries answer only identical or changed, so another kind of entry is a change and not another
// description. The overrides below go on to their casts only after this test has returned
// identical.
int KoIdxEntry::SameDescription(KoIdxEntry* other) {
  if (other == nullptr || !SameKind(this, other)) {
    return KoRES_CHANGED;
  }
  // A significance of 0 on either side matches any value: 0 against 5 passes, 4 against 5 is a
  // change.
  if (GetSignificance() != 0 && other->GetSignificance() != 0 && GetSignificance() != other->GetSignificance()) {
    return KoRES_CHANGED;
  }
  return IsUnique() != other->IsUnique() ? KoRES_CHANGED : KoRES_IDENTICAL;
}

int KoIdxMemberEntry::SameDescription(KoIdxEntry* other) {
  const int rc = KoIdxEntry::SameDescription(other);
  if (rc != KoRES_IDENTICAL) {
    return rc;
  }
  return membername != static_cast<KoIdxMemberEntry*>(other)->membername ? KoRES_CHANGED : KoRES_IDENTICAL;
}

int KoIdxClassEntry::SameDescription(KoIdxEntry* other) {
  const int rc = KoIdxEntry::SameDescription(other);
  if (rc != KoRES_IDENTICAL) {
    return rc;
  }
  KoIdxClassEntry* o = static_cast<KoIdxClassEntry*>(other);
  if (membername != o->membername) {
    return KoRES_CHANGED;
  }
  // Nested entries are followed down to the innermost one; a sub-entry present on one side only is
  // a change.
  if (pSubEntry == nullptr || o->pSubEntry == nullptr) {
    return pSubEntry == o->pSubEntry ? KoRES_IDENTICAL : KoRES_CHANGED;
  }
  return pSubEntry->SameDescription(o->pSubEntry);
}

int KoIdxCompoundEntry::SameDescription(KoIdxEntry* other) {
  const int rc = KoIdxEntry::SameDescription(other);
  if (rc != KoRES_IDENTICAL) {
    return rc;
  }
  KoIdxCompoundEntry* o = static_cast<KoIdxCompoundEntry*>(other);
  if (components.GetNum() != o->components.GetNum()) {
    return KoRES_CHANGED;
  }
  // Components are compared by position, so the same members in another order make a changed
  // index. The first component that is not identical decides the result.
  for (long k = 0; k < components.GetNum(); ++k) {
    const int c = components.At(static_cast<size_t>(k))->SameDescription(o->components.At(static_cast<size_t>(k)));
    if (c != KoRES_IDENTICAL) {
      return c;
    }
  }
  return KoRES_IDENTICAL;
}
