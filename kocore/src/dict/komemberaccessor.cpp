// Member access by name, position or member description over the member parameters of a
// prepared class.
#include "kocore/komemberaccessor.h"

#include <cassert>

#include "dict/komember.h"
#include "dict/kometatype.h"
#include "kocore/koobject.h"
#include "kocore/koondemand.h"
#include "kotypes/kostring.h"

namespace {

// The class description of an object, null when it has none.
KoMetaClass* ClassOf(KoObject* object) {
  // A null object and an object without a type description both end as null, so callers need only
  // one test.
  KoMetaType* t = object != nullptr ? object->GetMetaType() : nullptr;
  return t != nullptr ? t->AsMetaClass() : nullptr;
}

// The class a pointer or lazy-reference description refers to.
KoMetaClass* ReferredClass(KoMetaType* desc) {
  KoMetaType* linked = desc != nullptr ? desc->GetLinkedType() : nullptr;
  return linked != nullptr ? linked->AsMetaClass() : nullptr;
}

}  // namespace

// Of comes first because the lookup searches classdesc_. A null object leaves the class as it was.
KoMemberAccessor::KoMemberAccessor(KoObject* object, const KoString& name) {
  Of(object);
  (*this)[name];
}
KoMemberAccessor::KoMemberAccessor(KoObject* object, unsigned long position) {
  Of(object);
  (*this)[position];
}
KoMemberAccessor::KoMemberAccessor(KoObject* object, KoMember* member) {
  Of(object);
  (*this)[member];
}
// Only class and member are set here. An image has to come through Of before _Get, Get or Set can
// reach a value.
KoMemberAccessor::KoMemberAccessor(KoMetaClass* cls, const KoString& name) : classdesc_(cls) { (*this)[name]; }
KoMemberAccessor::KoMemberAccessor(KoMetaClass* cls, unsigned long position) : classdesc_(cls) {
  (*this)[position];
}
KoMemberAccessor::KoMemberAccessor(KoMetaClass* cls, KoMember* member) : classdesc_(cls) { (*this)[member]; }
KoMemberAccessor::KoMemberAccessor(void* image, KoMetaNonPersClass* cls, const KoString& name)
    : image_(image), classdesc_(cls) {
  (*this)[name];
}
KoMemberAccessor::KoMemberAccessor(void* image, KoMetaNonPersClass* cls, unsigned long position)
    : image_(image), classdesc_(cls) {
  (*this)[position];
}
KoMemberAccessor::KoMemberAccessor(void* image, KoMetaNonPersClass* cls, KoMember* member)
    : image_(image), classdesc_(cls) {
  (*this)[member];
}

KoMember* KoMemberAccessor::Current() const { return param_ != nullptr ? param_->member : nullptr; }

// The position is not stored but found by walking the parameters and comparing pointers, so each
// call costs a pass over the class. -1 stands for no class or no selected member.
long KoMemberAccessor::CurrentIndex() const {
  if (classdesc_ == nullptr || param_ == nullptr) return -1;
  const long n = classdesc_->GetNumMemberParam();
  for (long i = 0; i < n; ++i) {
    if (classdesc_->memberparams.At(static_cast<size_t>(i)) == param_) return i;
  }
  return -1;
}

// An index outside the class deselects instead of clamping: with 3 members, 0 to 2 select, while
// -1 and 3 leave param_ null.
void KoMemberAccessor::SelectIndex(long index) {
  const bool inside = classdesc_ != nullptr && index >= 0 && index < classdesc_->GetNumMemberParam();
  param_ = inside ? classdesc_->memberparams.At(static_cast<size_t>(index)) : nullptr;
}

KoMemberAccessor& KoMemberAccessor::operator[](const KoString& name) {
  param_ = nullptr;
  if (classdesc_ == nullptr) return *this;
  // Layout puts inherited parameters before the class's own, so walking from the back lets an own
  // member win over an inherited one of the same name.
  for (long i = classdesc_->GetNumMemberParam() - 1; i >= 0; --i) {
    KoMemberParam* p = classdesc_->memberparams.At(static_cast<size_t>(i));
    if (p != nullptr && p->member != nullptr && p->member->membername == name) {
      param_ = p;
      break;
    }
  }
  return *this;
}

KoMemberAccessor& KoMemberAccessor::operator[](unsigned long position) {
  // The comparison is made unsigned, before the cast to long, so a huge position cannot turn into
  // a valid index. -1 makes SelectIndex deselect.
  const bool inside = classdesc_ != nullptr && position < static_cast<unsigned long>(classdesc_->GetNumMemberParam());
  SelectIndex(inside ? static_cast<long>(position) : -1);
  return *this;
}

// Matches the description by identity, not by name. Parameters inherited from a base keep the
// base's KoMember, so a base member is also found in a derived class.
KoMemberAccessor& KoMemberAccessor::operator[](KoMember* member) {
  param_ = nullptr;
  if (classdesc_ == nullptr || member == nullptr) return *this;
  const long n = classdesc_->GetNumMemberParam();
  for (long i = 0; i < n; ++i) {
    KoMemberParam* p = classdesc_->memberparams.At(static_cast<size_t>(i));
    if (p != nullptr && p->member == member) {
      param_ = p;
      break;
    }
  }
  return *this;
}

// Moves the accessor to another object. While the class stays the same the selected parameter
// stays valid, so one accessor can visit many objects without a new lookup. A null object changes
// nothing.
KoMemberAccessor& KoMemberAccessor::Of(KoObject* object) {
  if (object == nullptr) return *this;
  KoMetaClass* cls = ClassOf(object);
  image_ = object->GetBaseAddress();
  if (cls != classdesc_) {
    // A parameter of the former class would place the member by that class's layout: the same
    // member is looked up in the new class (none when it has no such member).
    KoMember* member = Current();
    // The member was read from the old parameter above, and the class must be switched before the
    // lookup, which searches classdesc_ and overwrites param_.
    classdesc_ = cls;
    (*this)[member];
  }
  return *this;
}

// Class and selected member stay, so the new image must have the layout of classdesc_: its offsets
// are applied to it unchecked.
KoMemberAccessor& KoMemberAccessor::Of(void* image) {
  image_ = image;
  return *this;
}

KoMemberAccessor& KoMemberAccessor::Reset() {
  SelectIndex(0);
  return *this;
}

// Stepping past either end deselects, and stepping back does not return: with 3 members, Next(1)
// from index 2 gives none, and a following Next(-1) still gives none. Reset or a new lookup starts
// again.
KoMemberAccessor& KoMemberAccessor::Next(long n) {
  if (classdesc_ == nullptr) return *this;
  const long at = CurrentIndex();
  SelectIndex(at < 0 ? -1 : at + n);
  return *this;
}

KoMemberAccessor& KoMemberAccessor::operator++() { return Next(1); }
KoMemberAccessor& KoMemberAccessor::operator--() { return Next(-1); }

KoMemberAccessor KoMemberAccessor::operator++(int) {
  KoMemberAccessor before(*this);
  Next(1);
  return before;
}

KoMemberAccessor KoMemberAccessor::operator--(int) {
  KoMemberAccessor before(*this);
  Next(-1);
  return before;
}

// Without a selected member, name keeps what it held.
int KoMemberAccessor::GetMemberName(KoString& name) const {
  if (KoMember* m = Current()) name = m->membername;
  return static_cast<int>(name);
}

// Only type members carry a type id; class, set and lazy reference members answer KoTYPE_NONE.
KoTypeId KoMemberAccessor::GetTypeId() const {
  KoMember* m = Current();
  KoTypeMember* t = m != nullptr ? m->AsTypeMember() : nullptr;
  return t != nullptr ? t->typeId : KoTYPE_NONE;
}

KoMember* KoMemberAccessor::GetKoMember() const { return Current(); }

unsigned short KoMemberAccessor::CheckType(char type) const { return CheckType(Current(), type); }
unsigned short KoMemberAccessor::CheckType(const KoClassId& id) const { return CheckType(Current(), id); }

// Yields the address of the selected member inside the image, or null with an error code. The type
// comparison runs only when typecheck_ is on and the caller names a type other than
// KoACC_ANY_TYPE.
int KoMemberAccessor::_Get(void*& address, char type) {
  address = nullptr;
  if (param_ == nullptr) return KoERR_ACC_NO_MEMBER;
  if (image_ == nullptr) return KoERR_ACC_NO_IMAGE;
  if (type != KoACC_ANY_TYPE && typecheck_ != 0 && CheckType(param_->member, type) == 0) return KoERR_ACC_TYPE;
  assert(param_->offset >= 0);
  address = static_cast<char*>(image_) + param_->offset;
  return 0;
}

// Points sub at the class embedded in the selected member, so that its fields can be reached in
// turn. Pointer members are refused, since their slot holds an address and not the nested image.
int KoMemberAccessor::Get(KoMemberAccessor& sub) {
  if (param_ == nullptr) return KoERR_ACC_NO_MEMBER;
  if (image_ == nullptr) return KoERR_ACC_NO_IMAGE;
  KoMember* m = param_->member;
  if (m == nullptr) return KoERR_MEMBER_NOT_FOUND;
  KoClassMember* c = m->AsClassMember();
  if (c == nullptr || m->accmeth != KoACC_EMBEDDED) return KoERR_ACC_TYPE;
  KoMetaType* linked = m->GetLinkedType();
  KoMetaClass* cls = linked != nullptr ? linked->AsMetaClass() : nullptr;
  if (cls == nullptr) return KoERR_DESC_NOT_FOUND;
  sub.classdesc_ = cls;
  // The nested image lies inside this one: a member at offset 24 gives sub an image 24 bytes
  // further on. No link is taken, so sub is usable only as long as the outer image lives.
  sub.image_ = static_cast<char*>(image_) + param_->offset;
  sub.Reset();
  return 0;
}

// Replaces the object in a pointer member and moves the link count with it. Null is accepted and
// empties the slot.
int KoMemberAccessor::Set(KoObject* object) {
  if (image_ == nullptr) return KoERR_ACC_NO_IMAGE;
  if (param_ == nullptr) return KoERR_ACC_NO_MEMBER;
  KoMember* m = param_->member;
  if (m == nullptr || m->AsPersClassMember() == nullptr || CheckType(m, object) == 0) return KoERR_ACC_TYPE;
  auto** slot = reinterpret_cast<KoObject**>(static_cast<char*>(image_) + param_->offset);
  KoObject* previous = *slot;
  // The new link is taken before the old one is given back, so setting the object already in the
  // slot never drops its count in between.
  if (object != nullptr) object->Remember();
  *slot = object;
  if (previous != nullptr) previous->Forget();
  return 0;
}

int KoMemberAccessor::Set(KoOnDemand& ref) {
  void* address = nullptr;
  const int rc = _Get(address, KoACC_ANY_TYPE);
  if (rc != 0) return rc;
  // This check runs even when typecheck_ is off, because the address is about to be treated as a
  // KoOnDemand.
  if (CheckType(param_->member, ref) == 0) return KoERR_ACC_TYPE;
  KoOnDemand* target = static_cast<KoOnDemand*>(address);
  if (target != &ref) *target = ref;
  return 0;
}

unsigned short KoMemberAccessor::CheckType(KoMember* member, char type) {
  KoTypeMember* t = member != nullptr ? member->AsTypeMember() : nullptr;
  return t != nullptr && t->typeId == static_cast<KoTypeId>(type) ? 1 : 0;
}

// Compares the linked type's id exactly; a derived class does not match its base here.
unsigned short KoMemberAccessor::CheckType(KoMember* member, const KoClassId& id) {
  KoMetaType* linked = member != nullptr ? member->GetLinkedType() : nullptr;
  return linked != nullptr && linked->descid == id ? 1 : 0;
}

unsigned short KoMemberAccessor::CheckType(KoMember* member, KoObject* object) {
  KoPersClassMember* p = member != nullptr ? member->AsPersClassMember() : nullptr;
  if (p == nullptr || member->accmeth != KoACC_POINTER) return 0;
  // Null fits every persistent pointer member, whatever its class.
  if (object == nullptr) return 1;
  return IsBaseClass(p->LinkedClass(), ClassOf(object));
}

unsigned short KoMemberAccessor::CheckType(KoMember* member, KoOnDemand& ref) {
  KoOnDemandMember* od = member != nullptr ? member->AsOnDemandMember() : nullptr;
  if (od == nullptr || od->linkeddesc == nullptr) return 0;
  KoMetaType* refDesc = ref.GetMetaType();
  if (refDesc == nullptr) return 0;
  // Both descriptions are reduced to the class they refer to, so a reference to a derived class
  // fits a member declared for its base, but not the reverse.
  KoMetaClass* wanted = ReferredClass(od->linkeddesc);
  return wanted != nullptr ? IsBaseClass(wanted, ReferredClass(refDesc)) : 0;
}

// A class counts as its own base. Null on either side answers 0.
unsigned short KoMemberAccessor::IsBaseClass(KoMetaClass* base, KoMetaClass* cls) {
  if (cls == nullptr || base == nullptr) return 0;
  return cls == base || KoDerivesFrom(cls, base) ? 1 : 0;
}
