// Generic instances in a dictionary without factory table: the layout of their images, the
// members built and torn down, and the descriptions that make no instance.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dict/kogeneric.h"
#include "dict/kometadict.h"
#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

// The static descriptions sG and sGSet hold the addresses of the two class ids, so the ids have to
// outlive every GenericDict. The on-demand and set types are built in code and need only a number.
KoClassId gClassId(110, 0);
constexpr uint16_t kGOnDemand = 111;
constexpr uint16_t kGLongSet = 112;
KoClassId gSetClassId(113, 0);

// The last two values are the type number and the element count: 11 is read back as KoString, and
// the 3 of texts puts three of them side by side in the image.
const KoStaticMember gByte{&KoTypeMemberFactory, "b", 1, 1, 1, 0, nullptr, 0, 1};
const KoStaticMember gName{&KoTypeMemberFactory, "name", 1, 1, 1, 0, nullptr, 11, 1};
const KoStaticMember gTexts{&KoTypeMemberFactory, "texts", 1, 1, 1, KoMOD_ARRAY, nullptr, 11, 3};
// This member and the next two name their type by string. G points to itself; GOnDemand and
// gLongSet exist only because GenericDict adds them.
const KoStaticMember gPtr{&KoPersClassMemberFactory, "ptr", 2, 1, 1, 0x8, "G", 100, 1};
const KoStaticMember gLazy{&KoOnDemandMemberFactory, "lazy", 1, 1, 1, 0, "GOnDemand", 100, 1};
const KoStaticMember gLongs{&KoContainerMemberFactory, "longs", 1, 1, 1, 0, "gLongSet", 100, 1};
// The tests reach members by their position here (1 name, 2 texts, 3 ptr, 4 lazy), so a new order
// breaks their casts. The 5 and 2 in sG and sGSet have to match the array lengths.
const KoStaticMember* const kGMembers[] = {&gByte, &gName, &gTexts, &gPtr, &gLazy};
const KoStaticMember* const kGSetMembers[] = {&gName, &gLongs};
const KoStaticSystemClass sG{&KoMetaPersClassFactory, nullptr, nullptr, 0, &gClassId, "G", 1, 1, 5, kGMembers, {0, nullptr}};
const KoStaticSystemClass sGSet{&KoMetaPersClassFactory, nullptr, nullptr, 0, &gSetClassId, "GSet", 1, 1, 2,
                                kGSetMembers, {0, nullptr}};

// A dictionary of G (a byte, a text, three texts, a pointer, a lazy reference) and GSet (a text
// and a set of longs), with the given factory table.
struct GenericDict {
  explicit GenericDict(KoFactoryTab* table, int32_t setType = KoST_CSET) {
    KoPtr2SurrTuple* noTuple = nullptr;
    // A null table is what makes IsGeneric() true; with a table it is false and Make() gives null
    // for these classes.
    dict.factorytab = table;
    KoBootstrapMetaClasses(&dict);
    for (const KoStaticSystemClass* s : {&sG, &sGSet}) {
      auto* c = new KoMetaPersClass(&dict, nullptr, noTuple);
      // EXPECT is used because the ASSERT macros return from the function, which does not compile
      // in a constructor.
      EXPECT_EQ(c->ReadStaticDesc(s), 0);
      dict.AddClass(c);
    }
    auto* od = new KoMetaOnDemand(&dict, nullptr, noTuple);
    od->typeName = "GOnDemand";
    od->descid = KoClassId(kGOnDemand, 0);
    // Through this name a lazy member answers GetDescId() with G's id 110, while its own class id
    // stays 111.
    od->linkname = "G";
    dict.AddClass(od);
    auto* longs = new KoMetaTypeSet(&dict, nullptr, noTuple);
    longs->typeName = "gLongSet";
    longs->descid = KoClassId(kGLongSet, 0);
    longs->typeId = 2;
    longs->settype = setType;
    dict.AddClass(longs);
  }
  KoMetaPersClass* Class(uint16_t number) {
    KoMetaType* t = nullptr;
    // Null stands both for a number the dictionary does not find and for a type that is no
    // persistent class.
    return dict.Get(&t, static_cast<uint32_t>(number)) == 0 && t != nullptr ? t->AsMetaPersClass() : nullptr;
  }
  KoGenericObject* Make(uint16_t number) {
    KoMetaPersClass* c = Class(number);
    if (c == nullptr) return nullptr;
    KoPtr2SurrTuple* tuple = nullptr;
    // A failed creation and an object of another class both end as null here. The caller owns the
    // result, by unique_ptr or by its link count.
    return dynamic_cast<KoGenericObject*>(static_cast<KoObject*>(c->CreateInstance(nullptr, nullptr, tuple)));
  }
  KoClassDict dict;
};

// The size is rounded up to the next multiple of 8: 13 gives 16, 1 gives 8, while 16 and 0 stay.
// Only linked and plain descriptions have a layout; the other states tried, and a null
// description, give -1.
TEST(GenericLayout, NextMemberAtTheNextMultipleOfEight) {
  struct Case {
    uint32_t instsize;
    int32_t state;
    int32_t offset;
  };
  const Case cases[] = {
      {13, KoLS_LINKED, 16}, {13, KoLS_PLAIN, 16}, {16, KoLS_LINKED, 16}, {0, KoLS_LINKED, 0},
      {1, KoLS_PLAIN, 8},    {13, KoLS_PREPARED, -1}, {13, KoLS_NEW, -1},  {13, KoLS_RESOLVED, -1},
  };
  for (const Case& c : cases) {
    KoMetaPersClass desc;
    desc.instsize = c.instsize;
    desc.linkstate = c.state;
    EXPECT_EQ(KoGenericLayout(&desc, nullptr), c.offset) << c.instsize << " in state " << c.state;
  }
  EXPECT_EQ(KoGenericLayout(nullptr, nullptr), -1);
}

TEST(GenericObject, MembersLieAlignedAndAreBuiltEmpty) {
  GenericDict g(nullptr);
  ASSERT_TRUE(g.dict.IsGeneric());
  KoMetaPersClass* c = g.Class(gClassId.classNumber);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->GetNumMemberParam(), 5);
  // Holds the end of the previous member, so the loop proves that members follow in order without
  // overlap.
  uint32_t end = 0;
  for (long i = 0; i < c->GetNumMemberParam(); ++i) {
    KoMemberParam* p = c->memberparams.At(static_cast<size_t>(i));
    EXPECT_EQ(p->offset % int32_t(KoGENERIC_ALIGN), 0) << i;
    EXPECT_GE(uint32_t(p->offset), end) << i;
    end = uint32_t(p->offset) + p->GetMemSize();
  }
  // No padding follows the last member: the size ends exactly where that member does.
  EXPECT_EQ(c->instsize, end);
  EXPECT_EQ(c->memberparams.At(1)->offset, 8);  // the byte takes 1 of the first 8

  std::unique_ptr<KoGenericObject> object(g.Make(gClassId.classNumber));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->GetClassId(), gClassId);
  EXPECT_EQ(object->GetMetaType(), c);
  EXPECT_EQ(object->ImageSize(), c->instsize);
  auto* image = static_cast<uint8_t*>(object->GetBaseAddress());
  auto at = [&](long i) { return image + c->memberparams.At(static_cast<size_t>(i))->offset; };
  EXPECT_EQ(reinterpret_cast<KoString*>(at(1))->Length(), 0u);
  auto* texts = reinterpret_cast<KoString*>(at(2));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(texts[i].Length(), 0u);
  // Texts written into the image are freed with the object (the leak check sees any left).
  texts[2] = "a text long enough to live on the heap";
  *reinterpret_cast<KoString*>(at(1)) = "another text that lives on the heap";
  EXPECT_EQ(*reinterpret_cast<KoObject**>(at(3)), nullptr);
  // The cast to the base only reinterprets the bytes; the dynamic_cast then checks that a real
  // KoGenericOnDemand was constructed there.
  auto* lazy = dynamic_cast<KoGenericOnDemand*>(reinterpret_cast<KoOnDemand*>(at(4)));
  ASSERT_NE(lazy, nullptr);
  EXPECT_EQ(lazy->GetClassId(), KoClassId(kGOnDemand, 0));
  EXPECT_EQ(lazy->GetDescId(), gClassId);
  EXPECT_FALSE(lazy->IsSet());
}

TEST(GenericObject, PointerMemberGivesBackItsLink) {
  GenericDict g(nullptr);
  std::unique_ptr<KoGenericObject> holder(g.Make(gClassId.classNumber));
  // Kept as a raw pointer because its life follows the link count, which a unique_ptr would
  // bypass.
  KoGenericObject* target = g.Make(gClassId.classNumber);
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(target, nullptr);
  KoMetaPersClass* c = holder->Description();
  target->Remember();  // the holder's link; the test keeps the first one
  *reinterpret_cast<KoObject**>(static_cast<uint8_t*>(holder->GetBaseAddress()) + c->memberparams.At(3)->offset) =
      target;
  // One link from creation plus the Remember() makes 2. Writing the pointer into the image counts
  // nothing by itself; destroying the holder gives one link back.
  EXPECT_EQ(target->GetLinkCount(), 2);
  holder.reset();
  EXPECT_EQ(target->GetLinkCount(), 1);
  target->Forget();
}

// A set of longs in a generic image is the store of its set type; its values go through a record
// and back.
TEST(GenericObject, SetsOfValuesInEveryStoreRoundTrip) {
  for (int32_t setType : {KoST_CSET, KoST_LSET, KoST_HSET}) {
    SCOPED_TRACE(setType);
    GenericDict g(nullptr, setType);
    KoMetaPersClass* c = g.Class(gSetClassId.classNumber);
    ASSERT_NE(c, nullptr);
    std::unique_ptr<KoGenericObject> first(g.Make(gSetClassId.classNumber));
    std::unique_ptr<KoGenericObject> second(g.Make(gSetClassId.classNumber));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto set = [&](KoGenericObject* o) {
      // Index 1 is longs, since name comes first in kGSetMembers.
      return reinterpret_cast<KoSet*>(static_cast<uint8_t*>(o->GetBaseAddress()) + c->memberparams.At(1)->offset);
    };
    KoSet* values = set(first.get());
    EXPECT_EQ(values->GetSetType(), setType);
    EXPECT_EQ(values->GetMetaType(), GetMetaType(&g.dict, KoClassId(kGLongSet, 0)));
    // Each value is handed over by address and v is reused, so reading back three different
    // numbers shows that the set keeps values, not addresses.
    for (int32_t v : {7, -8, 9}) ASSERT_EQ(values->baseAppend(&v), 0);

    KoBase base;
    KoObjBuffer buffer(512, 0, 0);
    KoObjStream out(&base, 0, KoDF_LITTLE);
    out.Attach(&buffer);
    // The header has to be written first, because the reader skips KoOBJHEADER_LEN bytes before it
    // loads the members.
    ASSERT_EQ(out.WriteHeader(KoObjHeader()), 0);
    ASSERT_EQ(c->StoreMembers(first->GetBaseAddress(), &out, 0), 0);
    // Both streams work on the same buffer, so the writer lets go of it before the reader
    // attaches.
    out.Release();
    KoObjStream in(&base, 3, KoDF_LITTLE);
    in.Attach(&buffer);
    ASSERT_EQ(in.Seek(KoOBJHEADER_LEN), 0);
    ASSERT_EQ(c->LoadMembers(second->GetBaseAddress(), &in, 0), 0);
    in.Release();
    KoSet* loaded = set(second.get());
    ASSERT_EQ(loaded->Count(), 3u);
    std::vector<int32_t> got;
    for (uint32_t i = 0; i < loaded->Count(); ++i) {
      void* e = nullptr;
      ASSERT_EQ(loaded->GetAt(i, e), 0);
      got.push_back(*static_cast<int32_t*>(e));
    }
    // The order of appending survives in each of the three stores; a sorted result would start
    // with -8.
    EXPECT_EQ(got, (std::vector<int32_t>{7, -8, 9}));
  }
}

TEST(GenericObject, DescriptionsThatMakeNoInstance) {
  // A set of a set type without store cannot be built in a generic image: nothing is made,
  // nothing is left.
  GenericDict generic(nullptr);
  KoMetaType* longs = nullptr;
  ASSERT_EQ(generic.dict.GetWithVersion(&longs, KoClassId(kGLongSet, 0)), 0);
  // Changes the dictionary's own description in place, after the classes were added, so only
  // building the instance can fail.
  longs->AsMetaTypeSet()->settype = KoST_ALLSET;
  // Rules out that the null from Make() below merely means a class that was not found.
  ASSERT_NE(generic.Class(gSetClassId.classNumber), nullptr);
  EXPECT_EQ(generic.Make(gSetClassId.classNumber), nullptr);
  KoPtr2SurrTuple* tuple = nullptr;
  KoMetaNonPersClass plain;
  EXPECT_EQ(plain.CreateInstance(nullptr, nullptr, tuple), nullptr);
  // The same class in a dictionary with the application's factory table (which does not hold
  // it) makes nothing.
  KoClassId otherId(200, 0);
  // The entry with the null id ends the table. Its one real id, 200, matches no class of the
  // fixture.
  KoFactoryTab other[] = {{&otherId, nullptr, nullptr, 0, nullptr}, {nullptr, nullptr, nullptr, 0, nullptr}};
  GenericDict compiled(other);
  ASSERT_FALSE(compiled.dict.IsGeneric());
  EXPECT_EQ(compiled.Make(gClassId.classNumber), nullptr);
}

}  // namespace
