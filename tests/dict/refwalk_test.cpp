// Reference collection for depth operations, and the visitors and object walker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dict/korefcollect.h"
#include "kocore/koobjwalker.h"
#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

// Tests the ways from a stored or living object to the objects it refers to. The fixture stores a
// sample C into a buffer and lets a second stream gather the references from those bytes, without
// a resolver. The tests after it use no record: they check the lists of references and copied
// pairs, the rule that says at which depth a reference is followed, and the walker, which goes
// through objects in memory and reports each visit to overridable handlers.
class Records : public ::testing::Test {
 protected:
  // Stores the sample C and answers its record in a buffer.
  void StoreC(SampleC& c, KoObjBuffer& buffer) {
    KoObjStream os(&base, 0);
    os.Attach(&buffer);
    // A failing ASSERT leaves just this helper, not the test that called it; the test then goes on
    // with the buffer as it is.
    ASSERT_EQ(0, os.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 1, 0), 0, SampleC::classId))));
    ASSERT_EQ(0, cls->StoreMembers(&c, &os, 8));
  }
  // CollectRefs starts where ReadHeader leaves the stream, so the header must be read first; its
  // error is passed on.
  int Collect(KoObjBuffer& buffer, KoRefList& refs) {
    KoObjStream os(&base, 3);
    os.Attach(&buffer);
    KoObjHeader h;
    const int rc = os.ReadHeader(h);
    return rc != 0 ? rc : cls->CollectRefs(&os, &refs, 0, 0);
  }
  // Runs before each test. A failed lookup shows as null, which the tests check before using cls.
  void SetUp() override { cls = sample.Prepared(kSampleC); }

  SampleDict sample;
  FakeBase base;
  KoMetaPersClass* cls = nullptr;
};

// The flags come from the member's declaration, since the 14 stored bytes of a reference hold
// none. ptr stands before lazy in the record, and the list keeps that order.
TEST_F(Records, ReferencesComeWithTheirMembersFlagsInRecordOrder) {
  ASSERT_NE(nullptr, cls);
  SampleC target;
  target.SetObjId(KoObjId(3, 0x55, 0));
  SampleC c;
  c.ptr = &target;  // declared dependent
  c.lazy.SetRef(KoRef(KoObjId(4, 0x66, 0), 0, SampleC::classId));
  KoObjBuffer buffer(512, 0, 0);
  StoreC(c, buffer);
  KoRefList refs;
  ASSERT_EQ(0, Collect(buffer, refs));
  ASSERT_EQ(2u, refs.Count());
  KoRef ref;
  long flags = -1;
  ASSERT_EQ(0, refs.Get(0, ref, flags));
  EXPECT_EQ(0x55u, ref.objId.L);
  EXPECT_EQ(long(KoREF_DEPENDENT), flags);
  ASSERT_EQ(0, refs.Get(1, ref, flags));
  EXPECT_EQ(0x66u, ref.objId.L);
  EXPECT_EQ(long(KoREF_LAZY), flags);
  // Two references have the indexes 0 and 1; asking beyond them answers an error instead of an
  // empty reference.
  EXPECT_NE(0, refs.Get(2, ref, flags));
  KoRefList copy;
  copy = &refs;
  EXPECT_EQ(2u, copy.Count());
}

TEST_F(Records, NullReferencesAddNothingAndAShortRecordIsCorrupt) {
  ASSERT_NE(nullptr, cls);
  SampleC c;
  KoObjBuffer buffer(512, 0, 0);
  StoreC(c, buffer);
  KoRefList refs;
  ASSERT_EQ(0, Collect(buffer, refs));
  EXPECT_EQ(0u, refs.Count());
  // That leaves 40 bytes of body. The lazy reference takes bytes 32 to 45 of it, so 8 of its 14
  // bytes remain. The same buffer was collected without error just before, so the cut alone makes
  // the difference.
  buffer.SetTotalLength(12 + 40);  // cut inside the lazy reference
  KoRefList cut;
  EXPECT_EQ(KoERR_BUFFER_CORRUPT, Collect(buffer, cut));
}

TEST(RefPairs, FindsTheCopyOfASourceByIdAndDatabase) {
  KoRefPairList pairs;
  const KoRef a(KoObjId(0, 1, 0), 0, SampleC::classId);
  // Same object id as a, but database 2: for the list this is another source, so the search below
  // must fail.
  const KoRef aForeign(KoObjId(0, 1, 0), 2, SampleC::classId);
  const KoRef copy(KoObjId(0, 9, 0), 1, SampleC::classId);
  pairs.Append(KoRefPair{a, copy});
  long at = -1;
  EXPECT_EQ(0, pairs.Find(KoRef(a.objId, 0, KoClassId(5, 5)), &at));  // the class id is not compared
  EXPECT_EQ(0, at);
  EXPECT_NE(0, pairs.Find(aForeign, &at));
  KoRefPair got;
  ASSERT_EQ(0, pairs.Get(0, &got));
  EXPECT_TRUE(got.copy == copy);
  EXPECT_NE(0, pairs.Get(1, &got));
}

TEST(RefPairs, ALongListFindsTheFirstPairOfEachSourceAndForgetsTruncatedOnes) {
  constexpr uint32_t kPairs = 1000;
  KoRefPairList pairs;
  // The low part i + 1 differs for each i, so no two sources are equal; the high part cycles
  // through 0, 1 and 2 to vary that half of the id as well.
  auto source = [](uint32_t i) { return KoRef(KoObjId(0, i + 1, uint16_t(i % 3)), 0, SampleC::classId); };
  for (uint32_t i = 0; i < kPairs; ++i)
    ASSERT_EQ(0, pairs.Append(KoRefPair{source(i), KoRef(KoObjId(0, i + 5000, 0), 1, SampleC::classId)}));
  // A source listed again keeps its first pair.
  ASSERT_EQ(0, pairs.Append(KoRefPair{source(7), KoRef()}));
  long at = -1;
  ASSERT_EQ(0, pairs.Find(source(7), &at));
  EXPECT_EQ(7, at);
  // Drops the indexes from 500 on, and with them the second entry for source 7 at index 1000. The
  // loop below also checks that source 7 is still found at index 7, so removing a repeated source
  // must not lose its first pair.
  pairs.Truncate(kPairs / 2);
  EXPECT_EQ(kPairs / 2, pairs.Count());
  for (uint32_t i = 0; i < kPairs; ++i) {
    const int found = pairs.Find(source(i), &at);
    EXPECT_EQ(i < kPairs / 2 ? 0 : 1, found) << i;
    if (found == 0) {
      EXPECT_EQ(long(i), at);
    }
  }
  // The truncated sources may be listed anew.
  ASSERT_EQ(0, pairs.Append(KoRefPair{source(kPairs - 1), KoRef()}));
  ASSERT_EQ(0, pairs.Find(source(kPairs - 1), &at));
  // Source 999 was at index 999 before; listed again it takes the next free place, 500.
  EXPECT_EQ(long(kPairs / 2), at);
}

TEST(DepthRule, EachModeFollowsItsReferences) {
  struct Case {
    uint32_t flags;
    bool depth[4];
  };
  // The columns are the depths 0 to 3. Nothing is followed at 0, dependent references from 1,
  // plain ones from 2, lazy ones from 3. With both flags set the dependent one decides, so the
  // last row equals the first.
  const Case cases[] = {
      {KoREF_DEPENDENT, {false, true, true, true}},
      {0, {false, false, true, true}},
      {KoREF_LAZY, {false, false, false, true}},
      {KoREF_LAZY | KoREF_DEPENDENT, {false, true, true, true}},
  };
  for (const Case& k : cases) {
    for (int d = 0; d < 4; ++d) {
      EXPECT_EQ(k.depth[d], KoRefList::Follows(d, k.flags)) << k.flags << " at " << d;
    }
  }
}

// Records every visit as text.
class Recorder : public KoObjectWalker {
 public:
  Recorder() : KoObjectWalker(nullptr) {}
  // A value has nothing below it, so there is no base handler to call; 0 lets the walk go on.
  int HandleBaseType(void* value, KoTypeId type, unsigned long count) override {
    seen.push_back("base " + std::to_string(type) + " " + std::to_string(count));
    addresses.push_back(value);
    return 0;
  }
  int HandleKoObjectPtr(KoObject** pointer, KoMetaPersClass* cls) override {
    seen.push_back(std::string("ptr ") + (*pointer != nullptr ? "set" : "null"));
    // The base handler does the actual descent. Without this call the visit would be noted but the
    // object behind the pointer left out; the set and array handlers work the same way.
    return KoObjectWalker::HandleKoObjectPtr(pointer, cls);
  }
  int HandleTypeSet(KoSet* set, KoMetaTypeSet* desc) override {
    seen.push_back("set " + std::to_string(set->Count()));
    return KoObjectWalker::HandleTypeSet(set, desc);
  }
  int HandleArrayElement(void* address, KoMember* member, unsigned long index) override {
    seen.push_back("element " + std::to_string(index));
    return KoObjectWalker::HandleArrayElement(address, member, index);
  }
  std::vector<std::string> seen;
  // Filled by the value visits alone, so an index here is not an index into seen.
  std::vector<void*> addresses;
};

TEST(Walker, VisitsMembersInOrderAndEndsOnACycle) {
  SampleDict s;
  KoMetaPersClass* c = s.Prepared(kSampleC);
  ASSERT_NE(nullptr, c);
  SampleC a;
  SampleC b;
  a.ptr = &b;
  b.ptr = &a;  // a cycle of pointers
  a.longs.values = {1, 2};
  Recorder w;
  ASSERT_EQ(0, w(c, static_cast<KoObject*>(&a)));
  // The walk goes down into b before finishing a. For b the pointer is reported as set, but a is
  // already being visited, so its members do not appear again; then b's empty set follows, and
  // last a's own set. An unset lazy reference causes no visit.
  const std::vector<std::string> expect = {"base 1 0", "base 2 0", "base 11 0", "ptr set",
                                           // b's members, then b's pointer back to a is not followed
                                           "base 1 0", "base 2 0", "base 11 0", "ptr set", "set 0",
                                           // a's lazy reference (unset) and its set of two
                                           "set 2"};
  EXPECT_EQ(expect, w.seen);
  Recorder range;
  // The end is excluded: from 2 up to 3 is just member 2, name. Member 3, ptr, is not reported
  // although it is set.
  range.SetRange(2, 3);
  ASSERT_EQ(0, range(c, static_cast<void*>(&a)));
  EXPECT_EQ(std::vector<std::string>{"base 11 0"}, range.seen);
}

TEST(Walker, LazyReferencesAreFollowedThroughTheResolver) {
  SampleDict s;
  KoMetaPersClass* c = s.Prepared(kSampleC);
  ASSERT_NE(nullptr, c);
  SampleC a;
  SampleC b;
  b.SetObjId(KoObjId(0, 0x42, 0));
  a.lazy.SetRef(KoRef(b.GetObjId(), 0, SampleC::classId));
  b.lazy.SetRef(KoRef(KoObjId(0, 0x43, 0), 0, SampleC::classId));  // names no object
  FakeObjects objects;
  objects.Add(&b);
  Recorder w;
  w.resolver = &objects;
  // The object loaded for a's lazy reference is reported like a pointer, hence the "ptr set". When
  // b's lazy reference fails, the error ends the walk and becomes its result, so neither object's
  // set is reached and no "set" entry appears.
  EXPECT_EQ(-2023, w(c, static_cast<KoObject*>(&a)));  // b's own lazy reference cannot be loaded
  // b was fetched through the resolver and has to be given back even though the walk failed
  // afterwards.
  EXPECT_EQ(1, objects.forgets);
  const std::vector<std::string> expect = {"base 1 0", "base 2 0", "base 11 0", "ptr null",
                                           "ptr set",  "base 1 0", "base 2 0", "base 11 0", "ptr null"};
  EXPECT_EQ(expect, w.seen);
}

TEST(Walker, ArraysAreVisitedElementByElement) {
  KoClassDict dict;
  KoMetaNonPersClass* arr = new KoMetaNonPersClass();
  arr->typeName = "Arr";
  arr->descid = KoClassId(130, 0);
  KoTypeMember* m = new KoTypeMember();
  m->membername = "v";
  m->typeId = 1;
  m->accmeth = KoACC_EMBEDDED;
  m->NumArrItems = 4;
  // The element count alone is not all the description gets: the modifier marks the member as an
  // array, and the walker then reports each element before its value.
  m->modifier = KoMOD_ARRAY;
  arr->AppendMember(m);
  dict.AddClass(arr);
  ASSERT_EQ(0, arr->Prepare());
  int16_t image[4] = {1, 2, 3, 4};
  Recorder w;
  // The image is bare memory rather than an object, so its address goes in as void pointer
  // together with the description that explains it.
  ASSERT_EQ(0, w(arr, static_cast<void*>(image)));
  const std::vector<std::string> expect = {"element 0", "base 1 0", "element 1", "base 1 0",
                                           "element 2", "base 1 0", "element 3", "base 1 0"};
  EXPECT_EQ(expect, w.seen);
  ASSERT_EQ(4u, w.addresses.size());
  for (size_t i = 0; i < 4; ++i) {
    // Each value visit must get the address of its own element, two bytes after the one before,
    // and not the start of the array four times.
    EXPECT_EQ(static_cast<void*>(&image[i]), w.addresses[i]);
  }
}

class ClassSetsOnly : public KoMetaTypeFunctor {
 public:
  // The persistent and the non-persistent class set have no handlers here, so they can be counted
  // only if their default handlers pass them on to this one.
  void HandleKoMetaClassSet(KoMetaClassSet*) override { ++classSets; }
  void HandleKoMetaContainerSet(KoMetaContainerSet*) override { ++containerSets; }
  int classSets = 0;
  int containerSets = 0;
};

TEST(Functors, HandlersForwardToTheirBaseKind) {
  KoMetaPersClassSet pers;
  KoMetaNonPersClassSet nonPers;
  KoMetaTypeSet typed;
  KoMetaContainerSet sets;
  ClassSetsOnly f;
  f(&pers);
  f(&nonPers);
  f(&typed);
  f(&sets);
  // Four calls give a total of three: both class sets arrive at the class set handler, one set
  // arrives at the container handler, and one call reaches neither.
  EXPECT_EQ(2, f.classSets);
  EXPECT_EQ(1, f.containerSets);
}

}  // namespace
