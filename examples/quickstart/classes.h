#pragma once
// The quickstart's persistent classes, written as the class-description compiler generates them
// for an application: each class with its static class id, loading constructor, factory and
// KoOffsets function; its compiled static description (members in declaration order, the base
// class); the index on C's number; the factory table; and the typed class extents. Only the
// installed public headers are used.
//
//   C : KoObject   number (short, indexed by "CNumberIdx"), count (long), name (text), next
//                  (pointer to another C, holding a link on it)
//   D : C          note (text)
//
// A new dictionary gives the first application classes the numbers 100 and 101, so the static
// class ids are (100, 0) and (101, 0) and the factory table finds its descriptions by them.
#include <cstdint>

#include "kocore/koallset.h"
#include "kocore/koassoc.h"
#include "kocore/kobase.h"
#include "kocore/koobject.h"
#include "kocore/kostaticdesc.h"
#include "kocore/kostaticdict.h"
#include "kotypes/kostring.h"

namespace quickstart {

inline constexpr uint16_t kClassC = 100;
inline constexpr uint16_t kClassD = 101;
inline constexpr const char* kNumberIndex = "CNumberIdx";

class C : public KoObject {
 public:
  static inline KoClassId classId{kClassC, 0};
  explicit C(KoBase* base = nullptr) : KoObject(base) {}
  C(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  // The pointer holds a link on the object it points to: a load gives it one, SetNext takes one.
  ~C() override {
    if (next) next->Forget();
  }
  KoClassId GetClassId() const override { return classId; }
  void SetNext(C* to) {
    if (to) to->Remember();
    if (next) next->Forget();
    next = to;
  }

  static int Offsets(KoClassId& cls, int i) {
    static const int offsets[] = {KO_MEMBER_OFFSET(C, number), KO_MEMBER_OFFSET(C, count), KO_MEMBER_OFFSET(C, name),
                                  KO_MEMBER_OFFSET(C, next)};
    return cls == classId && i >= 0 && i < 4 ? offsets[i] : 0;
  }
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new C(base, id, tuple));
  }

  int16_t number = 0;
  int32_t count = 0;
  KoString name;
  C* next = nullptr;
};

class D : public C {
 public:
  static inline KoClassId classId{kClassD, 0};
  explicit D(KoBase* base = nullptr) : C(base) {}
  D(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : C(base, id, tuple) {}
  KoClassId GetClassId() const override { return classId; }

  static int Offsets(KoClassId& cls, int i) {
    static const int offsets[] = {KO_MEMBER_OFFSET(D, note)};
    if (cls == classId) return i == 0 ? offsets[0] : 0;
    return C::Offsets(cls, i);
  }
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new D(base, id, tuple));
  }

  KoString note;
};

// The typed extents: CAllSet walks C and D objects, DAllSet the D objects.
KO_ALLSET(C);
KO_ALLSET(D);

// Member records: factory, name, accmeth (1 value, 2 pointer), accspec, storage class, modifier,
// link name, type code, array items.
inline constexpr int32_t kValue = 1;
inline constexpr int32_t kPointer = 2;
inline constexpr int32_t kPublic = 1;
inline constexpr int32_t kStored = 1;
inline constexpr uint32_t kPointerModifier = 0x8;
inline constexpr int32_t kClassMember = 100;
inline constexpr int32_t kClassTypeClass = 1;
inline constexpr uint32_t kClassAttr = 3;
inline constexpr uint32_t kDerivedFromObject = 1;

inline const KoStaticMember mNumber{&KoTypeMemberFactory, "number", kValue, kPublic, kStored, 0, nullptr, 1, 1};
inline const KoStaticMember mCount{&KoTypeMemberFactory, "count", kValue, kPublic, kStored, 0, nullptr, 2, 1};
inline const KoStaticMember mName{&KoTypeMemberFactory, "name", kValue, kPublic, kStored, 0, nullptr, 11, 1};
inline const KoStaticMember mNext{&KoPersClassMemberFactory, "next", kPointer, kPublic, kStored, kPointerModifier,
                                  "C", kClassMember, 1};
inline const KoStaticMember mNote{&KoTypeMemberFactory, "note", kValue, kPublic, kStored, 0, nullptr, 11, 1};
inline const KoStaticMember* const kCMembers[] = {&mNumber, &mCount, &mName, &mNext};
inline const KoStaticMember* const kDMembers[] = {&mNote};

inline const KoStaticSystemClass sC{&KoMetaPersClassFactory, nullptr, nullptr, 0, &C::classId, "C",
                                    kClassTypeClass,         kClassAttr, 4, kCMembers, {kDerivedFromObject, "KoObject"}};
inline const KoStaticSystemClass sD{&KoMetaPersClassFactory, nullptr, nullptr, 0, &D::classId, "D",
                                    kClassTypeClass,         kClassAttr, 1, kDMembers, {0, "C"}};

inline KoFactoryTab factoryTable[] = {
    {&C::classId, &C::Factory, &C::Offsets, sizeof(C), nullptr, &sC},
    {&D::classId, &D::Factory, &D::Offsets, sizeof(D), nullptr, &sD},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// The compiled classes in the order they enter the dictionary, and their index.
inline const KoStaticSystemClass* const kClasses[] = {&sC, &sD, nullptr};
inline const KoStaticIndex kIndexes[] = {{"C", "number", kNumberIndex}, {nullptr, nullptr, nullptr}};

}  // namespace quickstart
