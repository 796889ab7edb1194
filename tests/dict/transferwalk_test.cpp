// The member walk of a transfer on its own, into records in memory: what it writes for members
// that reach nothing is what a store writes; lazy references name the copy found in the pair
// list and stay as they are where they name the destination; an embedded set whose item is missing writes the item's default and
// fails cleanly when the item has no size.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dict/kotransfer.h"
#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

std::vector<uint8_t> bytesOf(const KoObjBuffer& buffer) {
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.DataLength());
}

// One walk into a record in memory of the destination at a depth, with its own pair list.
struct Walk {
  Walk(KoBase* destination, KoDepthMode depth) : out(destination, depth) {
    args.pairs = &pairs;
    out.Attach(&buffer);
  }
  KoRefPairList pairs;
  KoTransferArgs args;
  KoObjBuffer buffer{128, 0, 0};
  KoObjStream out;
};

TEST(TransferWalk, MembersThatReachNothingAreWrittenAsAStoreWritesThem) {
  SampleDict sample;
  KoMetaPersClass* cls = sample.Prepared(kSampleC);
  ASSERT_NE(nullptr, cls);
  FakeBase base;
  SampleC c;
  c.s = 7;
  c.l = -3;
  c.name = "walk";
  c.longs.values = {1, 2, 3};
  KoObjBuffer stored(512, 0, 0);
  {
    KoObjStream out(&base, KoDM_OBJECT);
    out.Attach(&stored);
    ASSERT_EQ(0, cls->StoreMembers(&c, &out, 8));
  }
  for (KoDepthMode depth : {KoDM_OBJECT, KoDM_ALL}) {
    Walk walk(&base, depth);
    ASSERT_EQ(0, cls->TransferTo(&c, &walk.out, 8, walk.args)) << depth;
    EXPECT_EQ(bytesOf(stored), bytesOf(walk.buffer)) << depth;
  }
}

struct LazyCase {
  const char* what;
  KoDepthMode depth;
  bool targetIsDestination;  // else another database
  bool copied;               // the pair list names a copy
  uint32_t writtenL;
};

TEST(TransferWalk, LazyReferencesNameTheCopyOrStayWhereTheyCanBeNamed) {
  const LazyCase cases[] = {
      {"names the destination, not followed", KoDM_OBJECT, true, false, 0x66},
      {"copied earlier, followed", KoDM_ALL, false, true, 0x99},
      {"names the destination, followed", KoDM_ALL, true, false, 0x66},
  };
  FakeBase destination, other;
  KoMetaOnDemand desc;
  for (const LazyCase& c : cases) {
    SCOPED_TRACE(c.what);
    KoOnDemand od;
    const KoRef ref(KoObjId(4, 0x66, 0), 0, SampleC::classId);
    od.SetRef(ref);
    od.referringBase = &other;
    od.referencedBase = c.targetIsDestination ? &destination : &other;
    Walk walk(&destination, c.depth);
    if (c.copied) walk.pairs.Append(KoRefPair{ref, KoRef(KoObjId(9, 0x99, 0), 3, SampleC::classId)});
    ASSERT_EQ(0, desc.TransferTo(&od, &walk.out, 0, walk.args));
    KoObjStream in(&destination, KoDM_ALL);
    in.Attach(&walk.buffer);
    in.Seek(0);
    KoRef written;
    ASSERT_NE(0u, in.Read(&written, 17, 1));
    EXPECT_EQ(c.writtenL, written.objId.L);
    EXPECT_EQ(0, written.database);
    EXPECT_EQ(&destination, od.referencedBase);
    EXPECT_EQ(&destination, od.referringBase);
  }
}

TEST(TransferWalk, SetElementsNotFollowedAreNamedByTheirCopies) {
  // Three objects of another database, two of them copied earlier: the set writes its count and
  // a reference to each copy, and refuses an element without a copy, which it could not name.
  FakeBase destination, other;
  SampleC objects[3];
  for (uint32_t i = 0; i < 3; ++i) {
    objects[i].Assign(&other);
    objects[i].SetObjId(KoObjId(i + 1, 0x10 + i, 0));
    ASSERT_EQ(&other, objects[i].GetBase());
  }
  ObjectSet set;
  for (SampleC& o : objects) set.objects.push_back(&o);
  Walk walk(&destination, KoDM_OBJECT);
  for (uint32_t i = 0; i < 2; ++i) {
    walk.pairs.Append(KoRefPair{objects[i].GetRef(), KoRef(KoObjId(7, 0x70 + i, 0), 5, SampleC::classId)});
  }
  KoMetaPersClassSet desc;
  EXPECT_EQ(KoERR_OTHER_BASE, desc.TransferTo(&set, &walk.out, 0, walk.args));
  EXPECT_EQ(&destination, set.GetBase());
  walk.pairs.Append(KoRefPair{objects[2].GetRef(), KoRef(KoObjId(7, 0x72, 0), 5, SampleC::classId)});
  walk.out.Seek(0);
  ASSERT_EQ(0, desc.TransferTo(&set, &walk.out, 0, walk.args));
  KoObjStream in(&destination, KoDM_ALL);
  in.Attach(&walk.buffer);
  in.Seek(0);
  uint32_t count = 0;
  ASSERT_NE(0u, in.Read(&count, 6, 1));
  EXPECT_EQ(3u, count);
  for (uint32_t i = 0; i < 3; ++i) {
    KoRef ref;
    ASSERT_NE(0u, in.Read(&ref, 17, 1));
    EXPECT_EQ(0x70 + i, ref.objId.L) << i;
    EXPECT_EQ(7u, ref.objId.B) << i;
    EXPECT_EQ(0, ref.database) << i;
  }
}

struct G {
  int16_t n = 0;
  int32_t k = 0;
};

int GOffsets(KoClassId&, int i) { return i == 0 ? KO_MEMBER_OFFSET(G, n) : KO_MEMBER_OFFSET(G, k); }

// A set holding its items by address; a null address is an item the set does not hold.
class ItemSet : public KoSet {
 public:
  uint32_t Count() const override { return static_cast<uint32_t>(items.size()); }
  int GetAt(uint32_t i, void*& element) override {
    if (i >= items.size()) return -2005;
    element = items[i];
    return 0;
  }
  int Append(void* element) override {
    items.push_back(static_cast<G*>(element));
    return 0;
  }
  int Clear() override {
    items.clear();
    return 0;
  }
  int DeleteFirst() override { return -2005; }
  std::vector<G*> items;
};

TEST(TransferWalk, AMissingSetItemIsWrittenAsItsDefaultAndNeedsASize) {
  KoClassDict dict;
  auto* g = new KoMetaNonPersClass();  // no factory: no instance of it can be made
  g->typeName = "G";
  g->descid = KoClassId(171, 0);
  g->offsets = &GOffsets;
  g->instsize = sizeof(G);
  for (auto [name, type] : {std::pair{"n", KoTypeId(1)}, std::pair{"k", KoTypeId(2)}}) {
    auto* m = new KoTypeMember();
    m->membername = name;
    m->typeId = type;
    m->accmeth = KoACC_EMBEDDED;
    g->AppendMember(m);
  }
  dict.AddClass(g);
  KoMetaType* found = nullptr;
  ASSERT_EQ(0, dict.Get(&found, 171u));
  KoMetaNonPersClassSet setDesc;
  setDesc.itemdesc = g;
  G a{1, 0x01020304};
  ItemSet set;
  set.items = {&a, nullptr};
  FakeBase base;
  const std::vector<uint8_t> expected = {
      0x02, 0x00, 0x00, 0x00,                                            // count
      0x0A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x03, 0x02, 0x01,        // a: end, n, k
      0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // the default
  };
  for (uint32_t size : {uint32_t(sizeof(G)), 0u}) {
    SCOPED_TRACE(size);
    g->instsize = size;
    Walk walk(&base, KoDM_ALL);
    if (size == 0) {
      EXPECT_EQ(-2014, setDesc.TransferTo(&set, &walk.out, 0, walk.args));
      continue;
    }
    ASSERT_EQ(0, setDesc.TransferTo(&set, &walk.out, 0, walk.args));
    EXPECT_EQ(expected, bytesOf(walk.buffer));
  }
  g->instsize = sizeof(G);
}

TEST(TransferWalk, SetsOfSetsAreNotTransferred) {
  KoMetaContainerSet desc;
  FakeBase base;
  Walk walk(&base, KoDM_ALL);
  EXPECT_EQ(KoERR_SET_OF_SETS, desc.TransferTo(nullptr, &walk.out, 0, walk.args));
}

}  // namespace
