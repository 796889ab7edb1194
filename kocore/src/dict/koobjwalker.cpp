// Visitors of descriptions, members and index entries, and the object walker.
#include "kocore/koobjwalker.h"

#include "dict/koindexdesc.h"
#include "dict/komember.h"
#include "dict/norequests.h"
#include "kocore/koobjectset.h"
#include "kocore/koondemand.h"
#include "kocore/koondemandset.h"
#include "kocore/koset.h"
#include "object/objresolver.h"

namespace {
// Negative, so the loops that stop only on rc < 0 end on it too.
constexpr int kNullArgument = -2002;
}

KoMetaTypeFunctor::~KoMetaTypeFunctor() = default;
// The description picks its handler itself: Accept calls back with the Handle function of its own
// class. The pointer must not be null.
void KoMetaTypeFunctor::operator()(KoMetaType* d) { d->Accept(*this); }
// Each default hands the description to the handler of the next more general kind, so a functor
// need only handle the level it cares about. A KoMetaPersClassSet passes through
// HandleKoMetaClassSet, HandleKoMetaSet and HandleKoMetaContainer and ends in HandleKoMetaType.
void KoMetaTypeFunctor::HandleKoMetaClass(KoMetaClass* d) { HandleKoMetaType(d); }
void KoMetaTypeFunctor::HandleKoMetaPersClass(KoMetaPersClass* d) { HandleKoMetaClass(d); }
void KoMetaTypeFunctor::HandleKoMetaNonPersClass(KoMetaNonPersClass* d) { HandleKoMetaClass(d); }
void KoMetaTypeFunctor::HandleKoMetaOnDemand(KoMetaOnDemand* d) { HandleKoMetaType(d); }
void KoMetaTypeFunctor::HandleKoMetaContainer(KoMetaContainer* d) { HandleKoMetaType(d); }
void KoMetaTypeFunctor::HandleKoMetaSet(KoMetaSet* d) { HandleKoMetaContainer(d); }
void KoMetaTypeFunctor::HandleKoMetaClassSet(KoMetaClassSet* d) { HandleKoMetaSet(d); }
void KoMetaTypeFunctor::HandleKoMetaPersClassSet(KoMetaPersClassSet* d) { HandleKoMetaClassSet(d); }
void KoMetaTypeFunctor::HandleKoMetaNonPersClassSet(KoMetaNonPersClassSet* d) { HandleKoMetaClassSet(d); }
void KoMetaTypeFunctor::HandleKoMetaTypeSet(KoMetaTypeSet* d) { HandleKoMetaSet(d); }
void KoMetaTypeFunctor::HandleKoMetaOnDemandSet(KoMetaOnDemandSet* d) { HandleKoMetaSet(d); }
void KoMetaTypeFunctor::HandleKoMetaContainerSet(KoMetaContainerSet* d) { HandleKoMetaSet(d); }

KoMemberFunctor::~KoMemberFunctor() = default;
void KoMemberFunctor::operator()(KoMember* m) { m->Accept(*this); }
void KoMemberFunctor::HandleKoClassMember(KoClassMember* m) { HandleKoMember(m); }
void KoMemberFunctor::HandleKoPersClassMember(KoPersClassMember* m) { HandleKoClassMember(m); }
void KoMemberFunctor::HandleKoNonPersClassMember(KoNonPersClassMember* m) { HandleKoClassMember(m); }
void KoMemberFunctor::HandleKoOnDemandMember(KoOnDemandMember* m) { HandleKoMember(m); }
void KoMemberFunctor::HandleKoTypeMember(KoTypeMember* m) { HandleKoMember(m); }
void KoMemberFunctor::HandleKoContainerMember(KoContainerMember* m) { HandleKoMember(m); }

KoIdxEntryFunctor::~KoIdxEntryFunctor() = default;
void KoIdxEntryFunctor::operator()(KoIdxEntry* e) { e->Accept(*this); }
void KoIdxEntryFunctor::HandleKoIdxMemberEntry(KoIdxMemberEntry* e) { HandleKoIdxEntry(e); }
void KoIdxEntryFunctor::HandleKoIdxClassEntry(KoIdxClassEntry* e) { HandleKoIdxEntry(e); }
void KoIdxEntryFunctor::HandleKoIdxCompoundEntry(KoIdxCompoundEntry* e) { HandleKoIdxEntry(e); }

// Each kind needs an Accept of its own: a class without one would inherit that of its base and be
// handled as the base kind.
void KoMetaType::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaType(this); }
void KoMetaClass::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaClass(this); }
void KoMetaPersClass::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaPersClass(this); }
void KoMetaNonPersClass::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaNonPersClass(this); }
void KoMetaOnDemand::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaOnDemand(this); }
void KoMetaContainer::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaContainer(this); }
void KoMetaSet::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaSet(this); }
void KoMetaClassSet::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaClassSet(this); }
void KoMetaPersClassSet::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaPersClassSet(this); }
void KoMetaNonPersClassSet::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaNonPersClassSet(this); }
void KoMetaTypeSet::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaTypeSet(this); }
void KoMetaOnDemandSet::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaOnDemandSet(this); }
void KoMetaContainerSet::Accept(KoMetaTypeFunctor& f) { f.HandleKoMetaContainerSet(this); }

void KoMember::Accept(KoMemberFunctor& f) { f.HandleKoMember(this); }
void KoClassMember::Accept(KoMemberFunctor& f) { f.HandleKoClassMember(this); }
void KoPersClassMember::Accept(KoMemberFunctor& f) { f.HandleKoPersClassMember(this); }
void KoNonPersClassMember::Accept(KoMemberFunctor& f) { f.HandleKoNonPersClassMember(this); }
void KoOnDemandMember::Accept(KoMemberFunctor& f) { f.HandleKoOnDemandMember(this); }
void KoTypeMember::Accept(KoMemberFunctor& f) { f.HandleKoTypeMember(this); }
void KoContainerMember::Accept(KoMemberFunctor& f) { f.HandleKoContainerMember(this); }

void KoIdxEntry::Accept(KoIdxEntryFunctor& f) { f.HandleKoIdxEntry(this); }
void KoIdxMemberEntry::Accept(KoIdxEntryFunctor& f) { f.HandleKoIdxMemberEntry(this); }
void KoIdxClassEntry::Accept(KoIdxEntryFunctor& f) { f.HandleKoIdxClassEntry(this); }
void KoIdxCompoundEntry::Accept(KoIdxEntryFunctor& f) { f.HandleKoIdxCompoundEntry(this); }

// ---- walks driven by the descriptions ----

int KoMetaType::WalkMembers(void*, KoObjectWalker*) { return 0; }

// Reads the members at first up to, but not including, last: 2 and 5 give members 2, 3 and 4. A
// failing Get ends the loop without an error, so last may exceed the number of members. A class
// reached through a member reads the same two limits from the shared walker.
int KoMetaClass::WalkMembers(void* image, KoObjectWalker* walker) {
  for (unsigned p = walker->first; p < walker->last; ++p) {
    KoMemberParam* param = nullptr;
    if (memberparams.Get(param, static_cast<long>(p), 0) != 0) {
      break;
    }
    const int rc = param->WalkMember(image, walker);
    // Only a negative code stops the class; after a positive one the next member is still walked.
    if (rc < 0) {
      return rc;
    }
  }
  return 0;
}

int KoMetaOnDemand::WalkMembers(void* image, KoObjectWalker* walker) {
  return walker->HandleOnDemand(static_cast<KoOnDemand*>(image), this);
}
int KoMetaTypeSet::WalkMembers(void* image, KoObjectWalker* walker) {
  return walker->HandleTypeSet(static_cast<KoSet*>(image), this);
}
int KoMetaNonPersClassSet::WalkMembers(void* image, KoObjectWalker* walker) {
  return walker->HandleNonPersClassSet(static_cast<KoSet*>(image), this);
}
int KoMetaPersClassSet::WalkMembers(void* image, KoObjectWalker* walker) {
  // An object set takes the overload that pairs each Get with an Unget, while a plain set is read
  // in place with GetAt. The question must come before the cast to KoSet.
  if (KoObjectSet* objects = KoSetImageAt(image)->AsObjectSet()) return walker->HandlePersClassSet(objects, this);
  return walker->HandlePersClassSet(static_cast<KoSet*>(image), this);
}
int KoMetaOnDemandSet::WalkMembers(void* image, KoObjectWalker* walker) {
  if (KoObjectSet* objects = KoSetImageAt(image)->AsObjectSet()) {
    // References kept by the base object set itself are not walked; they are not misread either.
    auto* references = dynamic_cast<KoOnDemandSet*>(objects);
    return references != nullptr ? walker->HandleOnDemandSet(references, this) : KoERR_NOT_IMPLEMENTED;
  }
  return walker->HandleOnDemandSet(static_cast<KoSet*>(image), this);
}

int KoMemberParam::WalkMember(void* image, KoObjectWalker* walker) {
  // The offset leads from the start of the image to the member: 24 in an image at 0x1000 gives
  // 0x1018. The call goes through HandleMember, which unrolls arrays before the member's type is
  // looked at.
  return walker->HandleMember(static_cast<uint8_t*>(image) + offset, member);
}

int KoMember::WalkMember(void* address, KoObjectWalker* walker) {
  KoMetaType* linked = GetLinkedType();
  // The member's address becomes the image of the linked type, whose WalkMembers then picks the
  // handler for a reference or a set.
  return linked != nullptr ? linked->WalkMembers(address, walker) : KoERR_NOT_LINKED;
}

int KoTypeMember::WalkMember(void* address, KoObjectWalker* walker) {
  // The last argument is 0 for a value held directly by a member; HandleTypeSet passes 1 for an
  // element of a set.
  return walker->HandleBaseType(address, typeId, 0);
}

int KoClassMember::WalkMember(void* address, KoObjectWalker* walker) {
  KoMetaClass* linked = LinkedClass();
  if (linked == nullptr) {
    return KoERR_NOT_LINKED;
  }
  // With KoACC_POINTER the address holds a pointer to a separate object, which needs a persistent
  // class description. Otherwise the object lies inside the image at this very address.
  if (accmeth == KoACC_POINTER) {
    KoMetaPersClass* pc = linked->AsMetaPersClass();
    return pc != nullptr ? walker->HandleKoObjectPtr(static_cast<KoObject**>(address), pc) : KoERR_NOT_LINKED;
  }
  return walker->HandleEmbeddedObject(address, linked);
}

// ---- the walker ----

KoObjectWalker::~KoObjectWalker() = default;

// Tests and records in one step: insert reports false in second when the address is already there,
// so the first call for an address answers false and later ones true.
bool KoObjectWalker::Visited(const void* object) { return !visited_.insert(object).second; }

int KoObjectWalker::operator()(KoMetaClass* cls, KoObject* object) {
  if (cls == nullptr || object == nullptr) {
    return kNullArgument;
  }
  return (*this)(cls, object->GetBaseAddress());
}

// Control alternates between descriptions and walker: WalkMembers finds the members, HandleMember
// gets each address, the member chooses a handler, and the handler calls WalkMembers of the next
// class with its image.
int KoObjectWalker::operator()(KoMetaClass* cls, void* image) {
  if (cls == nullptr || image == nullptr) {
    return kNullArgument;
  }
  // The visited set belongs to one walk from the top: cycles end, and a later walk starts anew.
  const bool top = depth_ == 0;
  if (top) {
    visited_.clear();
    // The start counts as visited as well. If A points to B and B back to A, the walk ends at the
    // second A instead of going through its members again.
    visited_.insert(image);
  }
  // While depth_ is above 0, a handler may call this operator again without emptying the visited
  // set of the walk in progress.
  ++depth_;
  int rc = cls->WalkMembers(image, this);
  --depth_;
  // KoERR_SET_END is an orderly end of the walk, so the caller sees success.
  if (rc == KoERR_SET_END) {
    rc = 0;
  }
  return rc;
}

int KoObjectWalker::HandleMember(void* address, KoMember* member) {
  if (address == nullptr || member == nullptr) {
    return kNullArgument;
  }
  if ((member->modifier & KoMOD_ARRAY) == 0) {
    return member->WalkMember(address, this);
  }
  const uint32_t stride = member->Stride();
  for (uint32_t i = 0; i < member->NumArrItems; ++i) {
    // The index is widened before the multiplication, as a 32-bit product could wrap: element
    // 70000 with a stride of 65536 lies at 4587520000, above the 32-bit limit.
    int rc = HandleArrayElement(static_cast<uint8_t*>(address) + uint64_t(i) * stride, member, i);
    // KoERR_SET_END ends only this element and the next one follows. Any other nonzero code,
    // positive ones included, leaves the array.
    if (rc == KoERR_SET_END) {
      rc = 0;
    }
    if (rc != 0) {
      return rc;
    }
  }
  return 0;
}

int KoObjectWalker::HandleArrayElement(void* address, KoMember* member, unsigned long) {
  if (address == nullptr || member == nullptr) {
    return kNullArgument;
  }
  // Calls the member directly: HandleMember would see the array flag again and start the same
  // array anew at each element, without end.
  return member->WalkMember(address, this);
}

int KoObjectWalker::HandleKoObjectPtr(KoObject** pointer, KoMetaPersClass* cls) {
  if (pointer == nullptr || cls == nullptr) {
    return kNullArgument;
  }
  KoObject* object = *pointer;
  // The null test must come first, since the second test reads the object. An object reached by
  // several pointers is walked at the first one only.
  if (object == nullptr || Visited(object->GetBaseAddress())) {
    return 0;
  }
  ++depth_;
  // The members come from the class named by the reference, not from the object's own class, so
  // members that only a derived class adds are not visited.
  const int rc = cls->WalkMembers(object->GetBaseAddress(), this);
  --depth_;
  return rc;
}

int KoObjectWalker::HandleEmbeddedObject(void* address, KoMetaClass* cls) {
  if (address == nullptr || cls == nullptr) {
    return kNullArgument;
  }
  // No Visited test here: an embedded object at offset 0 has the same address as its owner, which
  // may already be recorded, and would be skipped by mistake.
  ++depth_;
  const int rc = cls->WalkMembers(address, this);
  --depth_;
  return rc;
}

int KoObjectWalker::HandleOnDemand(KoOnDemand* ref, KoMetaOnDemand* desc) {
  if (ref == nullptr || desc == nullptr) {
    return kNullArgument;
  }
  // The link is tested before the reference, so a missing description is reported even when the
  // reference is unset.
  KoMetaPersClass* cls = desc->linkedclass != nullptr ? desc->linkedclass->AsMetaPersClass() : nullptr;
  if (cls == nullptr) {
    return KoERR_NOT_LINKED;
  }
  // Without a resolver references are not followed, and the walk stays within what is reachable by
  // pointers and embedding.
  if (!ref->IsSet() || resolver == nullptr) {
    return 0;
  }
  KoObject* object = nullptr;
  const int rc = resolver->Get(ref->GetRef(), object);
  if (rc != 0) {
    return rc;
  }
  // The result is kept until Forget has run, so the object is given up after a failed walk too,
  // and not before its members have been read.
  const int handled = HandleKoObjectPtr(&object, cls);
  resolver->Forget(object);
  return handled;
}

int KoObjectWalker::HandleTypeSet(KoSet* set, KoMetaTypeSet* desc) {
  if (set == nullptr || desc == nullptr) {
    return kNullArgument;
  }
  // Without a type manager the values are passed over, and that counts as success.
  if (typemgr == nullptr) {
    return 0;
  }
  for (uint32_t i = 0;; ++i) {
    void* value = nullptr;
    // Any nonzero answer counts as the end of the set. With three elements, positions 0 to 2
    // deliver values and position 3 ends the loop.
    if (set->GetAt(i, value) != 0) {
      return 0;
    }
    const int rc = HandleBaseType(value, desc->typeId, 1);
    if (rc != 0) {
      return rc == KoERR_SET_END ? 0 : rc;
    }
  }
}

int KoObjectWalker::HandleNonPersClassSet(KoSet* set, KoMetaNonPersClassSet* desc) {
  if (set == nullptr || desc == nullptr) {
    return kNullArgument;
  }
  // An unlinked element description is an error even if the set is empty.
  if (desc->itemdesc == nullptr) {
    return KoERR_NOT_LINKED;
  }
  for (uint32_t i = 0;; ++i) {
    void* element = nullptr;
    if (set->GetAt(i, element) != 0) {
      return 0;
    }
    HandleEmbeddedObject(element, desc->itemdesc);
  }
}

int KoObjectWalker::HandlePersClassSet(KoSet* set, KoMetaPersClassSet* desc) {
  if (set == nullptr || desc == nullptr) {
    return kNullArgument;
  }
  KoMetaPersClass* cls = desc->itemdesc != nullptr ? desc->itemdesc->AsMetaPersClass() : nullptr;
  if (cls == nullptr) {
    return KoERR_NOT_LINKED;
  }
  for (uint32_t i = 0;; ++i) {
    void* element = nullptr;
    if (set->GetAt(i, element) != 0) {
      return 0;
    }
    // The element is the object pointer itself, while HandleKoObjectPtr expects the address of
    // one; the local variable supplies it.
    KoObject* object = static_cast<KoObject*>(element);
    HandleKoObjectPtr(&object, cls);
  }
}

int KoObjectWalker::HandleOnDemandSet(KoSet* set, KoMetaOnDemandSet* desc) {
  if (set == nullptr || desc == nullptr) {
    return kNullArgument;
  }
  if (desc->itemdesc == nullptr) {
    return KoERR_NOT_LINKED;
  }
  for (uint32_t i = 0;; ++i) {
    void* element = nullptr;
    if (set->GetAt(i, element) != 0) {
      return 0;
    }
    // Elements are references stored in the set, handled like a reference member. Unset ones
    // answer 0 and the loop goes on.
    const int rc = HandleOnDemand(static_cast<KoOnDemand*>(element), desc->itemdesc);
    if (rc < 0) {
      return rc;
    }
  }
}

int KoObjectWalker::HandlePersClassSet(KoObjectSet* set, KoMetaPersClassSet* desc) {
  if (set == nullptr || desc == nullptr) {
    return kNullArgument;
  }
  KoMetaPersClass* cls = desc->itemdesc != nullptr ? desc->itemdesc->AsMetaPersClass() : nullptr;
  if (cls == nullptr) {
    return KoERR_NOT_LINKED;
  }
  // One pair of lock and watch specs serves the whole loop, and Unget receives the same pair as
  // Get.
  KoNoRequests none;
  for (int32_t i = 0;; ++i) {
    KoObject* object = nullptr;
    const int rc = set->Get(object, i, KoSM_START, &none.lock, &none.watch);
    // A null element takes up a position but delivers no object, so there is nothing to give back.
    // In a set of A, null and C, position 1 is skipped and C is still reached at position 2.
    if (rc == KoSET_NULL_ELEMENT) {
      continue;
    }
    if (rc != 0) {
      // Unlike the GetAt loops, this one tells the end of the set from a failed read, which goes
      // to the caller.
      return rc == KoERR_SET_END ? 0 : rc;
    }
    HandleKoObjectPtr(&object, cls);
    // Balances the Get above, also when the object had been visited before and was not walked
    // again.
    set->Unget(object, &none.lock, &none.watch);
  }
}

int KoObjectWalker::HandleOnDemandSet(KoOnDemandSet* set, KoMetaOnDemandSet* desc) {
  if (set == nullptr || desc == nullptr) {
    return kNullArgument;
  }
  if (desc->itemdesc == nullptr) {
    return KoERR_NOT_LINKED;
  }
  KoNoRequests none;
  // One reference is reused for all positions, so each element must be given back before the next
  // Get fills it.
  KoOnDemand element;
  for (int32_t i = 0;; ++i) {
    int rc = set->Get(element, i, KoSM_START, &none.lock, &none.watch);
    if (rc != 0) {
      return rc == KoERR_SET_END ? 0 : rc;
    }
    rc = HandleOnDemand(&element, desc->itemdesc);
    // Stands before the test of rc, so that an element whose handling failed is given back as
    // well.
    set->Unget(element, &none.lock, &none.watch);
    if (rc < 0) {
      return rc;
    }
  }
}
