// Sets of persistent objects and lazy references in records: what is stored at which depth,
// what a load leaves in the set, and the references collected from them.
#include <gtest/gtest.h>

#include <cstring>

#include "dict/korefcollect.h"
#include "kocore/koobjectset.h"
#include "kocore/koondemandset.h"
#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

class S : public KoObject {
 public:
  // Has to agree with the description added in SetDict and with the header that Store writes.
  KoClassId GetClassId() const override { return KoClassId(180, 0); }
  ObjectSet objs;
};

// There is a single member, so the index is not looked at; a second member would need a case of
// its own here.
int SOffsets(KoClassId&, int) { return KO_MEMBER_OFFSET(S, objs); }

struct SetDict : SampleDict {
  SetDict() {
    KoMetaPersClassSet* set = new KoMetaPersClassSet();
    // The set type is found by name: this string and the linkname of the member objs below have to
    // be the same.
    set->typeName = "CIndirectCSet";
    set->descid = KoClassId(181, 0);
    set->linkname = "C";
    set->itemaccmeth = KoACC_POINTER;
    set->instsize = sizeof(ObjectSet);
    dict.AddClass(set);
    s = new KoMetaPersClass();
    s->typeName = "S";
    s->descid = KoClassId(180, 0);
    s->offsets = &SOffsets;
    s->instsize = sizeof(S);
    KoContainerMember* m = new KoContainerMember();
    m->membername = "objs";
    m->linkname = "CIndirectCSet";
    m->accmeth = KoACC_EMBEDDED;
    // This shows in two places: collected references carry KoREF_DEPENDENT, and the elements are
    // stored from depth 1 on.
    m->modifier = KoMOD_DEPENDENT;
    s->AppendMember(m);
    dict.AddClass(s);
    KoMetaType* t = nullptr;
    // The result is not used. The lookup is made so that the description is ready for use through
    // s; the first test asserts that it is prepared.
    dict.Get(&t, 180u);
  }
  KoMetaPersClass* s = nullptr;
};

class ObjectSets : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t i = 0; i < 3; ++i) {
      // The ids are (1, 0x70, 0), (2, 0x71, 0) and (3, 0x72, 0). The expected bytes and the key
      // erased in a later test are built from these numbers.
      members[i].SetObjId(KoObjId(i + 1, 0x70 + i, 0));
      members[i].Assign(&base);
      objects.Add(&members[i]);
    }
  }
  // Answers the complete record, 12 bytes of header and then the body, copied out because the
  // buffer ends with this call. The depth sets how far storing goes on into the elements, which
  // are reached through the resolver.
  std::vector<uint8_t> Store(S& object, int depth) {
    KoObjBuffer buffer(512, 0, 0);
    KoObjStream os(&base, depth);
    os.SetResolver(&objects);
    os.Attach(&buffer);
    EXPECT_EQ(0, os.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 1, 0), 0, KoClassId(180, 0)))));
    EXPECT_EQ(0, d.s->StoreMembers(&object, &os, 8));
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.DataLength());
  }
  SetDict d;
  FakeBase base;
  FakeObjects objects;
  SampleC members[3];
};

TEST_F(ObjectSets, ASetIsACountAndReferencesAndLoadsAsExactlyWhatWasStored) {
  ASSERT_EQ(KoLS_PREPARED, d.s->linkstate);
  S object;
  object.objs.objects = {&members[0], &members[1]};
  const std::vector<uint8_t> bytes = Store(object, 0);
  // The table takes 8 bytes, so the set starts there; the count takes 4 and each reference 14,
  // which gives the end 8 + 4 + 2 * 14 = 40.
  const std::vector<uint8_t> body = {
      0x08, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00,  // table: objs, end 40
      0x02, 0x00, 0x00, 0x00,                          // count
      0x01, 0x00, 0x00, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00,
      0x02, 0x00, 0x00, 0x00, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00,
  };
  EXPECT_EQ(body, std::vector<uint8_t>(bytes.begin() + 12, bytes.end()));

  KoObjBuffer buffer(512, 0, 0);
  buffer.Reserve(static_cast<uint32_t>(bytes.size()));
  std::memcpy(buffer.Data(), bytes.data(), bytes.size());
  S loaded;
  // An element that is not in the record: the load has to replace the content, not add to it.
  loaded.objs.objects = {&members[2]};  // held before the load
  KoObjStream in(&base, 3);
  in.SetResolver(&objects);
  in.Attach(&buffer);
  KoObjHeader h;
  ASSERT_EQ(0, in.ReadHeader(h));
  ASSERT_EQ(0, d.s->LoadMembers(&loaded, &in, 0));
  EXPECT_EQ((std::vector<KoObject*>{&members[0], &members[1]}), loaded.objs.objects);
  EXPECT_EQ(2, objects.forgets);  // the fetches' own links were given back

  // Collecting reads the references from the bytes alone, so this stream gets no resolver. It is
  // placed behind the header by hand, as no header is read.
  KoObjStream again(&base, 3);
  again.Attach(&buffer);
  again.Seek(KoOBJHEADER_LEN);
  KoRefList refs;
  ASSERT_EQ(0, d.s->CollectRefs(&again, &refs, 0, 0));
  ASSERT_EQ(2u, refs.Count());
  KoRef ref;
  long flags = 0;
  // Index 1 is the second element stored, the one with 0x71.
  refs.Get(1, ref, flags);
  EXPECT_EQ(0x71u, ref.objId.L);
  EXPECT_EQ(long(KoREF_DEPENDENT), flags);
}

TEST_F(ObjectSets, MissingElementsAreSkippedOnLoad) {
  S object;
  object.objs.objects = {&members[0], &members[1]};
  const std::vector<uint8_t> bytes = Store(object, 0);
  // The record still names this object, but the resolver can no longer find it. The load has to
  // succeed with the remaining element and leave no null in its place.
  objects.objects.erase((uint64_t(0) << 32) | 0x70);
  KoObjBuffer buffer(512, 0, 0);
  buffer.Reserve(static_cast<uint32_t>(bytes.size()));
  std::memcpy(buffer.Data(), bytes.data(), bytes.size());
  S loaded;
  KoObjStream in(&base, 3);
  in.SetResolver(&objects);
  in.Attach(&buffer);
  in.Seek(KoOBJHEADER_LEN);
  ASSERT_EQ(0, d.s->LoadMembers(&loaded, &in, 0));
  EXPECT_EQ((std::vector<KoObject*>{&members[1]}), loaded.objs.objects);
}

TEST_F(ObjectSets, DepthDecidesWhatIsStoredThroughSetsAndLazyReferences) {
  struct Case {
    int depth;
    size_t setStores;
    size_t lazyStores;
  };
  // The set member is dependent; C's lazy reference is not.
  for (const Case& k : {Case{0, 0, 0}, Case{1, 2, 0}, Case{2, 2, 0}, Case{3, 2, 1}}) {
    objects.stored.clear();
    S object;
    object.objs.objects = {&members[0], &members[1]};
    Store(object, k.depth);
    EXPECT_EQ(k.setStores, objects.stored.size()) << k.depth;

    objects.stored.clear();
    KoMetaPersClass* c = d.Prepared(kSampleC);
    SampleC holder;
    // Only the reference is set, not a pointer to the object; storing it at depth 3 therefore has
    // to go through the resolver.
    holder.lazy.SetRef(members[2].GetRef());
    KoObjBuffer buffer(512, 0, 0);
    KoObjStream os(&base, k.depth);
    os.SetResolver(&objects);
    os.Attach(&buffer);
    os.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 9, 0), 0, SampleC::classId)));
    ASSERT_EQ(0, c->StoreMembers(&holder, &os, 8));
    EXPECT_EQ(k.lazyStores, objects.stored.size()) << k.depth;
  }
}

// The same bodies from object sets: a set of C and a set of lazy references to C.
class CObjects : public KoObjectSet {
 public:
  explicit CObjects(KoBase* base) : KoObjectSet(KoAM_POINTER, KoST_CSET, base) {}
  // Both ids answer the class of the elements, not a number for the set itself; the set type has
  // its own number, 182, in the dictionary.
  KoClassId GetClassId() const override { return SampleC::classId; }
  KoClassId GetDescId() const override { return SampleC::classId; }
};
class CReferences : public KoOnDemandSet {
 public:
  explicit CReferences(KoBase* base) : KoOnDemandSet(KoST_LSET, base) {}
  KoClassId GetClassId() const override { return SampleC::classId; }
  KoClassId GetDescId() const override { return SampleC::classId; }
};

class T : public KoObject {
 public:
  // The sets take the database at construction, so T needs it too and cannot be made without one.
  explicit T(KoBase* base) : objs(base), refs(base) {}
  KoClassId GetClassId() const override { return KoClassId(184, 0); }
  CObjects objs;
  CReferences refs;
};

// The index follows the order in which ObjectSetDict appends the members: 0 for objs, then refs.
// The two orders have to change together.
int TOffsets(KoClassId&, int i) { return i == 0 ? KO_MEMBER_OFFSET(T, objs) : KO_MEMBER_OFFSET(T, refs); }

struct ObjectSetDict : SampleDict {
  ObjectSetDict() {
    KoMetaPersClassSet* set = new KoMetaPersClassSet();
    set->typeName = "CObjects";
    set->descid = KoClassId(182, 0);
    set->linkname = "C";
    set->itemaccmeth = KoACC_POINTER;
    set->instsize = sizeof(CObjects);
    dict.AddClass(set);
    KoMetaOnDemandSet* refs = new KoMetaOnDemandSet();
    refs->typeName = "CReferences";
    refs->descid = KoClassId(183, 0);
    // The elements link to the reference type COnDemand and are embedded, while those of CObjects
    // are pointers to C itself. This decides whether a load has to fetch objects.
    refs->linkname = "COnDemand";
    refs->itemaccmeth = KoACC_EMBEDDED;
    refs->instsize = sizeof(CReferences);
    dict.AddClass(refs);
    t = new KoMetaPersClass();
    t->typeName = "T";
    t->descid = KoClassId(184, 0);
    t->offsets = &TOffsets;
    t->instsize = sizeof(T);
    // Each member bears the name of its set type. The order of the list sets the index passed to
    // TOffsets and the order in the record.
    for (const char* name : {"CObjects", "CReferences"}) {
      KoContainerMember* m = new KoContainerMember();
      m->membername = name;
      m->linkname = name;
      m->accmeth = KoACC_EMBEDDED;
      t->AppendMember(m);
    }
    dict.AddClass(t);
    KoMetaType* type = nullptr;
    dict.Get(&type, 184u);
  }
  KoMetaPersClass* t = nullptr;
};

class ObjectSetMembers : public ObjectSets {
 protected:
  std::vector<uint8_t> StoreT(T& object) {
    KoObjBuffer buffer(512, 0, 0);
    KoObjStream os(&base, 0);
    os.SetResolver(&objects);
    os.Attach(&buffer);
    EXPECT_EQ(0, os.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 1, 0), 0, KoClassId(184, 0)))));
    EXPECT_EQ(0, od.t->StoreMembers(&object, &os, 8));
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.DataLength());
  }
  // Answers the result code instead of checking it, because some tests expect the load to fail.
  // The header is skipped, not read, so the bytes have to begin with a complete one.
  int LoadT(const std::vector<uint8_t>& bytes, T& into) {
    KoObjBuffer buffer(512, 0, 0);
    buffer.Reserve(static_cast<uint32_t>(bytes.size()));
    std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    KoObjStream in(&base, 0);
    in.SetResolver(&objects);
    in.Attach(&buffer);
    in.Seek(KoOBJHEADER_LEN);
    return od.t->LoadMembers(&into, &in, 0);
  }
  // Walks the set from its start in steps of one until Get answers anything but 0. Each Get is
  // paired with an Unget, so the walk leaves the link counts as they were; the pointers stay good
  // because the set still holds the objects.
  static std::vector<KoObject*> held(KoObjectSet& set) {
    std::vector<KoObject*> out;
    KoObject* o = nullptr;
    for (int rc = set.Get(o, 0, KoSM_START); rc == 0; rc = set.Get(o, 1, KoSM_CURRENT)) {
      out.push_back(o);
      set.Unget(o, nullptr, nullptr);
    }
    return out;
  }
  ObjectSetDict od;
};

TEST_F(ObjectSetMembers, ObjectSetsWriteTheSetBodyAndLoadPointersAndReferences) {
  ASSERT_EQ(KoLS_PREPARED, od.t->linkstate);
  T object(&base);
  ASSERT_EQ(0, object.objs.Append(&members[0], 0));
  ASSERT_EQ(0, object.objs.Append(&members[1], 0));
  ASSERT_EQ(0, object.refs.Append(&members[2], 0));
  const std::vector<uint8_t> bytes = StoreT(object);
  // Offsets again count from the body: 12 bytes of table, then objs with 4 + 2 * 14 = 32 bytes up
  // to 44, then refs with 4 + 14 = 18 bytes up to 62. Pointer and lazy elements have the same form
  // in the record.
  const std::vector<uint8_t> body = {
      0x0C, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x3E, 0x00, 0x00, 0x00,  // table: objs, refs, end 62
      0x02, 0x00, 0x00, 0x00,                                                  // objs: count
      0x01, 0x00, 0x00, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00,
      0x02, 0x00, 0x00, 0x00, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00,
      0x01, 0x00, 0x00, 0x00,  // refs: count
      0x03, 0x00, 0x00, 0x00, 0x72, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00,
  };
  EXPECT_EQ(body, std::vector<uint8_t>(bytes.begin() + 12, bytes.end()));

  // A load replaces what the pointer set held; the lazy set's elements stay references.
  T loaded(&base);
  ASSERT_EQ(0, loaded.objs.Append(&members[2], 0));
  // Taken after the Append, so it includes the link of the set; the load has to give exactly that
  // one back.
  const int linksBefore = members[2].GetLinkCount();
  ASSERT_EQ(0, LoadT(bytes, loaded));
  EXPECT_EQ((std::vector<KoObject*>{&members[0], &members[1]}), held(loaded.objs));
  EXPECT_EQ(linksBefore - 1, members[2].GetLinkCount());
  // Two fetches for the two pointer elements and none for the lazy one, which is still a mere
  // reference.
  EXPECT_EQ(2, objects.forgets);
  ASSERT_EQ(1, loaded.refs.GetNum());
  KoOnDemand ref;
  ASSERT_EQ(0, loaded.refs.Get(ref, 0, KoSM_START, nullptr, nullptr));
  EXPECT_TRUE(ref.GetRef() == members[2].GetRef());
  EXPECT_EQ(0, ref.GetRef().database);
  loaded.refs.Unget(ref, nullptr, nullptr);

  // Without pointer elements nothing is fetched at all.
  T lazyOnly(&base);
  ASSERT_EQ(0, lazyOnly.refs.Append(&members[0], 0));
  const std::vector<uint8_t> lazyBytes = StoreT(lazyOnly);
  // From here on each fetch by the resolver fails with this code, so the first load below succeeds
  // only because it makes none. The setting stays in force for the load after it.
  objects.getResult = -2999;
  T again(&base);
  EXPECT_EQ(0, LoadT(lazyBytes, again));
  EXPECT_EQ(0, again.objs.GetNum());
  EXPECT_EQ(1, again.refs.GetNum());
  // A pointer element's fetch that fails for another reason than a missing object is the answer.
  T refused(&base);
  // Unlike a missing object, which is skipped, this failure ends the load. The code arrives
  // unchanged and the pointer set stays empty.
  EXPECT_EQ(-2999, LoadT(bytes, refused));
  EXPECT_EQ(0, refused.objs.GetNum());
}

TEST_F(ObjectSetMembers, ATruncatedBodyFailsTheLoadAndKeepsWhatWasRead) {
  T object(&base);
  for (SampleC& c : members) ASSERT_EQ(0, object.refs.Append(&c, 0));
  std::vector<uint8_t> bytes = StoreT(object);
  // Cut inside the last reference.
  bytes.resize(bytes.size() - 3);
  T loaded(&base);
  EXPECT_NE(0, LoadT(bytes, loaded));
  EXPECT_EQ(2, loaded.refs.GetNum());
  EXPECT_EQ(0, loaded.objs.GetNum());
}

}  // namespace
