// Sets of persistent objects and lazy references in records: what is stored at which depth,
// what a load leaves in the set, and the references collected from them.
#include <gtest/gtest.h>

#include <cstring>

#include "dict/korefcollect.h"
#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

class S : public KoObject {
 public:
  KoClassId GetClassId() const override { return KoClassId(180, 0); }
  ObjectSet objs;
};

int SOffsets(KoClassId&, int) { return KO_MEMBER_OFFSET(S, objs); }

struct SetDict : SampleDict {
  SetDict() {
    KoMetaPersClassSet* set = new KoMetaPersClassSet();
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
    m->modifier = KoMOD_DEPENDENT;
    s->AppendMember(m);
    dict.AddClass(s);
    KoMetaType* t = nullptr;
    dict.Get(&t, 180u);
  }
  KoMetaPersClass* s = nullptr;
};

class ObjectSets : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t i = 0; i < 3; ++i) {
      members[i].SetObjId(KoObjId(i + 1, 0x70 + i, 0));
      members[i].Assign(&base);
      objects.Add(&members[i]);
    }
  }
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
  loaded.objs.objects = {&members[2]};  // held before the load
  KoObjStream in(&base, 3);
  in.SetResolver(&objects);
  in.Attach(&buffer);
  KoObjHeader h;
  ASSERT_EQ(0, in.ReadHeader(h));
  ASSERT_EQ(0, d.s->LoadMembers(&loaded, &in, 0));
  EXPECT_EQ((std::vector<KoObject*>{&members[0], &members[1]}), loaded.objs.objects);
  EXPECT_EQ(2, objects.forgets);  // the fetches' own links were given back

  KoObjStream again(&base, 3);
  again.Attach(&buffer);
  again.Seek(KoOBJHEADER_LEN);
  KoRefList refs;
  ASSERT_EQ(0, d.s->CollectRefs(&again, &refs, 0, 0));
  ASSERT_EQ(2u, refs.Count());
  KoRef ref;
  long flags = 0;
  refs.Get(1, ref, flags);
  EXPECT_EQ(0x71u, ref.objId.L);
  EXPECT_EQ(long(KoREF_DEPENDENT), flags);
}

TEST_F(ObjectSets, MissingElementsAreSkippedOnLoad) {
  S object;
  object.objs.objects = {&members[0], &members[1]};
  const std::vector<uint8_t> bytes = Store(object, 0);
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

}  // namespace
