// Class descriptions and the parts they own: members, base-class entries, member parameters,
// index descriptions and runtime index parts.
#include "dict/kometatype.h"

#include "dict/kogeneric.h"
#include "dict/koindexdesc.h"
#include "dict/komember.h"

KoIndexMPCSetIndirect::KoIndexMPCSetIndirect() : KoDictSet<KoIndexMP>(KoNUM_INDEXMPCSET, KoNUM_INDEXMP, true) {}
KoIndexMPCSetIndirect::~KoIndexMPCSetIndirect() { DeleteAll(); }
// The set owns its parts. Code that deletes a single part has to remove it from the set first, or
// it would be deleted again here.
void KoIndexMPCSetIndirect::DeleteAll() {
  for (long i = 0; i < GetNum(); ++i) {
    delete At(static_cast<size_t>(i));
  }
  Clear();
}
int KoIndexMPCSetIndirect::Find(KoIndexMP*& out, const KoObjId& memberId) {
  out = nullptr;
  // Searches from the end, so of several parts for the same member the one at the highest position
  // is answered.
  for (long i = GetNum(); i-- > 0;) {
    KoIndexMP* p = At(static_cast<size_t>(i));
    if (p->GetMember() != nullptr && p->GetMember()->GetObjId() == memberId) {
      out = p;
      return 0;
    }
  }
  return KoERR_SET_END;
}

KoMetaClass::KoMetaClass() = default;
KoMetaClass::KoMetaClass(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoMetaType(base, id, tuple) {}

// The plain plan, its variables and the flag are reset together with the parameters, so the flag
// cannot stay true over an emptied plan.
void KoMetaClass::ClearMemberParams() {
  for (long i = 0; i < memberparams.GetNum(); ++i) {
    delete memberparams.At(static_cast<size_t>(i));
  }
  memberparams.Clear();
  plainplan.clear();
  plainvars.clear();
  plain = false;
}

// The base-class entries stay in inherits, merely unlinked. DropLoadedParts calls this first
// because releasing the sets would leave nothing to unlink.
void KoMetaClass::DetachFromTree() {
  derived.Clear();
  for (long i = 0; i < inherits.GetNum(); ++i) {
    inherits.At(static_cast<size_t>(i))->Unlink();
  }
}

void KoMetaClass::DropLoadedParts() {
  DetachFromTree();
  KoReleaseLoadedSet(member);
  KoReleaseLoadedSet(inherits);
}

void KoMetaPersClass::DropLoadedParts() {
  KoMetaClass::DropLoadedParts();
  KoReleaseLoadedSet(idxdescs);
}

KoMetaClass::~KoMetaClass() {
  ClearMemberParams();
  // Derived classes are not deleted with their base. Their entries that point here are unlinked,
  // so none keeps a pointer to a destroyed class.
  for (long i = 0; i < derived.GetNum(); ++i) {
    KoMetaClass* d = derived.At(static_cast<size_t>(i));
    for (long j = 0; j < d->inherits.GetNum(); ++j) {
      KoInherit* in = d->inherits.At(static_cast<size_t>(j));
      if (in->baseclass == this) {
        in->Unlink();
      }
    }
  }
  for (long i = 0; i < inherits.GetNum(); ++i) {
    KoInherit* in = inherits.At(static_cast<size_t>(i));
    // The base pointer is null when the base was destroyed first and unlinked this entry.
    // Otherwise the base must drop this class from its derived set, or its own destructor would
    // visit a dead object.
    if (in->baseclass != nullptr) {
      in->baseclass->derived.Remove(this);
    }
    delete in;
  }
  inherits.Clear();
  for (long i = 0; i < member.GetNum(); ++i) {
    delete member.At(static_cast<size_t>(i));
  }
  member.Clear();
}

int KoMetaClass::Assign(KoBase* base) {
  // The parts follow the description whatever its own answer: a description already assigned
  // (-2013) or held by a dictionary that is not open yet (-2012) still hands them its base.
  int rc = KoObject::Assign(base);
  for (long i = 0; i < inherits.GetNum(); ++i) {
    KoInherit* in = inherits.At(static_cast<size_t>(i));
    // Parts that have both a base and an id are left alone, so a second call reaches only parts
    // added since. The first non-zero answer is kept, but the loops go on to the end.
    if (in->GetBase() == nullptr || !in->HasObjId()) {
      int part = in->Assign(base);
      if (rc == 0) rc = part;
    }
  }
  for (long i = 0; i < member.GetNum(); ++i) {
    KoMember* m = member.At(static_cast<size_t>(i));
    if (m->GetBase() == nullptr || !m->HasObjId()) {
      int part = m->Assign(base);
      if (rc == 0) rc = part;
    }
  }
  return rc;
}

// True for a marked class, and for an instantiable one to which no factory was bound.
int KoMetaClass::NeedsGeneric() {
  return (markflags & KoCLASS_MARK) != 0 || (factory == nullptr && (classattr & KoCLASS_INSTANTIABLE) != 0);
}

int KoMetaClass::AppendMember(KoMember* m) {
  // A member that has not been linked yet invalidates the link state of this class and, through
  // ResetLinkState, of the classes derived from it.
  if (m->linkstate != KoLS_LINKED && m->linkstate != KoLS_PREPARED && m->linkstate != KoLS_RESOLVED) {
    ResetLinkState();
  }
  return member.Append(m);
}

// Adding a class that is already listed answers 0 and changes nothing, so linking may be repeated.
int KoMetaClass::AppendDerived(KoMetaClass* d) {
  if (derived.Contains(d)) {
    return 0;
  }
  return derived.Append(d);
}

int KoMetaClass::FindMemberParam(KoMemberParam*& out, const KoObjId& memberId) {
  out = nullptr;
  for (long i = 0; i < memberparams.GetNum(); ++i) {
    KoMemberParam* p = memberparams.At(static_cast<size_t>(i));
    if (p->IsFor(memberId)) {
      out = p;
      return 0;
    }
  }
  return KoERR_SET_END;
}

const KoObjId& KoMetaClass::GetMemberId(unsigned short position) {
  // The result is a reference, so the empty id for a position past the end has to outlive the
  // call.
  static const KoObjId kNone;
  if (position >= member.GetNum()) {
    return kNone;
  }
  return member.At(position)->GetObjId();
}

// Goes down the whole tree, since a derived class's layout contains its base's members. The
// recursion ends only because inheritance has no cycles.
void KoMetaClass::ResetLinkState() {
  linkstate = KoLS_NEW;
  for (long i = derived.GetNum(); i-- > 0;) {
    derived.At(static_cast<size_t>(i))->ResetLinkState();
  }
}

// Builds the description from a static table: at most one base entry, then the members in table
// order. An error stops the reading and leaves the parts appended so far with the class, whose
// destructor deletes them.
int KoMetaClass::ReadStaticDesc(const KoStaticSystemClass* s) {
  KoMetaType::ReadStaticDesc(s);
  classtype = s->classType;
  classattr = static_cast<uint16_t>(s->classAttr);
  int rc = 0;
  if (s->inherit.baseName != nullptr) {
    KoInherit* in = new KoInherit();
    in->Assign(GetBase());
    in->ReadStaticDesc(&s->inherit);
    rc = AppendInherit(in);
  }
  KoPtr2SurrTuple* noTuple = nullptr;
  const uint16_t count = static_cast<uint16_t>(s->memberCount);
  for (uint16_t i = 0; rc == 0 && i < count; ++i) {
    const KoStaticMember* sm = s->members[i];
    if (sm == nullptr || sm->memberFactory == nullptr) {
      return KoERR_ILLEGAL_CALL;
    }
    KoMember* m = static_cast<KoMember*>(static_cast<KoObject*>(sm->memberFactory(GetBase(), nullptr, noTuple)));
    if (m == nullptr) {
      return KoERR_ILLEGAL_CALL;
    }
    rc = m->ReadStaticDesc(sm);
    if (rc == 0) {
      rc = AppendMember(m);
    } else {
      // A member that could not be read is in no set yet, so nobody else would delete it.
      delete m;
    }
  }
  return rc;
}

// A loaded key entry, with the components a compound one holds links on.
static void ForgetIdxEntry(KoIdxEntry* entry) {
  if (KoIdxCompoundEntry* compound = entry->AsIdxCompoundEntry()) {
    // The components are taken out before the compound entry itself is given up, because the entry
    // may be gone after Forget.
    for (KoIdxEntry* component : compound->components.TakeHeld()) ForgetIdxEntry(component);
  }
  entry->Forget();
}

KoMetaPersClass::KoMetaPersClass() = default;
KoMetaPersClass::KoMetaPersClass(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple)
    : KoMetaClass(base, id, tuple) {}
// Index descriptions do not belong to the classes that name them: a loaded one is held by a
// link of the class's set, given back here with the definition and key entries it holds.
KoMetaPersClass::~KoMetaPersClass() {
  // Runtime parts refer to key entries, so they go before the index descriptions that hold those
  // entries.
  indexes.DeleteAll();
  for (KoIndexDesc* d : idxdescs.TakeHeld()) {
    // A count of 1 means this class holds the last link, and only then is the definition taken
    // apart too. With an index description shared by two versions, the first destructor just gives
    // its link back and the second one frees the definition.
    if (d->GetLinkCount() == 1 && d->desc != nullptr) {
      KoIdxDesc* def = d->desc;
      // Cut before def is given up, so that d no longer points to it when d itself is forgotten.
      d->desc = nullptr;
      if (def->GetLinkCount() == 1) {
        for (KoIdxEntry* entry : def->entries.TakeHeld()) ForgetIdxEntry(entry);
      }
      def->Forget();
    }
    d->Forget();
  }
  idxdescs.Clear();
}

// A bound factory wins. Without one a generic object is made where KoMakesGeneric allows it, else
// the answer is null, which callers must expect.
void* KoMetaPersClass::CreateInstance(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
  if (factory != nullptr) return factory(base, id, tuple);
  return KoMakesGeneric(this) ? KoMakeGenericObject(this, base, id, tuple) : nullptr;
}

KoMetaNonPersClass::KoMetaNonPersClass() { classattr = KoCLASS_NO_EXTENT; }
KoMetaNonPersClass::KoMetaNonPersClass(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple)
    : KoMetaClass(base, id, tuple) {
  // Both constructors set this attribute, but ReadStaticDesc replaces the whole value with the one
  // from the static table.
  classattr = KoCLASS_NO_EXTENT;
}

int KoMetaClass::GetInherit(KoInherit*& out, long pos, KoSeekMode mode) { return inherits.Get(out, pos, mode); }
// The class owns the entry from here on and deletes it in its destructor. An index description
// given to AppendIdxDesc is only linked and can be shared between versions.
int KoMetaClass::AppendInherit(KoInherit* inherit) { return inherits.Append(inherit); }
int KoMetaClass::GetMember(KoMember*& out, long pos, KoSeekMode mode) { return member.Get(out, pos, mode); }
int KoMetaClass::GetDerived(KoMetaClass*& out, long pos, KoSeekMode mode) { return derived.Get(out, pos, mode); }
int KoMetaClass::GetMemberParam(KoMemberParam*& out, long pos, KoSeekMode mode) {
  return memberparams.Get(out, pos, mode);
}
int KoMetaPersClass::GetIdxDesc(KoIndexDesc*& out, long pos, KoSeekMode mode) { return idxdescs.Get(out, pos, mode); }
int KoMetaPersClass::AppendIdxDesc(KoIndexDesc* d) { return idxdescs.Append(d); }
int KoMetaPersClass::GetIndexMP(KoIndexMP*& out, long pos, KoSeekMode mode) { return indexes.Get(out, pos, mode); }
// The qualified name calls the Append of KoDictSet directly, bypassing any that the derived set
// may declare.
int KoMetaPersClass::AppendIndexMP(KoIndexMP* p) { return indexes.KoDictSet<KoIndexMP>::Append(p); }
