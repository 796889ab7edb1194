// Generic sets whose elements are not plain bytes, in a dictionary without factory table: sets
// of texts, of embedded values, of persistent objects and of lazy references, in every store.
// Their bodies go through a record in the stored form and back, each element is built and torn
// down with the set, and the sets of objects hold one link per element.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dict/kogeneric.h"
#include "dict/kogenericset.h"
#include "dict/kometadict.h"
#include "kocore/kobase.h"
#include "kocore/koobjectset.h"
#include "kocore/koondemandset.h"
#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

// Checks generic sets end to end against a small dictionary that SetsDict builds by hand. Its
// class H holds four sets, one per kind of element, and the tests reach the sets of an H by member
// offset. BodyOf turns one set into stored bytes and StoreAndLoad carries it from one object to
// another, so the round-trip test can compare bytes as well as elements. The other tests count
// links on shared objects, run a text set against a vector, and spoil linked descriptions to see
// creation refused. Objects must be destroyed before the dictionary and database they use.
KoClassId gPt(130, 0);
KoClassId gH(131, 0);
constexpr uint16_t kHOnDemand = 132;
constexpr uint16_t kTexts = 133;
constexpr uint16_t kPts = 134;
constexpr uint16_t kObjs = 135;
constexpr uint16_t kRefs = 136;
constexpr char kLong = 2;
constexpr char kText = 11;

const KoStaticMember mX{&KoTypeMemberFactory, "x", 1, 1, 1, 0, nullptr, kLong, 1};
const KoStaticMember mLabel{&KoTypeMemberFactory, "label", 1, 1, 1, 0, nullptr, kText, 1};
// The container members refer to their sets by type name, so these four strings must equal the
// typeName values that SetsDict assigns.
const KoStaticMember mTexts{&KoContainerMemberFactory, "texts", 1, 1, 1, 0, "HTexts", 100, 1};
const KoStaticMember mPts{&KoContainerMemberFactory, "pts", 1, 1, 1, 0, "HPts", 100, 1};
const KoStaticMember mObjs{&KoContainerMemberFactory, "objs", 1, 1, 1, 0, "HObjs", 100, 1};
const KoStaticMember mRefs{&KoContainerMemberFactory, "refs", 1, 1, 1, 0, "HRefs", 100, 1};
const KoStaticMember* const kPtMembers[] = {&mX, &mLabel};
// The order here must match enum Member, since AddressOf uses the enum value as the index into
// memberparams. The 4 in sH is the length of this array, as the second 2 in sPt is that of
// kPtMembers.
const KoStaticMember* const kHMembers[] = {&mTexts, &mPts, &mObjs, &mRefs};
const KoStaticSystemClass sPt{&KoMetaNonPersClassFactory, nullptr, nullptr, 0, &gPt, "Pt", 2, 1, 2, kPtMembers,
                              {0, nullptr}};
const KoStaticSystemClass sH{&KoMetaPersClassFactory, nullptr, nullptr, 0, &gH, "H", 1, 1, 4, kHMembers, {0, nullptr}};

enum Member { TEXTS, PTS, OBJS, REFS };

// Pt (a long and a text); H (a set of texts, of Pt, of H and of lazy references to H), every set
// of the given set type, in a dictionary without factory table.
struct SetsDict {
  // Descriptions name one another instead of holding pointers, which lets H, added early, refer to
  // HObjs, whose elements are H again. The names have been turned into pointers by the time H has
  // been looked up, so the sets need not exist when H is added.
  explicit SetsDict(int32_t setType) {
    KoPtr2SurrTuple* noTuple = nullptr;
    KoBootstrapMetaClasses(&dict);
    auto* pt = new KoMetaNonPersClass(&dict, nullptr, noTuple);
    EXPECT_EQ(pt->ReadStaticDesc(&sPt), 0);
    dict.AddClass(pt);
    auto* h = new KoMetaPersClass(&dict, nullptr, noTuple);
    EXPECT_EQ(h->ReadStaticDesc(&sH), 0);
    dict.AddClass(h);
    auto* od = new KoMetaOnDemand(&dict, nullptr, noTuple);
    od->typeName = "HOnDemand";
    od->descid = KoClassId(kHOnDemand, 0);
    od->linkname = "H";
    dict.AddClass(od);
    texts = new KoMetaTypeSet(&dict, nullptr, noTuple);
    texts->typeName = "HTexts";
    texts->descid = KoClassId(kTexts, 0);
    texts->typeId = kText;
    Add(texts, setType);
    pts = new KoMetaNonPersClassSet(&dict, nullptr, noTuple);
    pts->typeName = "HPts";
    pts->descid = KoClassId(kPts, 0);
    pts->linkname = "Pt";
    Add(pts, setType);
    objs = new KoMetaPersClassSet(&dict, nullptr, noTuple);
    objs->typeName = "HObjs";
    objs->descid = KoClassId(kObjs, 0);
    objs->linkname = "H";
    objs->itemaccmeth = KoACC_POINTER;
    Add(objs, setType);
    refs = new KoMetaOnDemandSet(&dict, nullptr, noTuple);
    refs->typeName = "HRefs";
    refs->descid = KoClassId(kRefs, 0);
    refs->linkname = "HOnDemand";
    Add(refs, setType);
  }
  void Add(KoMetaSet* set, int32_t setType) {
    set->settype = setType;
    dict.AddClass(set);
  }
  KoMetaPersClass* H() {
    KoMetaType* t = nullptr;
    return dict.Get(&t, static_cast<uint32_t>(gH.classNumber)) == 0 && t != nullptr ? t->AsMetaPersClass() : nullptr;
  }
  // Returns null when the class is missing or no instance could be made, since dynamic_cast of a
  // null pointer is null. The caller owns the result, through a unique_ptr or by calling Forget.
  KoGenericObject* Make() {
    KoMetaPersClass* c = H();
    if (c == nullptr) return nullptr;
    KoPtr2SurrTuple* tuple = nullptr;
    return dynamic_cast<KoGenericObject*>(static_cast<KoObject*>(c->CreateInstance(nullptr, nullptr, tuple)));
  }
  // Adds the member's prepared offset to the start of the object's image, so the class must have
  // been linked first; Make sees to that through H.
  void* AddressOf(KoGenericObject* o, Member m) {
    return static_cast<uint8_t*>(o->GetBaseAddress()) + o->Description()->memberparams.At(size_t(m))->offset;
  }
  KoSet* SetOf(KoGenericObject* o, Member m) { return static_cast<KoSet*>(AddressOf(o, m)); }
  // The sets of objects and of lazy references are object sets.
  KoObjectSet* ObjectSetOf(KoGenericObject* o, Member m) { return KoSetImageAt(AddressOf(o, m))->AsObjectSet(); }
  // The offset of a Pt member inside an element image.
  int32_t PtOffset(int i) { return pts->itemdesc->memberparams.At(size_t(i))->offset; }

  KoClassDict dict;
  KoMetaTypeSet* texts = nullptr;
  KoMetaNonPersClassSet* pts = nullptr;
  KoMetaPersClassSet* objs = nullptr;
  KoMetaOnDemandSet* refs = nullptr;
};

// The body one set description writes for the set image; an object set is bound to base.
std::vector<uint8_t> BodyOf(KoMetaType* desc, void* set, KoBase& base) {
  KoObjBuffer buffer(512, 0, 0);
  KoObjStream out(&base, 0, KoDF_LITTLE);
  out.Attach(&buffer);
  EXPECT_EQ(out.WriteHeader(KoObjHeader()), 0);
  EXPECT_EQ(desc->StoreMembers(set, &out, 0), 0);
  const auto end = static_cast<uint32_t>(out.Position());
  out.Release();
  const uint8_t* data = buffer.Data();
  return std::vector<uint8_t>(data + KoOBJHEADER_LEN, data + end);
}

// Stores one set image and loads the record into another; the load's status.
int StoreAndLoad(KoMetaType* desc, void* from, void* to, KoBase& base) {
  KoObjBuffer buffer(512, 0, 0);
  KoObjStream out(&base, 0, KoDF_LITTLE);
  out.Attach(&buffer);
  EXPECT_EQ(out.WriteHeader(KoObjHeader()), 0);
  EXPECT_EQ(desc->StoreMembers(from, &out, 0), 0);
  out.Release();
  // A second stream reads the same buffer. It has to skip the header itself, because LoadMembers
  // expects to stand at the first byte of the body.
  KoObjStream in(&base, 3, KoDF_LITTLE);
  in.Attach(&buffer);
  EXPECT_EQ(in.Seek(KoOBJHEADER_LEN), 0);
  const int rc = desc->LoadMembers(to, &in, 0);
  in.Release();
  return rc;
}

const int32_t kSetTypes[] = {KoST_CSET, KoST_LSET, KoST_HSET};

TEST(GenericSets, ElementsRoundTripThroughTheStoredForm) {
  for (int32_t setType : kSetTypes) {
    SCOPED_TRACE(setType);
    // Locals are destroyed in reverse order, so both objects go before base and g. That order is
    // needed: the reference set is bound to base, and the sets are described by g's descriptions.
    SetsDict g(setType);
    KoBase base;
    std::unique_ptr<KoGenericObject> first(g.Make());
    std::unique_ptr<KoGenericObject> second(g.Make());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    struct Expect {
      Member member;
      KoMetaType* desc;
    };
    for (const Expect& e : {Expect{TEXTS, g.texts}, Expect{PTS, g.pts}}) {
      KoSet* set = g.SetOf(first.get(), e.member);
      EXPECT_EQ(KoSetImageAt(set)->AsObjectSet(), nullptr) << e.member;
      EXPECT_EQ(set->GetSetType(), setType) << e.member;
      EXPECT_EQ(set->GetMetaType(), e.desc) << e.member;
      EXPECT_EQ(set->GetClassId(), e.desc->descid) << e.member;
      EXPECT_EQ(set->Count(), 0u) << e.member;
    }
    for (const Expect& e : {Expect{OBJS, g.objs}, Expect{REFS, g.refs}}) {
      KoObjectSet* set = g.ObjectSetOf(first.get(), e.member);
      ASSERT_NE(set, nullptr) << e.member;
      EXPECT_EQ(set->GetSetType(), setType) << e.member;
      EXPECT_EQ(set->GetMetaType(), e.desc) << e.member;
      EXPECT_EQ(set->GetClassId(), e.desc->descid) << e.member;
      EXPECT_EQ(set->GetAccMethod(), e.member == OBJS ? KoAM_POINTER : KoAM_REFERENCE) << e.member;
      EXPECT_EQ(set->GetNum(), 0) << e.member;
    }
    EXPECT_NE(dynamic_cast<KoOnDemandSet*>(g.ObjectSetOf(first.get(), REFS)), nullptr);
    // The set of objects names its elements' class.
    EXPECT_EQ(g.ObjectSetOf(first.get(), OBJS)->GetDescId(), gH);

    KoSet* texts = g.SetOf(first.get(), TEXTS);
    for (const char* t : {"ab", "", "a text long enough to live on the heap"}) {
      // AppendNew hands back the new element inside the set, already built, so plain assignment is
      // enough; the set frees the text when it is torn down.
      auto* text = static_cast<KoString*>(texts->AppendNew());
      ASSERT_NE(text, nullptr);
      *text = t;
    }
    KoSet* pts = g.SetOf(first.get(), PTS);
    for (int32_t x : {7, -2}) {
      auto* image = static_cast<uint8_t*>(pts->AppendNew());
      ASSERT_NE(image, nullptr);
      // An empty label shows that the KoString inside the raw image was constructed before the
      // assignment below relies on it.
      EXPECT_EQ(reinterpret_cast<KoString*>(image + g.PtOffset(1))->Length(), 0u);
      *reinterpret_cast<int32_t*>(image + g.PtOffset(0)) = x;
      *reinterpret_cast<KoString*>(image + g.PtOffset(1)) = x > 0 ? "p" : "another text that lives on the heap";
    }
    // A lazy-reference set takes references once it is bound to a database (the holder has none).
    KoObjectSet* refs = g.ObjectSetOf(first.get(), REFS);
    const KoRef named(KoObjId(0x01020304, 0x05060708, 0x090A), 0, gH);
    KoOnDemand ref(named, &base);
    EXPECT_EQ(refs->Append(ref), KoSET_NO_BASE);
    ASSERT_EQ(refs->Assign(&base), 0);
    ASSERT_EQ(refs->Append(ref), 0);
    // The same reference may be in the set twice. The second is then removed at position 1,
    // counted from 0, which leaves the single entry expected in the stored body.
    EXPECT_EQ(refs->Append(ref), 0);
    ASSERT_EQ(refs->Seek(1, KoSM_START), 0);
    ASSERT_EQ(refs->Delete(), 0);
    KoOnDemand got;
    ASSERT_EQ(refs->Get(got, 0, KoSM_START), 0);
    EXPECT_TRUE(got.GetRef() == named);
    refs->Unget(got, nullptr, nullptr);

    const std::vector<uint8_t> textBody = BodyOf(g.texts, texts, base);
    // A 4-byte count in little-endian order, then for each text a 2-byte length that includes the
    // terminating zero: "ab" gives 3, the empty text 1, and the long one 38 + 1 = 39.
    std::vector<uint8_t> expected = {3, 0, 0, 0, 3, 0, 'a', 'b', 0, 1, 0, 0, 39, 0};
    for (const char* c = "a text long enough to live on the heap"; *c != 0; ++c) expected.push_back(uint8_t(*c));
    expected.push_back(0);
    EXPECT_EQ(textBody, expected);
    const std::vector<uint8_t> ptBody = BodyOf(g.pts, pts, base);
    // The count, then each element as a nested body of Pt: its member table, x, the label.
    ASSERT_GE(ptBody.size(), 20u);
    // The table entries 12 and 16 are positions counted from the start of the body: 4 bytes of
    // count plus 8 of table put x at 12, and its 4 bytes put the label at 16. The label's length
    // and text take 4 more, which makes 20.
    EXPECT_EQ(std::vector<uint8_t>(ptBody.begin(), ptBody.begin() + 20),
              (std::vector<uint8_t>{2, 0, 0, 0, 12, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0, 2, 0, 'p', 0}));
    const std::vector<uint8_t> refBody = BodyOf(g.refs, refs, base);
    // After the count come 14 bytes for the reference: the object id as 4, 4 and 2 bytes, each
    // little-endian, then two zero bytes and the class number 131.
    EXPECT_EQ(refBody, (std::vector<uint8_t>{1, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x0A,
                                             0x09, 0, 0, 131, 0}));

    // Loaded into another object and written again, each body is unchanged.
    struct Body {
      Member member;
      KoMetaType* desc;
      const std::vector<uint8_t>& bytes;
      uint32_t count;
    };
    for (const Body& b : {Body{TEXTS, g.texts, textBody, 3}, Body{PTS, g.pts, ptBody, 2},
                          Body{REFS, g.refs, refBody, 1}}) {
      void* loaded = g.AddressOf(second.get(), b.member);
      ASSERT_EQ(StoreAndLoad(b.desc, g.AddressOf(first.get(), b.member), loaded, base), 0) << b.member;
      KoObjectSet* objects = KoSetImageAt(loaded)->AsObjectSet();
      // The image itself tells which way to count: an object set answers GetNum, the others Count.
      EXPECT_EQ(objects != nullptr ? uint32_t(objects->GetNum()) : static_cast<KoSet*>(loaded)->Count(), b.count)
          << b.member;
      EXPECT_EQ(BodyOf(b.desc, loaded, base), b.bytes) << b.member;
    }
    ASSERT_EQ(g.ObjectSetOf(second.get(), REFS)->Get(got, 0, KoSM_START), 0);
    EXPECT_TRUE(got.GetRef() == named);
    g.ObjectSetOf(second.get(), REFS)->Unget(got, nullptr, nullptr);
    void* element = nullptr;
    ASSERT_EQ(g.SetOf(second.get(), PTS)->GetAt(1, element), 0);
    EXPECT_EQ(*reinterpret_cast<int32_t*>(static_cast<uint8_t*>(element) + g.PtOffset(0)), -2);
    EXPECT_STREQ(reinterpret_cast<KoString*>(static_cast<uint8_t*>(element) + g.PtOffset(1))->StrGet(),
                 "another text that lives on the heap");
    ASSERT_EQ(g.SetOf(second.get(), TEXTS)->GetAt(2, element), 0);
    EXPECT_STREQ(static_cast<KoString*>(element)->StrGet(), "a text long enough to live on the heap");
    // The owning sets take no foreign elements.
    EXPECT_EQ(texts->Append(element), KoERR_SET_NO_STORE);
    EXPECT_EQ(texts->baseAppend(&element), KoERR_SET_NO_STORE);
    EXPECT_EQ(texts->Count(), 3u);
  }
}

TEST(GenericSets, SetsOfObjectsHoldOneLinkPerElement) {
  for (int32_t setType : kSetTypes) {
    SCOPED_TRACE(setType);
    SetsDict g(setType);
    std::unique_ptr<KoGenericObject> holder(g.Make());
    // Plain pointers, because the lifetime of a and b is governed by their link counts: each
    // starts at 1, and the Forget at the end gives that one back.
    KoGenericObject* a = g.Make();
    KoGenericObject* b = g.Make();
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    KoObjectSet* objs = g.ObjectSetOf(holder.get(), OBJS);
    // Appending a twice is allowed, and each place in the set counts: 1 + 2 = 3 links.
    EXPECT_EQ(objs->Append(a, 0), 0);
    EXPECT_EQ(objs->Append(a, 0), 0);
    EXPECT_EQ(objs->Seek(0, KoSM_START), 0);
    // Goes in before the element at the current position, so the order is now b, a, a.
    EXPECT_EQ(objs->Insert(b, 0), 0);
    EXPECT_EQ(a->GetLinkCount(), 3);
    EXPECT_EQ(b->GetLinkCount(), 2);
    EXPECT_EQ(objs->Append(nullptr, 0), KoSET_NULL_ELEMENT);
    KoObject* element = nullptr;
    ASSERT_EQ(objs->Get(element, 0, KoSM_START), 0);
    EXPECT_EQ(element, b);
    // Get and Unget balance: b must be back at 2 links here for Put to bring it to 1.
    objs->Unget(element, nullptr, nullptr);
    // Put moves the link from b to a.
    EXPECT_EQ(objs->Seek(0, KoSM_START), 0);
    EXPECT_EQ(objs->Put(a, 0), 0);
    EXPECT_EQ(a->GetLinkCount(), 4);
    EXPECT_EQ(b->GetLinkCount(), 1);
    EXPECT_EQ(objs->Seek(2, KoSM_START), 0);
    EXPECT_EQ(objs->Delete(), 0);
    EXPECT_EQ(a->GetLinkCount(), 3);
    EXPECT_EQ(objs->Append(b, 0), 0);
    // The set holds a, a, b at this point. Destroying it with its object takes a from 3 links to 1
    // and b from 2 to 1.
    holder.reset();
    EXPECT_EQ(a->GetLinkCount(), 1);
    EXPECT_EQ(b->GetLinkCount(), 1);
    a->Forget();
    b->Forget();
  }
}

// A set of texts against a vector under random appends, deletes at random places and clears;
// the leak check sees any text a delete failed to free.
TEST(GenericSets, TextSetsFollowAModel) {
  for (int32_t setType : kSetTypes) {
    SCOPED_TRACE(setType);
    SetsDict g(setType);
    std::unique_ptr<KoGenericObject> object(g.Make());
    ASSERT_NE(object, nullptr);
    KoSet* set = g.SetOf(object.get(), TEXTS);
    std::vector<std::string> model;
    // The seed is fixed for each set type, so a failing run repeats exactly.
    std::mt19937 random(uint32_t(setType) * 7919u);
    for (int step = 0; step < 600; ++step) {
      // Six in ten steps append and three in ten delete, so the set tends to grow between clears.
      // Op 9 clears only when the step is a multiple of 5, about 2 % of all steps. A delete drawn
      // while the model is empty does nothing.
      const uint32_t op = random() % 10;
      if (op < 6) {
        // Lengths run from 0 to 39 and the letter changes with the step, so a wrong element shows
        // by its content as well as by its length.
        const std::string text = std::string(random() % 40, char('a' + step % 26));
        auto* made = static_cast<KoString*>(set->AppendNew());
        ASSERT_NE(made, nullptr);
        *made = text.c_str();
        model.push_back(text);
      } else if (op < 9 && !model.empty()) {
        const uint32_t at = random() % uint32_t(model.size());
        ASSERT_EQ(set->Seek(int32_t(at), KoSM_START), 0);
        ASSERT_EQ(set->Delete(), 0);
        model.erase(model.begin() + at);
      } else if (op == 9 && step % 5 == 0) {
        ASSERT_EQ(set->Clear(), 0);
        model.clear();
      }
      ASSERT_EQ(set->Count(), model.size());
    }
    for (uint32_t i = 0; i < model.size(); ++i) {
      void* element = nullptr;
      ASSERT_EQ(set->GetAt(i, element), 0);
      EXPECT_EQ(std::string(static_cast<KoString*>(element)->StrGet()), model[i]) << i;
    }
    // Positions run from 0 to size - 1, so size itself is one past the end, also when the set is
    // empty.
    EXPECT_EQ(set->Seek(int32_t(model.size()), KoSM_START), KoERR_SET_SEEK_END);
  }
}

TEST(GenericSets, DescriptionsThatMakeNoSet) {
  struct Case {
    const char* what;
    void (*spoil)(SetsDict&);
    int fits;
  };
  const Case cases[] = {
      {"no store of set type 0", [](SetsDict& g) { g.texts->settype = KoST_NONE; }, KoERR_NOT_CREATED},
      {"no store of set type 4", [](SetsDict& g) { g.refs->settype = KoST_ALLSET; }, KoERR_NOT_CREATED},
      {"embedded values by pointer", [](SetsDict& g) { g.pts->itemaccmeth = KoACC_POINTER; }, KoERR_NOT_CREATED},
      {"objects kept by value", [](SetsDict& g) { g.objs->itemaccmeth = KoACC_EMBEDDED; }, KoERR_NOT_CREATED},
      {"invalid type code", [](SetsDict& g) { g.texts->typeId = 99; }, KoERR_NOT_CREATED},
      {"unlinked item class", [](SetsDict& g) { g.pts->itemdesc = nullptr; }, KoERR_NOT_LINKED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetsDict g(KoST_CSET);
    // Looking H up links the descriptions before one is spoiled. The order matters for the last
    // case, since linking is what fills itemdesc.
    ASSERT_NE(g.H(), nullptr);
    // Shows that the same dictionary makes an object before the spoiling. This object is torn down
    // only afterwards, at the end of the round.
    std::unique_ptr<KoGenericObject> fine(g.Make());
    ASSERT_NE(fine, nullptr);
    c.spoil(g);
    // The spoiled description is not singled out: one that still fits answers 0 and is passed
    // over, and any other answer must be the expected code.
    for (KoMetaType* d : std::initializer_list<KoMetaType*>{g.texts, g.pts, g.objs, g.refs}) {
      const int rc = KoGenericSetFits(d);
      if (rc != 0) {
        EXPECT_EQ(rc, c.fits);
      }
    }
    // Nothing is made and nothing is left behind (the leak check sees any element or text).
    EXPECT_EQ(g.Make(), nullptr);
  }
}

}  // namespace
