#include "dict/kogeneric.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <new>

#include "dict/koclassdict.h"
#include "dict/komember.h"
#include "kocore/koobjwalker.h"
#include "kocore/koondemandset.h"
#include "kotypes/kotypemgr.h"

namespace {

// Values a type member holds in place; a member of pointers to values holds null pointers (the
// image is zero-filled), which no constructor or destructor touches.
bool HoldsValues(KoTypeMember* member) { return member->accmeth != KoACC_POINTER && member->NumArrItems != 0; }

// Runs a type's constructor or destructor over count values lying back to back.
void EachValue(void (*call)(void*, uint32_t, uint32_t), void* address, KoTypeId type, unsigned long count) {
  if (call != nullptr && count != 0) {
    call(address, static_cast<uint32_t>(count), KoTypeMgr::MemLenGet(type, 1));
  }
}

// Whether the description's generic set of values can be made: values of a fixed-length type
// kept in the set, in one of the three stores.
bool KoGenericValueSetFits(const KoMetaTypeSet* desc) {
  return desc != nullptr && KoTypeMgr::IsValidType(desc->typeId) && KoTypeMgr::IsFixed(desc->typeId) &&
         desc->itemaccmeth == KoACC_EMBEDDED && desc->settype >= KoST_CSET && desc->settype <= KoST_HSET;
}

// The two walks over a generic object's image: building its members in a zero-filled image and
// tearing them down again. Building first checks the whole image (every type code valid, no
// member that cannot be built), so that it either builds every member or touches none and a
// failed build leaves nothing to tear down. Each walker is made for one walk: nothing is shared
// between walks or threads.
class KoGenericBuilder : public KoObjectWalker {
 public:
  // The object sets of the image are bound to base (may be null).
  KoGenericBuilder(KoTypeMgr* typeMgr, KoBase* base) : KoObjectWalker(typeMgr), base_(base) {}
  // Checks, then builds the members of the image; 0, -2014 or -2006 with nothing built.
  int Build(KoMetaClass* cls, void* image);

  int HandleMember(void* address, KoMember* member) override;
  int HandleArrayElement(void* address, KoMember* member, unsigned long index) override;
  int HandleBaseType(void* address, KoTypeId type, unsigned long count) override;
  int HandleKoObjectPtr(KoObject** pointer, KoMetaPersClass* cls) override;
  int HandleOnDemand(KoOnDemand* ref, KoMetaOnDemand* desc) override;
  int HandleTypeSet(KoSet* set, KoMetaTypeSet* desc) override;
  int HandleNonPersClassSet(KoSet* set, KoMetaNonPersClassSet* desc) override;
  int HandlePersClassSet(KoSet* set, KoMetaPersClassSet* desc) override;
  int HandleOnDemandSet(KoSet* set, KoMetaOnDemandSet* desc) override;

 private:
  int CheckSet(KoMetaSet* desc) const;
  KoBase* base_;
  bool checking_ = false;
};

class KoGenericDestroyer : public KoObjectWalker {
 public:
  explicit KoGenericDestroyer(KoTypeMgr* typeMgr) : KoObjectWalker(typeMgr) {}

  int HandleMember(void* address, KoMember* member) override;
  int HandleBaseType(void* address, KoTypeId type, unsigned long count) override;
  // A pointer that is set is cleared and its object loses the link the image held.
  int HandleKoObjectPtr(KoObject** pointer, KoMetaPersClass* cls) override;
  int HandleOnDemand(KoOnDemand* ref, KoMetaOnDemand* desc) override;
  int HandleTypeSet(KoSet* set, KoMetaTypeSet* desc) override;
  int HandleNonPersClassSet(KoSet* set, KoMetaNonPersClassSet* desc) override;
  int HandlePersClassSet(KoObjectSet* set, KoMetaPersClassSet* desc) override;
  int HandleOnDemandSet(KoOnDemandSet* set, KoMetaOnDemandSet* desc) override;
};


int KoGenericBuilder::Build(KoMetaClass* cls, void* image) {
  checking_ = true;
  int rc = (*this)(cls, image);
  checking_ = false;
  if (rc == 0) {
    rc = (*this)(cls, image);
    assert(rc == 0 && "a checked image builds");
  }
  return rc;
}

int KoGenericBuilder::HandleMember(void* address, KoMember* member) {
  if (KoTypeMember* typed = member != nullptr ? member->AsTypeMember() : nullptr) {
    return HoldsValues(typed) ? HandleBaseType(address, typed->typeId, typed->NumArrItems) : 0;
  }
  if (member != nullptr && (member->modifier & KoMOD_ARRAY) == 0) return HandleArrayElement(address, member, 0);
  return KoObjectWalker::HandleMember(address, member);
}

// The image holds no set yet: a set of objects or of lazy references goes straight to its
// handler, since the description's own walk asks the set at the address what kind it is.
int KoGenericBuilder::HandleArrayElement(void* address, KoMember* member, unsigned long index) {
  KoMetaType* linked = member != nullptr ? member->GetLinkedType() : nullptr;
  if (linked != nullptr && address != nullptr) {
    if (KoMetaPersClassSet* objects = linked->AsMetaPersClassSet())
      return HandlePersClassSet(static_cast<KoSet*>(address), objects);
    if (KoMetaOnDemandSet* refs = linked->AsMetaOnDemandSet()) return HandleOnDemandSet(static_cast<KoSet*>(address), refs);
  }
  return KoObjectWalker::HandleArrayElement(address, member, index);
}

int KoGenericBuilder::HandleBaseType(void* address, KoTypeId type, unsigned long count) {
  if (!KoTypeMgr::IsValidType(type)) return KoERR_NOT_CREATED;
  if (!checking_) EachValue(KoTypeMgr::ConstructorPtrGet(type), address, type, count);
  return 0;
}

int KoGenericBuilder::HandleKoObjectPtr(KoObject** pointer, KoMetaPersClass*) {
  if (!checking_) *pointer = nullptr;
  return 0;
}

int KoGenericBuilder::HandleOnDemand(KoOnDemand* ref, KoMetaOnDemand* desc) {
  if (!checking_) new (ref) KoGenericOnDemand(desc);
  return 0;
}

// A set is checked whole before anything is built: its description, and the room the image
// gives it. The set is built empty, so the default walk over its elements has nothing to do.
int KoGenericBuilder::CheckSet(KoMetaSet* desc) const {
  const int rc = KoGenericSetFits(desc);
  if (rc != 0) return rc;
  return desc->instsize >= KoGenericSetSize() ? 0 : KoERR_NOT_CREATED;
}

int KoGenericBuilder::HandleTypeSet(KoSet* set, KoMetaTypeSet* desc) {
  if (checking_) return CheckSet(desc);
  KoMakeGenericTypeSet(desc, set);
  return 0;
}
int KoGenericBuilder::HandleNonPersClassSet(KoSet* set, KoMetaNonPersClassSet* desc) {
  if (checking_) return CheckSet(desc);
  KoMakeGenericEmbeddedSet(desc, set);
  return 0;
}
int KoGenericBuilder::HandlePersClassSet(KoSet* set, KoMetaPersClassSet* desc) {
  if (checking_) return CheckSet(desc);
  KoMakeGenericObjectSet(desc, set, base_);
  return 0;
}
int KoGenericBuilder::HandleOnDemandSet(KoSet* set, KoMetaOnDemandSet* desc) {
  if (checking_) return CheckSet(desc);
  KoMakeGenericOnDemandSet(desc, set, base_);
  return 0;
}

int KoGenericDestroyer::HandleMember(void* address, KoMember* member) {
  if (KoTypeMember* typed = member != nullptr ? member->AsTypeMember() : nullptr) {
    return HoldsValues(typed) ? HandleBaseType(address, typed->typeId, typed->NumArrItems) : 0;
  }
  return KoObjectWalker::HandleMember(address, member);
}

int KoGenericDestroyer::HandleBaseType(void* address, KoTypeId type, unsigned long count) {
  if (KoTypeMgr::IsValidType(type)) EachValue(KoTypeMgr::DestructorPtrGet(type), address, type, count);
  return 0;
}

int KoGenericDestroyer::HandleKoObjectPtr(KoObject** pointer, KoMetaPersClass*) {
  KoObject* object = *pointer;
  *pointer = nullptr;
  if (object != nullptr) object->Forget();
  return 0;
}

int KoGenericDestroyer::HandleOnDemand(KoOnDemand* ref, KoMetaOnDemand*) {
  ref->~KoOnDemand();
  return 0;
}

// Each set tears down its own elements (texts, embedded images, references, links).
int KoGenericDestroyer::HandleTypeSet(KoSet* set, KoMetaTypeSet*) {
  set->~KoSet();
  return 0;
}
int KoGenericDestroyer::HandleNonPersClassSet(KoSet* set, KoMetaNonPersClassSet*) {
  set->~KoSet();
  return 0;
}
// The object sets give their elements' links back as they go.
int KoGenericDestroyer::HandlePersClassSet(KoObjectSet* set, KoMetaPersClassSet*) {
  set->~KoObjectSet();
  return 0;
}
int KoGenericDestroyer::HandleOnDemandSet(KoOnDemandSet* set, KoMetaOnDemandSet*) {
  set->~KoOnDemandSet();
  return 0;
}


// The units of max_align_t that hold size bytes; an image of no members still gets one.
size_t ImageUnits(uint32_t size) {
  return size == 0 ? 1 : (size_t(size) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
}

}  // namespace

bool KoMakesGeneric(const KoMetaType* desc) {
  const KoClassDict* dict = desc != nullptr ? desc->GetDict() : nullptr;
  return dict != nullptr && dict->IsGeneric() != 0;
}

int32_t KoGenericLayout(KoMetaType* desc, KoMember*) {
  if (desc == nullptr || (desc->linkstate != KoLS_LINKED && desc->linkstate != KoLS_PLAIN)) return -1;
  const uint64_t next = (uint64_t(desc->instsize) + KoGENERIC_ALIGN - 1) / KoGENERIC_ALIGN * KoGENERIC_ALIGN;
  return next <= uint64_t(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(next) : -1;
}

// ---- the generic object ----

KoGenericObject::KoGenericObject(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}

// The image is torn down whenever it was built: a new object that was never stored holds texts
// and links as well as a loaded one.
KoGenericObject::~KoGenericObject() {
  if (image_ != nullptr && desc_ != nullptr) {
    KoTypeMgr types;
    KoGenericDestroyer destroyer(&types);
    destroyer(desc_, image_.get());
  }
}

KoClassId KoGenericObject::GetClassId() const { return desc_ != nullptr ? desc_->descid : KoClassId(); }

KoMetaType* KoGenericObject::GetMetaType() { return desc_ != nullptr ? desc_->AsMetaPersClass() : nullptr; }

int KoGenericObject::Build(KoMetaPersClass* desc) {
  assert(image_ == nullptr && "an image is built once");
  if (desc == nullptr || desc->GetDict() == nullptr) return KoERR_NOT_CREATED;
  image_.reset(new (std::nothrow) std::max_align_t[ImageUnits(desc->instsize)]());
  if (image_ == nullptr) return KoERR_NOT_CREATED;
  imagesize_ = desc->instsize;
  KoTypeMgr types;
  KoGenericBuilder builder(&types, GetBase());
  const int rc = builder.Build(desc, image_.get());
  if (rc != 0) {
    image_.reset();
    imagesize_ = 0;
    return rc;
  }
  desc_ = desc;
  return 0;
}

int KoBuildGenericImage(KoMetaClass* cls, void* image) {
  if (cls == nullptr || image == nullptr) return KoERR_NOT_CREATED;
  KoTypeMgr types;
  KoGenericBuilder builder(&types, nullptr);
  return builder.Build(cls, image);
}

void KoTearDownGenericImage(KoMetaClass* cls, void* image) {
  if (cls == nullptr || image == nullptr) return;
  KoTypeMgr types;
  KoGenericDestroyer destroyer(&types);
  destroyer(cls, image);
}

void* KoMakeGenericObject(KoMetaPersClass* desc, KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
  auto* object = new (std::nothrow) KoGenericObject(base, id, tuple);
  if (object == nullptr) return nullptr;
  if (object->Build(desc) != 0) {
    delete object;
    return nullptr;
  }
  return static_cast<KoObject*>(object);
}

// ---- the generic sets ----

uint32_t KoGenericValueSetSize() {
  return static_cast<uint32_t>(std::max({sizeof(KoGenericValueSet<KoCSet>), sizeof(KoGenericValueSet<KoLSet>),
                                         sizeof(KoGenericValueSet<KoHSet>)}));
}

KoSet* KoMakeGenericValueSet(KoMetaTypeSet* desc, KoBase* base, void* place) {
  if (!KoGenericValueSetFits(desc) || place == nullptr) return nullptr;
  const uint16_t size = KoTypeMgr::MemLenGet(desc->typeId, 1);
  // Access method 1: the values themselves are kept in the store.
  const KoAccessMethod values = KoAM_REFERENCE;
  if (desc->settype == KoST_CSET) return new (place) KoGenericValueSet<KoCSet>(desc, size, values, base, kGenericSetCapacity);
  if (desc->settype == KoST_LSET) return new (place) KoGenericValueSet<KoLSet>(desc, size, values, base, kGenericSetCapacity);
  // A huge set whose list could not be made reads as empty and refuses every change.
  return new (place) KoGenericValueSet<KoHSet>(desc, size, values, base, kGenericSetCapacity, nullptr);
}


// ---- the generic lazy reference ----

KoGenericOnDemand::KoGenericOnDemand(KoMetaOnDemand* description, KoBase* base) : desc(description) {
  referringBase = base;
}

KoGenericOnDemand::~KoGenericOnDemand() = default;

KoClassId KoGenericOnDemand::GetClassId() const { return desc != nullptr ? desc->descid : KoClassId(); }

KoClassId KoGenericOnDemand::GetDescId() const {
  const KoMetaType* linked = desc != nullptr ? desc->GetLinkedType() : nullptr;
  return linked != nullptr ? linked->descid : KoClassId();
}

KoMetaType* KoGenericOnDemand::GetMetaType() { return desc; }

KoGenericOnDemand* KoMakeGenericOnDemand(KoMetaOnDemand* desc, KoBase* base) {
  return desc != nullptr ? new (std::nothrow) KoGenericOnDemand(desc, base) : nullptr;
}

// Kept beside the generic lazy reference it makes when the description has no factory.
void* KoMetaOnDemand::CreateInstance(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
  if (factory != nullptr) return factory(base, id, tuple);
  return KoMakesGeneric(this) ? static_cast<KoOnDemand*>(KoMakeGenericOnDemand(this, base)) : nullptr;
}

// ---- the generic class extent ----

KoGenericAllSet::KoGenericAllSet(KoMetaPersClass* description, KoBase* base) : KoAllSet(base), desc(description) {}

KoGenericAllSet::~KoGenericAllSet() = default;

KoClassId KoGenericAllSet::GetClassId() const { return KoClassId(); }

KoClassId KoGenericAllSet::GetDescId() const { return desc != nullptr ? desc->descid : KoClassId(); }

KoAllSet* KoMakeGenericAllSet(KoMetaPersClass* desc, KoBase* base) {
  return desc != nullptr ? new (std::nothrow) KoGenericAllSet(desc, base) : nullptr;
}
