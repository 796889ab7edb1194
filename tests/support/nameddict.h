/*
 * Describes a small family of classes in static tables and builds a class dictionary from them,
 * from which generic objects are made by class name. The tables are layered: member descriptions,
 * arrays of pointers to them, and class descriptions that point to an array and an id. The
 * NamedDict constructor reads the class descriptions, then fills in the lazy-reference and set
 * types by hand. Links between types are names, so the strings in the tables and in the
 * constructor must agree.
 */
#pragma once
// A dictionary without factory table (its classes have no compiled code) for the suites that
// reach members by name: Base (byte b, text, pointer to Base, lazy reference to Base), Derived :
// Base (its own long b hiding Base's, an embedded Point), Point (x, y), Other, Holder (a long, an
// array of three longs, a set of longs, a lazy reference, a pointer, an embedded Point),
// HolderChild : Holder, and the lazy-reference types of Base and Other.
#include <gtest/gtest.h>

#include "dict/koclassdict.h"
#include "dict/kogeneric.h"
#include "dict/komember.h"
#include "dict/kometadict.h"
#include "kocore/kobyname.h"

namespace kolutest::named {

// The class descriptions below hold the addresses of these ids. The numbers 120 to 129 are each
// used once across classes, lazy references and sets, and a new type needs one of its own.
inline KoClassId gBase(120, 0);
inline KoClassId gDerived(121, 0);
inline KoClassId gPoint(122, 0);
inline KoClassId gOther(124, 0);
constexpr uint16_t kBaseOnDemand = 123;
constexpr uint16_t kOtherOnDemand = 125;
// Type codes for members of plain types; kLong also serves as the element type of LongSet.
constexpr char kByte = 0;
constexpr char kLong = 2;
constexpr char kText = 11;
inline KoClassId gHolder(126, 0);
inline KoClassId gHolderChild(127, 0);
constexpr uint16_t kLongSet = 128;
constexpr uint16_t kBaseSet = 129;
constexpr uint32_t kArrayItems = 3;

inline const KoStaticMember mB{&KoTypeMemberFactory, "b", 1, 1, 1, 0, nullptr, kByte, 1};
inline const KoStaticMember mName{&KoTypeMemberFactory, "name", 1, 1, 1, 0, nullptr, kText, 1};
// Base points to itself through this member, which works in a static table because the target is
// given by name.
inline const KoStaticMember mPtr{&KoPersClassMemberFactory, "ptr", 2, 1, 1, 0x8, "Base", 100, 1};
// Must match the name passed to AddOnDemand in the constructor, not the name of the class behind
// it.
inline const KoStaticMember mLazy{&KoOnDemandMemberFactory, "lazy", 1, 1, 1, 0, "BaseOnDemand", 100, 1};
// Same name as mB but a long instead of a byte, so a lookup of b on Derived shows which of the two
// was found.
inline const KoStaticMember mLongB{&KoTypeMemberFactory, "b", 1, 1, 1, 0, nullptr, kLong, 1};
inline const KoStaticMember mPt{&KoNonPersClassMemberFactory, "pt", 1, 1, 1, 0, "Point", 100, 1};
inline const KoStaticMember mX{&KoTypeMemberFactory, "x", 1, 1, 1, 0, nullptr, kLong, 1};
inline const KoStaticMember mY{&KoTypeMemberFactory, "y", 1, 1, 1, 0, nullptr, kLong, 1};
inline const KoStaticMember mN{&KoTypeMemberFactory, "n", 1, 1, 1, 0, nullptr, kLong, 1};
// The last field is the item count, 3 here and 1 for the single members.
inline const KoStaticMember mArr{&KoTypeMemberFactory, "arr", 1, 1, 1, 0x100, nullptr, kLong, kArrayItems};
inline const KoStaticMember mLongs{&KoContainerMemberFactory, "longs", 1, 1, 1, 0, "LongSet", 100, 1};
// Resolves in steps: this set type links to BaseOnDemand, which links to Base.
inline const KoStaticMember mBases{&KoContainerMemberFactory, "bases", 1, 1, 1, 0, "BaseOnDemandLSet", 100, 1};
inline const KoStaticMember mExtra{&KoTypeMemberFactory, "extra", 1, 1, 1, 0, nullptr, kText, 1};
// Member descriptions are shared between classes: mLazy and mPtr also serve Base, mPt also
// Derived, and mX both Point and Other. Changing one changes each class that lists it.
inline const KoStaticMember* const kHolderMembers[] = {&mN, &mArr, &mLongs, &mLazy, &mPtr, &mPt, &mBases};
inline const KoStaticMember* const kHolderChildMembers[] = {&mExtra};
inline const KoStaticMember* const kBaseMembers[] = {&mB, &mName, &mPtr, &mLazy};
inline const KoStaticMember* const kDerivedMembers[] = {&mLongB, &mPt};
inline const KoStaticMember* const kPointMembers[] = {&mX, &mY};
inline const KoStaticMember* const kOtherMembers[] = {&mX};
// The number before the member array is its length, 4 here, and must be kept in step by hand when
// a member is added or removed.
inline const KoStaticSystemClass sBase{&KoMetaPersClassFactory, nullptr, nullptr, 0, &gBase, "Base", 1, 1, 4,
                                kBaseMembers, {0, nullptr}};
// The closing pair names the base class; classes without one have a null name there.
inline const KoStaticSystemClass sDerived{&KoMetaPersClassFactory, nullptr, nullptr, 0, &gDerived, "Derived", 1, 1, 2,
                                   kDerivedMembers, {0, "Base"}};
inline const KoStaticSystemClass sPoint{&KoMetaNonPersClassFactory, nullptr, nullptr, 0, &gPoint, "Point", 2, 1, 2,
                                 kPointMembers, {0, nullptr}};
inline const KoStaticSystemClass sOther{&KoMetaPersClassFactory, nullptr, nullptr, 0, &gOther, "Other", 1, 1, 1,
                                 kOtherMembers, {0, nullptr}};

inline const KoStaticSystemClass sHolder{&KoMetaPersClassFactory, nullptr, nullptr, 0, &gHolder, "Holder", 1, 1, 7,
                                  kHolderMembers, {0, nullptr}};
inline const KoStaticSystemClass sHolderChild{&KoMetaPersClassFactory, nullptr, nullptr, 0, &gHolderChild,
                                       "HolderChild", 1, 1, 1, kHolderChildMembers, {0, "Holder"}};

// The dictionary of the classes above, their lazy-reference types and sets.
struct NamedDict {
  NamedDict() {
    KoPtr2SurrTuple* noTuple = nullptr;
    KoBootstrapMetaClasses(&dict);
    // Point is built apart from the loop because it needs another metaclass type, and it is added
    // before Derived and Holder, which embed it.
    auto* point = new KoMetaNonPersClass(&dict, nullptr, noTuple);
    EXPECT_EQ(point->ReadStaticDesc(&sPoint), 0);
    dict.AddClass(point);
    // Base classes stand ahead of the classes derived from them: Base before Derived, Holder
    // before HolderChild.
    for (const KoStaticSystemClass* s : {&sBase, &sDerived, &sOther, &sHolder, &sHolderChild}) {
      auto* c = new KoMetaPersClass(&dict, nullptr, noTuple);
      EXPECT_EQ(c->ReadStaticDesc(s), 0);
      dict.AddClass(c);
    }
    AddOnDemand("BaseOnDemand", kBaseOnDemand, "Base");
    AddOnDemand("OtherOnDemand", kOtherOnDemand, "Other");
    // The sets have no static description, so their fields are set directly, before the dictionary
    // receives them.
    auto* longs = new KoMetaTypeSet(&dict, nullptr, noTuple);
    longs->typeName = "LongSet";
    longs->descid = KoClassId(kLongSet, 0);
    longs->typeId = kLong;
    longs->settype = KoST_CSET;
    dict.AddClass(longs);
    auto* bases = new KoMetaOnDemandSet(&dict, nullptr, noTuple);
    bases->typeName = "BaseOnDemandLSet";
    bases->descid = KoClassId(kBaseSet, 0);
    bases->settype = KoST_LSET;
    // The elements are lazy references, so the link names the reference type and not Base itself.
    bases->linkname = "BaseOnDemand";
    dict.AddClass(bases);
  }
  void AddOnDemand(const char* name, uint16_t number, const char* linked) {
    KoPtr2SurrTuple* noTuple = nullptr;
    auto* od = new KoMetaOnDemand(&dict, nullptr, noTuple);
    od->typeName = name;
    od->descid = KoClassId(number, 0);
    od->linkname = linked;
    dict.AddClass(od);
  }
  // Answers null for a name without such a class, and also when the instance made is not a
  // KoGenericObject, so callers should check the result before using it.
  KoGenericObject* Make(const char* name) {
    KoMetaPersClass* c = GetMetaPersClass(&dict, KoString(name));
    if (c == nullptr) return nullptr;
    KoPtr2SurrTuple* tuple = nullptr;
    return dynamic_cast<KoGenericObject*>(static_cast<KoObject*>(c->CreateInstance(nullptr, nullptr, tuple)));
  }
  KoClassDict dict;
};

}  // namespace kolutest::named
