// Link and Prepare of descriptions and members: names resolved to description objects (with
// the link checks when resolving), then layouts, sizes and runtime indexes computed. Both are
// idempotent through the link-state fields.
#include <limits>

#include "dict/koclassdict.h"
#include "dict/kogeneric.h"
#include "dict/koindexdesc.h"
#include "dict/komember.h"
#include "kocore/koondemand.h"

namespace {

constexpr KoTypeId kRefType = 17;
constexpr KoTypeId kObjIdType = 15;
constexpr KoTypeId kClassIdType = 16;

// KoLS_RESOLVED is not among the linked states: the checks have run by then, but the pointers to
// other descriptions are not yet set.
bool IsLinked(int32_t state) { return state == KoLS_LINKED || state == KoLS_PREPARED || state == KoLS_PLAIN; }
bool IsPrepared(int32_t state) { return state == KoLS_PREPARED || state == KoLS_PLAIN; }

uint32_t DiskLen(KoTypeId type, uint32_t n) { return KoTypeMgr::DiskLenGet(type, nullptr, KoDF_LITTLE, n, KoDF_MEMORY); }

}  // namespace

void KoLinkChecker::CheckDouble(KoMetaType* desc, KoMetaType* found) {
  if (found != desc) {
    Record(desc->linkerror, KoERR_LINK_DOUBLE);
  }
}
void KoLinkChecker::CheckAlreadySet(int32_t& linkerror, KoMetaType* previous, KoMetaType* found) {
  if (previous != nullptr && previous != found) {
    Record(linkerror, KoERR_LINK_ALREADY_SET);
  }
}
void KoLinkChecker::CheckLinkName(int32_t& linkerror, KoMetaType* found, const KoString& linkname) {
  if (found != nullptr && found->typeName != linkname) {
    Record(linkerror, KoERR_LINK_LINKNAME);
  }
}
void KoLinkChecker::CheckClassType(int32_t& linkerror, KoMetaType* found, uint16_t expected) {
  if (found == nullptr) {
    return;
  }
  const uint16_t got = found->GetClassId().classNumber;
  bool fits = got == expected;
  // Two expected numbers stand for groups: KoNUM_METACLASS accepts persistent and non-persistent
  // classes, KoNUM_METACONTAINER the five set kinds. With KoNUM_METACONTAINER expected, a
  // KoNUM_METATYPESET description fits and a KoNUM_METAPERSCLASS one records KoERR_LINK_CLASSTYPE.
  // Other expected numbers need an exact match.
  if (expected == KoNUM_METACLASS) {
    fits = got == KoNUM_METAPERSCLASS || got == KoNUM_METANONPERSCLASS;
  } else if (expected == KoNUM_METACONTAINER) {
    fits = got == KoNUM_METAPERSCLASSSET || got == KoNUM_METANONPERSCLASSSET || got == KoNUM_METATYPESET ||
           got == KoNUM_METAONDEMANDSET || got == KoNUM_METACONTAINERSET;
  }
  if (!fits) {
    Record(linkerror, KoERR_LINK_CLASSTYPE);
  }
}
void KoLinkChecker::CheckNewer(KoMetaType* desc, KoMetaType* found, const KoClassId& stored) {
  if (found != nullptr && !(found->descid == stored)) {
    Record(desc->linkerror, KoERR_LINK_NEWER);
  }
}
void KoLinkChecker::CheckDeleted(KoMetaType* desc, const KoClassId& stored) {
  if (!(stored == KoClassId())) {
    Record(desc->linkerror, KoERR_LINK_DELETED);
  }
}

// ---- descriptions ----

int KoMetaType::LinkCommon(short resolve, KoMetaType*& found) {
  found = nullptr;
  if (GetBase() == nullptr) {
    return KoERR_NOT_ASSIGNED;
  }
  // Linking has two passes. With resolve set, targets are looked up and checked but no pointer to
  // them is kept; with resolve 0 their ids and pointers are stored. The state moves on before the
  // caller visits a target, so descriptions that refer to each other in a circle end here with 1,
  // which callers turn into 0. A link that fails later must therefore put the state back.
  if (!resolve) {
    if (IsLinked(linkstate)) {
      return 1;
    }
    linkstate = KoLS_LINKED;
    return 0;
  }
  if (IsLinked(linkstate) || linkstate == KoLS_RESOLVED) {
    return 1;
  }
  // Only the resolve pass clears linkerror, so an error recorded there can also fail a later link
  // of the class or set with resolve 0.
  linkerror = 0;
  KoClassDict* dict = GetDict();
  if (dict != nullptr) {
    KoClassId id = descid;
    KoMetaType* self = nullptr;
    KoNoPrepareScope scope(dict);
    dict->GetCD(&self, id, typeName, 1);
    KoLinkChecker::CheckDouble(this, self);
    found = self;
  }
  linkstate = KoLS_RESOLVED;
  return 0;
}

int KoMetaType::Link(short resolve) {
  KoMetaType* found = nullptr;
  const int rc = LinkCommon(resolve, found);
  return rc < 0 ? rc : 0;
}

int KoMetaType::PreparePlain() {
  // Moves a linked description to KoLS_PLAIN, linking it first when needed; whatever error that
  // link gives is answered as KoERR_NOT_LINKED. A prepared description also drops to KoLS_PLAIN,
  // so callers that prepare further set KoLS_PREPARED at their end.
  if (IsLinked(linkstate)) {
    linkstate = KoLS_PLAIN;
    return 0;
  }
  if (Link(0) != 0) {
    return KoERR_NOT_LINKED;
  }
  linkstate = KoLS_PLAIN;
  return 0;
}

int KoMetaType::Prepare() { return PreparePlain(); }

int KoMetaClass::Link(short resolve) {
  KoMetaType* found = nullptr;
  int rc = LinkCommon(resolve, found);
  if (rc != 0) {
    return rc < 0 ? rc : 0;
  }
  for (long i = 0; rc == 0 && i < inherits.GetNum(); ++i) {
    KoInherit* in = inherits.At(static_cast<size_t>(i));
    rc = in->Link(resolve);
    if (rc == 0 && in->baseclass != nullptr) {
      in->baseclass->AppendDerived(this);
    }
  }
  for (long i = 0; rc == 0 && i < member.GetNum(); ++i) {
    KoMember* m = member.At(static_cast<size_t>(i));
    // Members that are not stored are passed over, so their names need not be known to the
    // dictionary.
    if (m->IsStored()) {
      rc = m->Link(resolve);
    }
  }
  if (rc == 0 && linkerror != 0) {
    rc = linkerror;
  }
  if (rc != 0) {
    ResetLinkState();
  }
  return rc;
}

int KoMetaClass::PrepareClassSteps() {
  const int rc = PreparePlain();
  if (rc != 0) {
    return rc;
  }
  // The state is KoLS_PLAIN while Layout runs, and IsPrepared accepts that. A persistent or
  // non-persistent class whose Prepare is called again from its own layout thus returns 0 at once
  // instead of recursing, though its sizes are not final at that moment.
  return Layout();
}

int KoMetaClass::Prepare() { return PrepareClassSteps(); }

int KoMetaNonPersClass::Prepare() {
  if (GetBase() == nullptr) {
    return KoERR_NOT_ASSIGNED;
  }
  if (IsPrepared(linkstate)) {
    return 0;
  }
  const int rc = PrepareClassSteps();
  if (rc != 0) {
    // KoLS_NEW means that the link itself failed and must be done again. In any other case the
    // links hold, and going back to KoLS_LINKED lets the next Prepare redo only the layout.
    if (linkstate != KoLS_NEW) {
      linkstate = KoLS_LINKED;
    }
    return rc;
  }
  linkstate = KoLS_PREPARED;
  return 0;
}

int KoMetaPersClass::Prepare() {
  if (GetBase() == nullptr) {
    return KoERR_NOT_ASSIGNED;
  }
  if (IsPrepared(linkstate)) {
    return 0;
  }
  if (const int steps = PrepareClassSteps(); steps != 0) {
    if (linkstate != KoLS_NEW) {
      linkstate = KoLS_LINKED;
    }
    // A stored layout the compiled class disagrees with keeps its own answer.
    return steps == KoERR_TIMESTAMP ? steps : KoERR_NOT_LINKED;
  }
  int rc = 0;
  // Runtime indexes are built only when there are none, so a repeated preparation adds no
  // duplicates. Clones of the persistent bases' indexes come first, in the order of the bases,
  // then those of the class's own descriptions; the key image follows this order. A base whose
  // list is still empty gives nothing.
  if (indexes.GetNum() == 0) {
    for (long i = 0; rc == 0 && i < inherits.GetNum(); ++i) {
      KoMetaClass* base = inherits.At(static_cast<size_t>(i))->baseclass;
      KoMetaPersClass* pbase = base != nullptr ? base->AsMetaPersClass() : nullptr;
      // A base's index keeps its indexed class: objects of this class are keyed in the base's tree.
      for (long j = 0; pbase != nullptr && rc == 0 && j < pbase->indexes.GetNum(); ++j) {
        // The clone is a top part and so has no parent. Preparing it against this class looks up
        // where the member lies in this class's record; if that fails nothing else holds the clone
        // yet, so it is deleted here.
        KoIndexMP* clone = pbase->indexes.At(static_cast<size_t>(j))->Clone(nullptr);
        rc = clone->Prepare(this, nullptr);
        if (rc == 0) {
          rc = AppendIndexMP(clone);
        } else {
          delete clone;
        }
      }
    }
    for (long i = 0; rc == 0 && i < idxdescs.GetNum(); ++i) {
      rc = idxdescs.At(static_cast<size_t>(i))->Prepare(this);
    }
  }
  if (rc != 0) {
    indexes.DeleteAll();  // built again whole at the next preparation
  }
  linkstate = rc == 0 ? KoLS_PREPARED : KoLS_LINKED;
  return rc;
}

// The end of every description's link: a recorded check error fails a link that went well, and
// a failed link leaves the description new, to be linked again.
namespace {
template <class Desc>
int FinishLink(Desc* desc, int rc) {
  if (rc == 0 && desc->linkerror != 0) rc = desc->linkerror;
  if (rc != 0) desc->linkstate = KoLS_NEW;
  return rc;
}
}  // namespace

int KoMetaOnDemand::Link(short resolve) {
  KoMetaType* self = nullptr;
  int rc = LinkCommon(resolve, self);
  if (rc != 0) {
    return rc < 0 ? rc : 0;
  }
  KoClassDict* dict = GetDict();
  if (dict == nullptr) {
    linkstate = KoLS_NEW;
    return KoERR_NOT_ASSIGNED;
  }
  KoMetaType* found = nullptr;
  {
    KoNoPrepareScope scope(dict);
    // Without a stored id the name decides; with one, the newest version of that class number is
    // taken, so a reference follows its class through later versions.
    rc = LinkOdReg == KoClassId() ? dict->Get(&found, linkname) : dict->GetNewestVersion(&found, LinkOdReg.classNumber);
  }
  if (rc == 0 && found == nullptr) {
    rc = KoERR_DESC_NOT_FOUND;
  }
  if (rc != 0) {
    linkstate = KoLS_NEW;
    return rc;
  }
  if (resolve) {
    KoLinkChecker::CheckAlreadySet(linkerror, linkedclass, found);
    KoLinkChecker::CheckLinkName(linkerror, found, linkname);
    KoLinkChecker::CheckClassType(linkerror, found, KoNUM_METAPERSCLASS);
    KoLinkChecker::CheckNewer(this, found, LinkOdReg);
    rc = found->Link(1);
  } else {
    // A stored id is kept even when the lookup found a newer version: LinkOdReg may then name an
    // older version than linkedclass points to. Class sets and container sets below take over the
    // found id each time.
    if (LinkOdReg == KoClassId()) {
      LinkOdReg = found->descid;
    }
    linkedclass = found;
  }
  return FinishLink(this, rc);
}

int KoMetaOnDemand::Prepare() {
  const int rc = PreparePlain();
  if (rc != 0) {
    return rc;
  }
  // A reference a generic image holds is a generic one, built in place. An application's type
  // takes that room whatever size was set on the description (one made in memory with compiled
  // sizes); the dictionary's own types are compiled into every program and keep theirs.
  const bool generic = factory == nullptr && KoMakesGeneric(this);
  if (generic && (instsize == 0 || descid.classNumber >= KoNUM_FIRST_USER)) {
    instsize = sizeof(KoGenericOnDemand);
  } else if (instsize == 0) {
    instsize = sizeof(KoOnDemand);
  }
  recordkind = KoRK_FIXED;
  disklen = static_cast<int32_t>(DiskLen(kRefType, 1));
  linkstate = KoLS_PREPARED;
  return 0;
}

int KoMetaSet::Prepare() {
  if (IsPrepared(linkstate)) {
    return 0;
  }
  const int rc = PreparePlain();
  if (rc == KoERR_NOT_LINKED) {
    return 0;  // tried again on the next call
  }
  if (rc != 0) {
    return rc;
  }
  // A generic set takes the room it needs in a generic image: an application's set whatever size
  // was set on the description (one made in memory with compiled sizes), the dictionary's own
  // sets only when they have none (they are compiled into every program).
  if (const uint32_t generic = GetInstanceSize();
      generic != 0 && (instsize == 0 || descid.classNumber >= KoNUM_FIRST_USER)) {
    instsize = generic;
  }
  // A set's length varies with its content, so disklen is 0 and a member embedding the set adds no
  // fixed length.
  recordkind = KoRK_VARIABLE;
  disklen = 0;
  linkstate = KoLS_PREPARED;
  return 0;
}

int KoMetaClassSet::Link(short resolve) {
  KoMetaType* self = nullptr;
  int rc = LinkCommon(resolve, self);
  if (rc != 0) {
    return rc < 0 ? rc : 0;
  }
  // A set without an item name is finished at this point: LinkCommon has moved its state on, and
  // itemdesc stays as it is.
  if (linkname == KoString(KoNO_LINK_NAME)) {
    return 0;
  }
  KoClassDict* dict = GetDict();
  if (dict == nullptr) {
    linkstate = KoLS_NEW;
    return KoERR_NOT_ASSIGNED;
  }
  KoMetaType* found = nullptr;
  {
    KoNoPrepareScope scope(dict);
    KoClassId id = LinkOdReg;
    // Only embedded items ask for an exact match, as their bytes follow the layout of the class
    // inside the owner's record.
    rc = dict->GetCD(&found, id, linkname, itemaccmeth == KoACC_EMBEDDED);
  }
  if (rc == 0 && found == nullptr) {
    rc = KoERR_DESC_NOT_FOUND;
  }
  if (rc == 0) {
    if (resolve) {
      KoLinkChecker::CheckAlreadySet(linkerror, itemdesc, found);
      KoLinkChecker::CheckLinkName(linkerror, found, linkname);
      KoLinkChecker::CheckClassType(linkerror, found, KoNUM_METACLASS);
      KoLinkChecker::CheckDeleted(this, LinkOdReg);
      rc = found->Link(1);
    } else {
      LinkOdReg = found->descid;
      rc = LinkItemType(found);
    }
  }
  return FinishLink(this, rc);
}

int KoMetaOnDemandSet::Link(short resolve) {
  KoMetaType* self = nullptr;
  int rc = LinkCommon(resolve, self);
  if (rc != 0) {
    return rc < 0 ? rc : 0;
  }
  KoClassDict* dict = GetDict();
  if (dict == nullptr) {
    linkstate = KoLS_NEW;
    return KoERR_NOT_ASSIGNED;
  }
  KoMetaType* found = nullptr;
  {
    KoNoPrepareScope scope(dict);
    rc = LinkOdReg == KoClassId() ? dict->Get(&found, linkname) : dict->GetNewestVersion(&found, LinkOdReg.classNumber);
  }
  // The kind is tested in both passes, because the pass with resolve 0 stores the result of
  // AsMetaOnDemand and would otherwise leave itemdesc null after a link reported as good.
  if (rc == 0 && (found == nullptr || found->AsMetaOnDemand() == nullptr)) {
    rc = found == nullptr ? KoERR_DESC_NOT_FOUND : KoERR_LINK_CLASSTYPE;
  }
  if (rc == 0) {
    if (resolve) {
      KoLinkChecker::CheckAlreadySet(linkerror, itemdesc, found);
      KoLinkChecker::CheckLinkName(linkerror, found, linkname);
      KoLinkChecker::CheckClassType(linkerror, found, KoNUM_METAONDEMAND);
      KoLinkChecker::CheckNewer(this, found, LinkOdReg);
      rc = found->Link(1);
    } else {
      if (LinkOdReg == KoClassId()) {
        LinkOdReg = found->descid;
      }
      itemdesc = found->AsMetaOnDemand();
    }
  }
  return FinishLink(this, rc);
}

int KoMetaContainerSet::Link(short resolve) {
  KoMetaType* self = nullptr;
  int rc = LinkCommon(resolve, self);
  if (rc != 0) {
    return rc < 0 ? rc : 0;
  }
  KoClassDict* dict = GetDict();
  if (dict == nullptr) {
    linkstate = KoLS_NEW;
    return KoERR_NOT_ASSIGNED;
  }
  KoMetaType* found = nullptr;
  {
    KoNoPrepareScope scope(dict);
    KoClassId id = LinkOdReg;
    rc = dict->GetCD(&found, id, linkname, 1);
  }
  if (rc == 0 && found == nullptr) {
    rc = KoERR_DESC_NOT_FOUND;
  }
  if (rc == 0) {
    if (resolve) {
      KoLinkChecker::CheckAlreadySet(linkerror, itemdesc, found);
      KoLinkChecker::CheckLinkName(linkerror, found, linkname);
    } else {
      LinkOdReg = found->descid;
      itemdesc = found;
    }
    // The item description is linked in both passes, so sets nested in sets are followed all the
    // way down. A chain that comes back to this set stops in LinkCommon, because the state was
    // moved before the item was visited.
    rc = found->Link(resolve);
  }
  return FinishLink(this, rc);
}

// ---- members ----

int KoMember::LinkStateRule(short resolve) {
  // Answers 1 when nothing is left for this pass and 0 after moving the state on. A new member
  // goes to KoLS_RESOLVED with resolve set and from there to KoLS_LINKED with resolve 0; if it is
  // linked without the first pass, a later resolve does nothing. The state moves before the work
  // is done, so a caller whose work fails must set it back to KoLS_NEW.
  if (!resolve) {
    if (linkstate == KoLS_LINKED || linkstate == KoLS_PREPARED) {
      return 1;
    }
    linkstate = KoLS_LINKED;
    return 0;
  }
  if (linkstate == KoLS_LINKED || linkstate == KoLS_PREPARED || linkstate == KoLS_RESOLVED) {
    return 1;
  }
  linkstate = KoLS_RESOLVED;
  return 0;
}

namespace {

KoClassDict* DictOf(const KoObject* o) {
  KoBase* base = o->GetBase();
  return base != nullptr && base->IsDictionary() ? static_cast<KoClassDict*>(base) : nullptr;
}

// The shared lookup of the member links: the description named by the member, found without
// preparing it. A lookup that yields nothing is -2003.
int LookUp(KoClassDict* dict, const KoClassId& stored, const KoString& name, unsigned short exact, KoMetaType*& found) {
  KoNoPrepareScope scope(dict);
  KoClassId id = stored;
  const int rc = dict->GetCD(&found, id, name, exact);
  if (rc == 0 && found == nullptr) {
    return KoERR_DESC_NOT_FOUND;
  }
  return rc;
}

// The link of a member that holds its item description directly (on-demand and container members):
// looked up by stored id and name, checked against the expected kind when resolving.
template <typename Member>
int LinkItemMember(Member* m, short resolve, unsigned short exact, uint16_t expected) {
  KoClassDict* dict = DictOf(m);
  if (dict == nullptr) {
    return KoERR_NOT_ASSIGNED;
  }
  if (m->LinkStateRule(resolve)) {
    return 0;
  }
  KoMetaType* found = nullptr;
  int rc = LookUp(dict, m->LinkOdReg, m->linkname, exact, found);
  if (rc == 0) {
    if (resolve) {
      KoLinkChecker::CheckAlreadySet(m->linkerror, m->linkeddesc, found);
      KoLinkChecker::CheckLinkName(m->linkerror, found, m->linkname);
      KoLinkChecker::CheckClassType(m->linkerror, found, expected);
      rc = found->Link(1);
    } else {
      m->LinkOdReg = found->descid;
      m->linkeddesc = found;
    }
  }
  if (rc != 0) {
    m->linkstate = KoLS_NEW;
  }
  return rc;
}

}  // namespace

int KoClassMember::Link(short resolve) {
  KoClassDict* dict = DictOf(this);
  if (dict == nullptr) {
    return KoERR_NOT_ASSIGNED;
  }
  if (LinkStateRule(resolve)) {
    return 0;
  }
  KoMetaType* found = nullptr;
  int rc = LookUp(dict, LinkOdReg, linkname, accmeth == KoACC_EMBEDDED, found);
  if (rc == 0) {
    if (resolve) {
      KoLinkChecker::CheckAlreadySet(linkerror, GetLinkedType(), found);
      KoLinkChecker::CheckLinkName(linkerror, found, linkname);
      KoLinkChecker::CheckClassType(linkerror, found, KoNUM_METACLASS);
      rc = found->Link(1);
    } else {
      LinkOdReg = found->descid;
      // The check made when resolving accepts both class kinds; SetLinkedClass is the stricter
      // test and refuses a non-persistent class for a persistent member, or the reverse, with
      // KoERR_LINK_CLASSTYPE.
      rc = SetLinkedClass(found);
    }
  }
  if (rc != 0) {
    linkstate = KoLS_NEW;
  }
  return rc;
}

int KoOnDemandMember::Link(short resolve) { return LinkItemMember(this, resolve, 0, KoNUM_METAONDEMAND); }

int KoContainerMember::Link(short resolve) { return LinkItemMember(this, resolve, 1, KoNUM_METACONTAINER); }

int KoTypeMember::Link(short resolve) {
  if (GetBase() == nullptr) {
    return KoERR_NOT_ASSIGNED;
  }
  LinkStateRule(resolve);
  return 0;
}

KoMetaType* KoPersClassMember::GetLinkedType() const { return linkedclass; }
KoMetaClass* KoPersClassMember::LinkedClass() const { return linkedclass; }
KoMetaType* KoNonPersClassMember::GetLinkedType() const { return linkedclass; }
KoMetaClass* KoNonPersClassMember::LinkedClass() const { return linkedclass; }

int KoPersClassMember::SetLinkedClass(KoMetaType* desc) {
  KoMetaPersClass* c = desc != nullptr ? desc->AsMetaPersClass() : nullptr;
  if (c == nullptr) {
    return KoERR_LINK_CLASSTYPE;
  }
  linkedclass = c;
  return 0;
}

int KoNonPersClassMember::SetLinkedClass(KoMetaType* desc) {
  KoMetaNonPersClass* c = desc != nullptr ? desc->AsMetaNonPersClass() : nullptr;
  if (c == nullptr) {
    return KoERR_LINK_CLASSTYPE;
  }
  linkedclass = c;
  return 0;
}

int KoPersClassMember::NeedsGeneric() {
  // A class held by pointer does not count, because its object takes no room inside this member.
  return linkedclass != nullptr && accmeth == KoACC_EMBEDDED ? linkedclass->NeedsGeneric() : 0;
}

int KoMember::Prepare() {
  if (GetBase() == nullptr) {
    return KoERR_NOT_ASSIGNED;
  }
  if (linkstate == KoLS_PREPARED) {
    return 0;
  }
  // KoLS_RESOLVED is not enough here: the pointer to the linked description is set only by the
  // pass with resolve 0.
  if (linkstate != KoLS_LINKED) {
    return KoERR_NOT_LINKED;
  }
  KoMetaType* linked = GetLinkedType();
  const bool classKind = AsClassMember() != nullptr;
  // Embedded means here that the value takes room in the owner. Non-persistent class members and
  // on-demand members count as such whatever their access method, and containers unless they are
  // held by pointer.
  const bool embedded = AsNonPersClassMember() != nullptr || (AsPersClassMember() != nullptr && accmeth == KoACC_EMBEDDED) ||
                        AsOnDemandMember() != nullptr ||
                        (AsContainerMember() != nullptr && accmeth != KoACC_POINTER);
  if (embedded || AsContainerMember() != nullptr) {
    if (linked == nullptr) {
      return KoERR_NOT_LINKED;
    }
    // The linked description goes first because its instsize, disklen and recordkind enter this
    // member's figures. Members that point to a persistent class skip this step, which lets a
    // class refer to itself.
    const int rc = linked->Prepare();
    if (rc != 0) {
      return rc;
    }
    // A zero answer is not proof enough: KoMetaSet::Prepare also returns 0 when the set could not
    // be linked, and its sizes would then be unset.
    if (!IsPrepared(linked->linkstate)) {
      return KoERR_NOT_LINKED;
    }
  }
  const uint32_t n = NumArrItems;
  uint64_t size = 0;
  if (!IsStored()) {
    recordkind = KoRK_NOT_STORED;
    disklen = 0;
  } else if (embedded) {
    recordkind = linked->recordkind;
    // Three embedded values of 20 bytes give 60; a set with disklen 0 gives 0 and hands on its
    // variable kind.
    disklen = static_cast<uint32_t>(uint64_t(n) * static_cast<uint32_t>(linked->disklen));
  } else if (classKind) {
    // A class held by pointer is stored as a reference, a container held by pointer as an object
    // id alone, and a plain type held by pointer as an object id plus a class id.
    recordkind = KoRK_FIXED;
    disklen = DiskLen(kRefType, n);
  } else if (AsContainerMember() != nullptr) {
    recordkind = KoRK_FIXED;
    disklen = DiskLen(kObjIdType, n);
  } else if (KoTypeMember* t = AsTypeMember()) {
    if (!KoTypeMgr::IsValidType(t->typeId)) {
      // An invalid type is no error: the member gets KoRK_NONE, has no length on disk or in
      // memory, and still ends prepared.
      recordkind = KoRK_NONE;
      disklen = 0;
    } else if (accmeth == KoACC_POINTER) {
      recordkind = KoRK_FIXED;
      disklen = DiskLen(kObjIdType, n) + DiskLen(kClassIdType, n);
    } else if (KoTypeMgr::IsFixed(t->typeId)) {
      recordkind = KoRK_FIXED;
      disklen = DiskLen(t->typeId, n);
    } else {
      recordkind = KoRK_VARIABLE;
      disklen = 0;
    }
  }
  if (storageclass == KoSTORAGE_STATIC) {
    size = 0;
  } else if (embedded) {
    size = uint64_t(n) * linked->instsize;
  } else if (classKind || AsContainerMember() != nullptr) {
    size = uint64_t(n) * sizeof(void*);
  } else if (KoTypeMember* t = AsTypeMember()) {
    if (KoTypeMgr::IsValidType(t->typeId)) {
      size = accmeth == KoACC_POINTER ? uint64_t(n) * sizeof(void*) : uint64_t(n) * KoTypeMgr::MemLenGet(t->typeId, 1);
    }
  }
  // The product is formed in 64 bits so that this test can see an overflow: 65536 items of 65536
  // bytes make 4294967296, one more than memsize can hold. The member then stays linked but not
  // prepared.
  if (size > std::numeric_limits<uint32_t>::max()) {
    return KoERR_NOT_LINKED;
  }
  memsize = static_cast<uint32_t>(size);
  linkstate = KoLS_PREPARED;
  return 0;
}

int KoInherit::Link(short resolve) {
  KoClassDict* dict = DictOf(this);
  if (dict == nullptr) {
    return KoERR_NOT_ASSIGNED;
  }
  if (classname.Length() == 0) {
    return 0;
  }
  // A base already set is used without a lookup. There is no link state here, so the checks run on
  // each call with resolve set, and it is the state of the found class that ends any repetition.
  KoMetaType* found = baseclass;
  if (found == nullptr) {
    const int rc = LookUp(dict, LinkOdReg, classname, 1, found);
    if (rc != 0) {
      return rc;
    }
  }
  if (resolve) {
    if (classname != found->typeName) {
      return KoERR_LINK_LINKNAME;
    }
    if (found->AsMetaPersClass() == nullptr && found->AsMetaNonPersClass() == nullptr) {
      return KoERR_LINK_CLASSTYPE;
    }
    return found->Link(1);
  }
  if (found->AsMetaClass() == nullptr) {
    return KoERR_LINK_CLASSTYPE;
  }
  LinkOdReg = found->descid;
  baseclass = found->AsMetaClass();
  return 0;
}

int KoInherit::ReadStaticDesc(const KoStaticInherit* s) {
  attr = s->attr;
  if (s->baseName != nullptr) {
    classname = s->baseName;
  }
  return 0;
}

int KoMember::ReadStaticDesc(const KoStaticMember* s) {
  if (s->name != nullptr) {
    membername = s->name;
  }
  accmeth = s->accmeth;
  accspec = s->accspec;
  storageclass = s->storageclass;
  modifier = s->modifier;
  NumArrItems = s->numArrItems;
  return 0;
}

int KoClassMember::ReadStaticDesc(const KoStaticMember* s) {
  KoMember::ReadStaticDesc(s);
  if (s->linkname != nullptr) {
    linkname = s->linkname;
  }
  return 0;
}

int KoOnDemandMember::ReadStaticDesc(const KoStaticMember* s) {
  KoMember::ReadStaticDesc(s);
  if (s->linkname != nullptr) {
    linkname = s->linkname;
  }
  // A pointer from an earlier link is dropped, because after a change of linkname CheckAlreadySet
  // would compare the new target with the old one and record an error.
  linkeddesc = nullptr;
  return 0;
}

int KoContainerMember::ReadStaticDesc(const KoStaticMember* s) {
  KoMember::ReadStaticDesc(s);
  if (s->linkname != nullptr) {
    linkname = s->linkname;
  }
  linkeddesc = nullptr;
  return 0;
}

int KoTypeMember::ReadStaticDesc(const KoStaticMember* s) {
  KoMember::ReadStaticDesc(s);
  // Only the low byte is taken as the type: 0x0111 becomes 0x11, which is 17.
  typeId = static_cast<KoTypeId>(s->typeId & 0xFF);
  return 0;
}

int FindMemberByName(KoMetaClass* paramClass, KoMetaClass* searchClass, const KoString& name, KoMember*& member,
                     KoMemberParam*& param) {
  member = nullptr;
  param = nullptr;
  KoMember* match = nullptr;
  // The nearest class wins: searchClass itself, then its first base, that base's first base and so
  // on. Second and further bases are not searched, so a name found only there gives
  // KoERR_MEMBER_NOT_FOUND.
  for (KoMetaClass* c = searchClass; c != nullptr && match == nullptr;) {
    for (long i = 0; i < c->GetNumMember(); ++i) {
      KoMember* m = c->member.At(static_cast<size_t>(i));
      if (m->membername == name) {
        match = m;
        break;
      }
    }
    if (match == nullptr) {
      c = c->GetNumInherit() > 0 ? c->inherits.At(0)->baseclass : nullptr;
    }
  }
  if (match == nullptr) {
    return KoERR_MEMBER_NOT_FOUND;
  }
  // The parameter that wraps this very member object; by its object id for a member that the
  // parameter class holds as another object of the same stored member.
  auto find = [&](KoMetaClass* c, KoMemberParam*& out) {
    for (long i = 0; i < c->GetNumMemberParam(); ++i) {
      if (c->memberparams.At(static_cast<size_t>(i))->member == match) {
        out = c->memberparams.At(static_cast<size_t>(i));
        return 0;
      }
    }
    return match->HasObjId() ? c->FindMemberParam(out, match->GetObjId()) : KoERR_SET_END;
  };
  KoMemberParam* p = nullptr;
  // paramClass is preferred, and the second search runs only when the first fails. The parameter
  // may then belong to searchClass, so its recpos fits the records of that class and not
  // necessarily those of paramClass.
  if (find(paramClass, p) != 0 && find(searchClass, p) != 0) {
    return KoERR_MEMBER_NOT_FOUND;
  }
  // Both outputs are written only here, so after an error they are null.
  member = match;
  param = p;
  return 0;
}
