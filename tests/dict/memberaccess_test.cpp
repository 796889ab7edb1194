// Member access by name, position and member description over generic instances (classes
// without compiled code) and over images of compiled classes; the name lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "dict/kogeneric.h"
#include "dict/kometadict.h"
#include "kocore/koallset.h"
#include "kocore/kobyname.h"
#include "kocore/koobjectset.h"
#include "kocore/koset.h"
#include "kocore/komemberaccessor.h"
#include "support/nameddict.h"

namespace {

using namespace kolutest::named;

// A lazy reference that answers a given description (a test dictionary is no open database
// that references could look their type up in).
class DescribedOnDemand : public KoOnDemand {
 public:
  // The pointer is kept as given and not deleted here, so the dictionary it came from has to
  // outlive the reference. Null is allowed and makes GetMetaType answer null, which stands for a
  // reference whose type cannot be found.
  explicit DescribedOnDemand(KoMetaType* d) : desc(d) {}
  KoMetaType* GetMetaType() override { return desc; }
  KoMetaType* desc;
};

// GetMemberName writes only when there is a current member; for an accessor without one the result
// is the content of a fresh KoString.
std::string NameOf(const KoMemberAccessor& a) {
  KoString name;
  a.GetMemberName(name);
  return name.StrGet();
}

TEST(NameLookup, FindsDescriptionsOfEachKind) {
  NamedDict g;
  EXPECT_NE(GetMetaClass(&g.dict, KoString("Point")), nullptr);
  EXPECT_EQ(GetMetaPersClass(&g.dict, KoString("Point")), nullptr);  // not persistent
  EXPECT_NE(GetMetaPersClass(&g.dict, KoString("Derived")), nullptr);
  EXPECT_EQ(GetMetaClass(&g.dict, KoString("BaseOnDemand")), nullptr);  // not a class
  EXPECT_EQ(GetMetaClass(&g.dict, KoString("Missing")), nullptr);
  // A null dictionary is a miss like an unknown name; callers need no check of their own before
  // the lookup.
  EXPECT_EQ(GetMetaClass(nullptr, KoString("Base")), nullptr);
  EXPECT_EQ(GetClassId(&g.dict, KoString("Derived")), gDerived);
  // A failed id lookup answers (0, 0) and no error code, so a caller has to compare with that
  // value.
  EXPECT_EQ(GetClassId(&g.dict, KoString("Missing")), KoClassId(0, 0));
  EXPECT_EQ(GetClassId(nullptr, KoString("Base")), KoClassId(0, 0));

  KoMetaClass* derived = GetMetaClass(&g.dict, KoString("Derived"));
  // Positions here count the class's own members alone: pt is 1. The accessor below counts the
  // inherited ones too, and there the same pt is 5.
  EXPECT_EQ(GetMemberPos(derived, KoString("pt")), 1);
  EXPECT_EQ(GetMemberPos(derived, KoString("b")), 0);
  EXPECT_EQ(GetMemberPos(derived, KoString("name")), -1);  // inherited: not searched
  EXPECT_EQ(GetMemberPos(nullptr, KoString("b")), -1);
}

TEST(MemberAccessor, OwnMemberHidesInheritedAndPositionsRunInheritedFirst) {
  NamedDict g;
  KoMetaClass* derived = GetMetaClass(&g.dict, KoString("Derived"));
  ASSERT_NE(derived, nullptr);
  // Six parameters: Base's b, name, ptr and lazy at 0 to 3, then Derived's own b and pt at 4 and
  // 5. Both members called b keep a parameter of their own.
  ASSERT_EQ(derived->GetNumMemberParam(), 6);
  // The lookup by name has two candidates, positions 0 and 4, and has to settle on 4.
  KoMemberAccessor a(derived, KoString("b"));
  EXPECT_EQ(a.GetTypeId(), kLong);  // Derived's own b, not Base's byte
  // Built from a class alone, the accessor knows member and type but has no object to work on.
  EXPECT_EQ(a.GetCurrentObject(), nullptr);
  const char* order[] = {"b", "name", "ptr", "lazy", "b", "pt"};
  // The lookup by name left the accessor on position 4; Reset takes it to position 0, where the
  // expected order begins.
  a.Reset();
  for (const char* expected : order) {
    ASSERT_NE(a.GetKoMember(), nullptr) << expected;
    EXPECT_EQ(NameOf(a), expected);
    ++a;
  }
  EXPECT_EQ(a.GetKoMember(), nullptr);  // past the end
  ++a;
  EXPECT_EQ(a.GetKoMember(), nullptr);  // no current member stays none
  // The suffix selects the constructor that takes a position. A bare 0 is also a null pointer
  // constant, and there is a constructor taking a KoMember pointer.
  KoMemberAccessor first(derived, 0ul);
  EXPECT_EQ(first.GetTypeId(), kByte);
  KoMemberAccessor before = first--;
  EXPECT_EQ(before.GetTypeId(), kByte);  // the postfix form answers the accessor before the move
  EXPECT_EQ(first.GetKoMember(), nullptr);
  KoMemberAccessor last(derived, 5ul);
  // Next takes a signed distance: 5 - 4 = 1, which is name.
  last.Next(-4);
  EXPECT_EQ(NameOf(last), "name");
  // Valid positions are 0 to 5, so 6 is the first one without a member.
  EXPECT_EQ(KoMemberAccessor(derived, 6ul).GetKoMember(), nullptr);
  EXPECT_EQ(KoMemberAccessor(derived, KoString("none")).GetKoMember(), nullptr);
  EXPECT_EQ(KoMemberAccessor(static_cast<KoMetaClass*>(nullptr), KoString("b")).GetKoMember(), nullptr);
  // By member description: the parameter that stands for it.
  KoMember* inheritedB = KoMemberAccessor(derived, 0ul).GetKoMember();
  // A name could not tell the two b apart; the description can. Base's b has to lead to the byte
  // at position 0, not to the long at 4.
  KoMemberAccessor byMember(derived, inheritedB);
  EXPECT_EQ(byMember.GetTypeId(), kByte);
  EXPECT_EQ(KoMemberAccessor(derived, static_cast<KoMember*>(nullptr)).GetKoMember(), nullptr);
  KoString unchanged("kept");
  // Without a current member the caller's string is left as it was, and the answer equals the int
  // conversion of that unchanged string.
  EXPECT_EQ(KoMemberAccessor().GetMemberName(unchanged), static_cast<int>(KoString("kept")));
  EXPECT_EQ(std::string(unchanged.StrGet()), "kept");
  EXPECT_EQ(KoMemberAccessor().GetTypeId(), KoTYPE_NONE);
}

TEST(MemberAccessor, ReadsAndWritesMembersOfAGenericInstance) {
  NamedDict g;
  std::unique_ptr<KoGenericObject> object(g.Make("Derived"));
  ASSERT_NE(object, nullptr);
  KoMemberAccessor a(object.get(), KoString("b"));
  // The current object is the base address of the image. Code that needs the KoGenericObject
  // itself has to keep its own pointer to it.
  EXPECT_EQ(a.GetCurrentObject(), object->GetBaseAddress());
  EXPECT_EQ(a.GetClassDesc(), object->Description());
  void* address = nullptr;
  // _Get hands out the address of the member inside the image, not a copy. The 77 written through
  // it is what the later reads of b find.
  ASSERT_EQ(a._Get(address, kLong), 0);
  *static_cast<int32_t*>(address) = 77;
  // A refused access also sets the address to null, so an address from an earlier success is lost
  // when the same variable is passed again.
  EXPECT_EQ(a._Get(address, kText), KoERR_ACC_TYPE);
  EXPECT_EQ(address, nullptr);
  ASSERT_EQ(a._Get(address, KoACC_ANY_TYPE), 0);
  EXPECT_EQ(*static_cast<int32_t*>(address), 77);
  // With the check off, any type is granted for this accessor, here text for a long. What the
  // address is then cast to is the caller's responsibility.
  a.SetTypeCheck(false);
  EXPECT_EQ(a._Get(address, kText), 0);

  KoMemberAccessor name(object.get(), KoString("name"));
  // The assignment below needs a constructed KoString at this address, not just zeroed bytes,
  // because the long text makes it manage memory of its own.
  ASSERT_EQ(name._Get(address, kText), 0);
  *static_cast<KoString*>(address) = "a name long enough to live on the heap";
  // The inherited byte and the own long do not overlap.
  KoMemberAccessor byte(object.get(), 0ul);
  ASSERT_EQ(byte._Get(address, kByte), 0);
  *static_cast<uint8_t*>(address) = 0xAB;
  // b is read again after the write to position 0: had the inherited byte shared storage with it,
  // 0xAB would have changed the 77.
  ASSERT_EQ(a._Get(address, kLong), 0);
  EXPECT_EQ(*static_cast<int32_t*>(address), 77);

  // Into the embedded point.
  KoMemberAccessor pt(object.get(), KoString("pt"));
  KoMemberAccessor sub;
  // Get turns an embedded member into an accessor of its own: sub starts at the first member of
  // the point, with the point inside the Derived image as its object.
  ASSERT_EQ(pt.Get(sub), 0);
  EXPECT_EQ(NameOf(sub), "x");
  ASSERT_EQ(sub._Get(address, kLong), 0);
  *static_cast<int32_t*>(address) = 5;
  ++sub;
  ASSERT_EQ(sub._Get(address, kLong), 0);
  *static_cast<int32_t*>(address) = 6;
  // Moving sub on to the next member changed neither its object nor its class, so the two are
  // enough to build a new accessor. It finds the 5 written to x, not the 6 written after the step.
  KoMemberAccessor x(sub.GetCurrentObject(), sub.GetClassDesc()->AsMetaNonPersClass(), KoString("x"));
  ASSERT_EQ(x._Get(address, kLong), 0);
  EXPECT_EQ(*static_cast<int32_t*>(address), 5);
  EXPECT_EQ(a.Get(sub), KoERR_ACC_TYPE);  // b is no embedded class
}

TEST(MemberAccessor, ErrorsWithoutMemberOrImage) {
  NamedDict g;
  KoMetaClass* base = GetMetaClass(&g.dict, KoString("Base"));
  void* address = nullptr;
  KoMemberAccessor none;
  KoMemberAccessor sub;
  // With both member and image missing, _Get and Get report the member while Set reports the
  // image, so the order of the checks shows in the error code.
  EXPECT_EQ(none._Get(address, kByte), KoERR_ACC_NO_MEMBER);
  EXPECT_EQ(none.Get(sub), KoERR_ACC_NO_MEMBER);
  EXPECT_EQ(none.Set(static_cast<KoObject*>(nullptr)), KoERR_ACC_NO_IMAGE);
  KoMemberAccessor classOnly(base, KoString("b"));
  EXPECT_EQ(classOnly._Get(address, kByte), KoERR_ACC_NO_IMAGE);
  EXPECT_EQ(classOnly.Get(sub), KoERR_ACC_NO_IMAGE);
  EXPECT_EQ(classOnly.Set(static_cast<KoObject*>(nullptr)), KoERR_ACC_NO_IMAGE);
  KoOnDemand ref;
  EXPECT_EQ(classOnly.Set(ref), KoERR_ACC_NO_IMAGE);
  KoMemberAccessor noMember(base, KoString("none"));
  // The cast selects the overload for a raw address. It only has to be non-null: without a member
  // nothing is read from it or written to it, and Set now gets past the image check.
  noMember.Of(static_cast<void*>(&address));
  EXPECT_EQ(noMember._Get(address, kByte), KoERR_ACC_NO_MEMBER);
  EXPECT_EQ(noMember.Set(static_cast<KoObject*>(nullptr)), KoERR_ACC_NO_MEMBER);
  EXPECT_EQ(noMember.Set(ref), KoERR_ACC_NO_MEMBER);
  // Of with a null object changes nothing.
  classOnly.Of(static_cast<KoObject*>(nullptr));
  EXPECT_EQ(classOnly.GetClassDesc(), base);
  EXPECT_EQ(NameOf(classOnly), "b");
}

TEST(MemberAccessor, PointerMemberTakesObjectsOfItsClassAndKeepsTheLinks) {
  NamedDict g;
  std::unique_ptr<KoGenericObject> holder(g.Make("Base"));
  // Raw pointers, because the link count governs these objects: each starts with one link, held by
  // the test and given back with Forget at the end. Only the holder is owned by a unique_ptr.
  KoGenericObject* target = g.Make("Derived");  // a Derived is a Base
  KoGenericObject* other = g.Make("Other");
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(target, nullptr);
  ASSERT_NE(other, nullptr);
  KoMemberAccessor ptr(holder.get(), KoString("ptr"));
  // Other is not derived from Base, so the assignment is refused, and a refused assignment must
  // not leave a link behind.
  EXPECT_EQ(ptr.Set(other), KoERR_ACC_TYPE);
  EXPECT_EQ(other->GetLinkCount(), 1);
  // The member holds a link of its own on what it points to: the count goes from 1 to 2.
  ASSERT_EQ(ptr.Set(target), 0);
  EXPECT_EQ(target->GetLinkCount(), 2);
  void* address = nullptr;
  // The address is that of the pointer inside the image, hence the double indirection. It stays
  // good across the following Set calls, which change the pointer stored there.
  ASSERT_EQ(ptr._Get(address, KoACC_ANY_TYPE), 0);
  EXPECT_EQ(*static_cast<KoObject**>(address), target);
  ASSERT_EQ(ptr.Set(target), 0);  // the same object again: one link still
  EXPECT_EQ(target->GetLinkCount(), 2);
  ASSERT_EQ(ptr.Set(static_cast<KoObject*>(nullptr)), 0);
  EXPECT_EQ(target->GetLinkCount(), 1);
  EXPECT_EQ(*static_cast<KoObject**>(address), nullptr);
  EXPECT_EQ(KoMemberAccessor(holder.get(), KoString("name")).Set(target), KoERR_ACC_TYPE);
  // Set once more so that the holder has a link to give back when it is destroyed: 2 goes down to
  // 1.
  ASSERT_EQ(ptr.Set(target), 0);
  holder.reset();  // the image gives its link back
  EXPECT_EQ(target->GetLinkCount(), 1);
  target->Forget();
  other->Forget();
}

TEST(MemberAccessor, OfAnotherClassPlacesTheMemberByThatClass) {
  NamedDict g;
  std::unique_ptr<KoGenericObject> base(g.Make("Base"));
  std::unique_ptr<KoGenericObject> derived(g.Make("Derived"));
  ASSERT_NE(base, nullptr);
  ASSERT_NE(derived, nullptr);
  KoMemberAccessor a(base.get(), KoString("name"));
  // Moving to an object of another class looks the member up again in that class, since an offset
  // found for Base need not hold for Derived.
  a.Of(derived.get());
  EXPECT_EQ(a.GetClassDesc(), derived->Description());
  EXPECT_EQ(NameOf(a), "name");
  void* address = nullptr;
  ASSERT_EQ(a._Get(address, kText), 0);
  *static_cast<KoString*>(address) = "x";
  // An accessor built directly on the Derived object gives the address to compare with; a
  // placement carried over from Base could differ.
  KoMemberAccessor check(derived.get(), KoString("name"));
  void* expected = nullptr;
  ASSERT_EQ(check._Get(expected, kText), 0);
  EXPECT_EQ(address, expected);
  // Back to a class without that member: none.
  KoMemberAccessor own(derived.get(), KoString("pt"));
  // pt exists in Derived only. The move still happens, but it leaves the accessor without a
  // current member, which a caller has to check before going on.
  own.Of(base.get());
  EXPECT_EQ(own.GetKoMember(), nullptr);
}

TEST(MemberAccessor, TypeChecks) {
  NamedDict g;
  KoMetaClass* base = GetMetaClass(&g.dict, KoString("Base"));
  KoMetaClass* derived = GetMetaClass(&g.dict, KoString("Derived"));
  KoMetaClass* other = GetMetaClass(&g.dict, KoString("Other"));
  // The supposed base comes first, the class to examine second. A class counts as its own base,
  // and a null class has none.
  EXPECT_EQ(KoMemberAccessor::IsBaseClass(base, derived), 1);
  EXPECT_EQ(KoMemberAccessor::IsBaseClass(base, base), 1);
  EXPECT_EQ(KoMemberAccessor::IsBaseClass(derived, base), 0);
  EXPECT_EQ(KoMemberAccessor::IsBaseClass(base, other), 0);
  EXPECT_EQ(KoMemberAccessor::IsBaseClass(base, nullptr), 0);
  KoMemberAccessor lazy(base, KoString("lazy"));
  // A lazy reference is matched by the id of its reference type, although GetTypeId answers
  // KoTYPE_NONE for it.
  EXPECT_EQ(lazy.CheckType(KoClassId(kBaseOnDemand, 0)), 1);
  EXPECT_EQ(lazy.CheckType(KoClassId(kOtherOnDemand, 0)), 0);
  EXPECT_EQ(lazy.CheckType(kByte), 0);
  EXPECT_EQ(lazy.GetTypeId(), KoTYPE_NONE);
  KoMemberAccessor b(base, KoString("b"));
  // Basic types have to match exactly: a byte is not accepted as a long, nor as a class.
  EXPECT_EQ(b.CheckType(kByte), 1);
  EXPECT_EQ(b.CheckType(kLong), 0);
  EXPECT_EQ(b.CheckType(gBase), 0);
  // The accessor is a temporary, but the description it answers belongs to the class and can still
  // be used afterwards.
  KoMember* ptr = KoMemberAccessor(base, KoString("ptr")).GetKoMember();
  // A null object fits a pointer member, since that is how the pointer is cleared; it does not fit
  // a byte.
  EXPECT_EQ(KoMemberAccessor::CheckType(ptr, static_cast<KoObject*>(nullptr)), 1);
  EXPECT_EQ(KoMemberAccessor::CheckType(b.GetKoMember(), static_cast<KoObject*>(nullptr)), 0);
  EXPECT_EQ(KoMemberAccessor::CheckType(static_cast<KoMember*>(nullptr), kByte), 0);
}

TEST(MemberAccessor, LazyReferenceMemberTakesReferencesToItsClass) {
  NamedDict g;
  std::unique_ptr<KoGenericObject> holder(g.Make("Base"));
  ASSERT_NE(holder, nullptr);
  KoMemberAccessor lazy(holder.get(), KoString("lazy"));
  DescribedOnDemand toBase(GetMetaType(&g.dict, KoString("BaseOnDemand")));
  DescribedOnDemand toOther(GetMetaType(&g.dict, KoString("OtherOnDemand")));
  DescribedOnDemand undescribed(nullptr);
  // Set judges a reference by the description it answers for itself, so one without a description
  // is refused even for a lazy member.
  EXPECT_EQ(lazy.Set(undescribed), KoERR_ACC_TYPE);
  EXPECT_EQ(lazy.Set(toOther), KoERR_ACC_TYPE);
  EXPECT_EQ(lazy.Set(toBase), 0);
  EXPECT_EQ(KoMemberAccessor(holder.get(), KoString("b")).Set(toBase), KoERR_ACC_TYPE);
}

TEST(MakeByName, InstancesOfClassesWithoutCompiledCode) {
  NamedDict g;
  std::unique_ptr<KoObject> object(KoObject::Make(&g.dict, KoString("Derived")));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->GetClassId(), gDerived);
  // Made by name, reached by name.
  KoMemberAccessor b(object.get(), KoString("b"));
  void* address = nullptr;
  EXPECT_EQ(b._Get(address, kLong), 0);
  EXPECT_EQ(KoObject::Make(&g.dict, KoString("Point")), nullptr);  // not persistent
  EXPECT_EQ(KoObject::Make(&g.dict, KoString("Missing")), nullptr);
  EXPECT_EQ(KoObject::Make(nullptr, KoString("Base")), nullptr);

  // The name given is that of the class, not of the reference type: Base leads to a reference with
  // the id of BaseOnDemand. Derived has no such type, and Base's is not used in its place.
  std::unique_ptr<KoOnDemand> ref(KoOnDemand::Make(&g.dict, KoString("Base")));
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->GetClassId(), KoClassId(kBaseOnDemand, 0));
  EXPECT_EQ(KoOnDemand::Make(&g.dict, KoString("Derived")), nullptr);  // no lazy-reference type

  std::unique_ptr<KoAllSet> extent(KoAllSet::Make(&g.dict, KoString("Base")));
  ASSERT_NE(extent, nullptr);
  // The description id of an extent is that of its elements' class. Point has no extent because it
  // is not persistent.
  EXPECT_EQ(extent->GetDescId(), gBase);
  EXPECT_EQ(KoAllSet::Make(&g.dict, KoString("Point")), nullptr);

  // Set types other than 1 to 3 name no set.
  EXPECT_EQ(KoSet::Make(&g.dict, KoString("Long"), KoST_ALLSET), nullptr);
  EXPECT_EQ(KoObjectSet::Make(&g.dict, KoString("Base"), KoST_NONE), nullptr);
  EXPECT_EQ(KoObjectSet::Make(&g.dict, KoString("Base"), KoST_CSET), nullptr);  // none described
}

}  // namespace
