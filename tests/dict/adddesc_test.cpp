// New classes and versions entering a dictionary that holds the system classes: their class
// ids, creation times and stores, index definitions carried over to older versions, the
// refusals at the end of the 16-bit range, deletion and the removal of older versions.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "dict/koadddesc.h"
#include "dict/kometadict.h"
#include "dict/kosysregister.h"
#include "support/fakedict.h"

namespace {

struct MemberSpec {
  const char* name;
  KoTypeId type;
};

// Records what would be written; the lookups answer what a stored dictionary's indexes would.
class RecordingStore : public KoDescStore {
 public:
  int Store(KoObject* object, short depth) override {
    stored.emplace_back(object, depth);
    return storeResult;
  }
  int Delete(KoObject* object, short depth) override {
    deleted.emplace_back(object, depth);
    return 0;
  }
  int LoadByName(KoClassDict* dict, const KoString& name) override {
    ++loads;
    return load ? load(dict, name) : 0;
  }
  uint16_t HighestStoredNumber(KoClassDict*) override { return highest; }

  std::vector<std::pair<KoObject*, short>> stored;
  std::vector<std::pair<KoObject*, short>> deleted;
  int storeResult = 0;
  int loads = 0;
  uint16_t highest = 0;
  std::function<int(KoClassDict*, const KoString&)> load;
};

struct Index {
  explicit Index(bool unique = false) {
    entry.membername = "a";
    if (unique) {
      entry.SetUnique();
    }
    idx.linkname = "K";
    idx.indexname = "KIdx";
    idx.AppendIdxEntry(&entry);
    desc.indexname = "KIdx";
    desc.desc = &idx;
  }
  KoIdxMemberEntry entry;
  KoIdxDesc idx;
  KoIndexDesc desc;
};

KoMetaPersClass* Build(const char* name, std::initializer_list<MemberSpec> members, KoIndexDesc* index = nullptr) {
  KoMetaPersClass* c = new KoMetaPersClass();
  c->typeName = name;
  c->classattr = KoCLASS_INSTANTIABLE;
  for (const MemberSpec& m : members) {
    KoTypeMember* t = new KoTypeMember();
    t->membername = m.name;
    t->typeId = m.type;
    t->accmeth = KoACC_EMBEDDED;
    c->AppendMember(t);
  }
  if (index != nullptr) {
    c->AppendIdxDesc(index);
  }
  return c;
}

const std::initializer_list<MemberSpec> kTwo = {{"a", 1}, {"b", 2}};
const std::initializer_list<MemberSpec> kThree = {{"a", 1}, {"b", 2}, {"c", 11}};
const std::initializer_list<MemberSpec> kFour = {{"a", 1}, {"b", 2}, {"c", 11}, {"d", 2}};

class AddDesc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, KoBootstrapMetaClasses(&dict));
    ASSERT_EQ(0, KoRegisterToolClasses(&dict, tools));
  }
  // Adds and answers the result; a description the table did not take is deleted here.
  int Add(KoMetaPersClass* desc, unsigned short& changes, int noStore = 0) {
    const int rc = KoAddDesc(&dict, store, desc, changes, noStore);
    KoMetaType* kept = nullptr;
    if (rc < 0 || dict.classes.FindExact(kept, desc->descid) != 0 || kept != desc) {
      delete desc;
    }
    return rc;
  }
  KoMetaType* Newest(uint16_t number) {
    KoMetaType* t = nullptr;
    return dict.classes.FindNewest(t, number, 0) == 0 ? t : nullptr;
  }

  KoClassDict dict;
  KoToolClassTable tools{&dict};
  RecordingStore store;
};

TEST_F(AddDesc, NewClassesAndVersionsGetTheirIds) {
  unsigned short changes = 1;
  KoMetaPersClass* k0 = Build("K", kTwo);
  ASSERT_EQ(0, Add(k0, changes));
  EXPECT_EQ(0, changes);
  EXPECT_TRUE(k0->descid == KoClassId(100, 0));
  EXPECT_NE(0, k0->ctime.IsDaTime());
  ASSERT_EQ(1u, store.stored.size());
  EXPECT_EQ(k0, store.stored[0].first);
  EXPECT_EQ(3, store.stored[0].second);
  EXPECT_TRUE(k0->HasObjId());

  KoMetaPersClass* l = Build("L", kTwo);
  ASSERT_EQ(0, Add(l, changes));
  EXPECT_TRUE(l->descid == KoClassId(101, 0));

  // Changed twice: versions 1 and 2, each the head of the chain.
  KoMetaPersClass* k1 = Build("K", kThree);
  ASSERT_EQ(KoRES_CHANGED, Add(k1, changes));
  EXPECT_EQ(KoCHG_LAYOUT, changes);
  EXPECT_TRUE(k1->descid == KoClassId(100, 1));
  EXPECT_EQ(KoCHG_LAYOUT | (KoCHG_LAYOUT << 8), k1->attr);
  KoMetaPersClass* k2 = Build("K", kFour);
  ASSERT_EQ(KoRES_CHANGED, Add(k2, changes));
  EXPECT_TRUE(k2->descid == KoClassId(100, 2));
  EXPECT_EQ(k2, Newest(100));
  EXPECT_EQ(k1, k2->nextversion);
  EXPECT_EQ(k0, k1->nextversion);

  // An unchanged copy is recognised: it takes the stored id and time, nothing is written and the
  // table keeps the stored version.
  const size_t writes = store.stored.size();
  KoMetaPersClass* same = Build("K", kFour);
  const int rc = KoAddDesc(&dict, store, same, changes, 0);
  EXPECT_EQ(KoRES_IDENTICAL, rc);
  EXPECT_EQ(0, changes);
  EXPECT_TRUE(same->descid == KoClassId(100, 2));
  EXPECT_TRUE(same->ctime == k2->ctime);
  EXPECT_EQ(writes, store.stored.size());
  EXPECT_EQ(k2, Newest(100));
  delete same;

  // Without store: in the table, nothing written.
  KoMetaPersClass* m = Build("M", kTwo);
  ASSERT_EQ(0, Add(m, changes, 1));
  EXPECT_TRUE(m->descid == KoClassId(102, 0));
  EXPECT_EQ(m, Newest(102));
  EXPECT_EQ(writes, store.stored.size());
}

TEST_F(AddDesc, RefusalsAndFailuresLeaveTheTableAsItWas) {
  unsigned short changes = 0;
  EXPECT_EQ(KoERR_BAD_PARAMETER, KoAddDesc(&dict, store, nullptr, changes, 0));
  EXPECT_EQ(KoERR_BAD_PARAMETER, KoAddDesc(nullptr, store, nullptr, changes, 0));
  EXPECT_EQ(KoERR_BAD_PARAMETER, KoDeleteDesc(nullptr, store, KoClassId(100, 0)));
  // A name that belongs to another kind of description.
  KoMetaOnDemand* od = new KoMetaOnDemand();
  od->typeName = "KoUser";
  EXPECT_EQ(KoERR_LINK_CLASSTYPE, KoAddDesc(&dict, store, od, changes, 0));
  delete od;

  // A failed store enters nothing.
  store.storeResult = -2034;
  const long before = dict.classes.Count();
  EXPECT_EQ(-2034, Add(Build("K", kTwo), changes));
  EXPECT_EQ(before, dict.classes.Count());
  store.storeResult = 0;

  struct Case {
    const char* what;
    uint16_t highestStored;
    uint16_t tableLast;  // a description placed at this number first, 0 for none
    int result;
    uint16_t number;
  };
  const Case cases[] = {
      {"after the system classes", 0, 0, 0, 100},
      {"after the highest stored number", 120, 0, 0, 121},
      {"after the table's highest", 0, 300, 0, 301},
      {"the last number below 65535", 65533, 0, 0, 65534},
      {"65535 is never given out", 65534, 0, KoERR_NO_CLASS_NUMBER, 0},
      {"nor after a table ending at 65534", 0, 65534, KoERR_NO_CLASS_NUMBER, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    KoClassDict d;
    ASSERT_EQ(0, KoBootstrapMetaClasses(&d));
    KoToolClassTable t(&d);
    ASSERT_EQ(0, KoRegisterToolClasses(&d, t));
    if (k.tableLast != 0) {
      KoMetaPersClass* last = Build("Last", kTwo);
      last->descid = KoClassId(k.tableLast, 0);
      ASSERT_EQ(0, d.AddClass(last));
    }
    RecordingStore s;
    s.highest = k.highestStored;
    KoMetaPersClass* c = Build("K", kTwo);
    const long count = d.classes.Count();
    EXPECT_EQ(k.result, KoAddDesc(&d, s, c, changes, 0));
    if (k.result == 0) {
      EXPECT_TRUE(c->descid == KoClassId(k.number, 0));
    } else {
      EXPECT_EQ(count, d.classes.Count());
      EXPECT_TRUE(s.stored.empty());
      KoMetaType* kept = nullptr;
      if (d.classes.FindExact(kept, c->descid) != 0 || kept != c) {
        delete c;
      }
    }
  }
  // Versions end below 65535 as well.
  KoClassId next;
  EXPECT_EQ(0, KoCreateNewClassId(&dict, store, KoClassId(100, 65533), next));
  EXPECT_TRUE(next == KoClassId(100, 65534));
  EXPECT_EQ(KoERR_NO_CLASS_NUMBER, KoCreateNewClassId(&dict, store, KoClassId(100, 65534), next));
  EXPECT_EQ(KoERR_NO_CLASS_NUMBER, KoCreateNewClassId(&dict, store, KoClassId(100, 65535), next));
}

// With classes loaded on demand, a class stored but not loaded yet takes part in the comparison:
// a changed description becomes its next version, never a second class of that name.
TEST_F(AddDesc, DeferredClassesAreLookedUpBeforeTheComparison) {
  dict.flagword = static_cast<uint16_t>(dict.flagword | KoDICT_DEFERRED);
  store.highest = 130;
  store.load = [](KoClassDict* d, const KoString& name) {
    if (name != KoString("K")) {
      return KoERR_DESC_NOT_FOUND;
    }
    KoMetaPersClass* storedK = Build("K", kTwo);
    storedK->descid = KoClassId(130, 0);
    return d->AddClass(storedK);
  };
  unsigned short changes = 0;
  KoMetaPersClass* k = Build("K", kThree);
  ASSERT_EQ(KoRES_CHANGED, Add(k, changes));
  EXPECT_TRUE(k->descid == KoClassId(130, 1));
  EXPECT_EQ(1, store.loads);
  KoMetaPersClass* other = Build("Other", kTwo);
  ASSERT_EQ(0, Add(other, changes));
  EXPECT_TRUE(other->descid == KoClassId(131, 0));
}

TEST_F(AddDesc, IndexDefinitionsCarryOverToOlderVersions) {
  Index plain;
  Index unique(true);
  unsigned short changes = 0;
  KoMetaPersClass* v0 = Build("K", kThree, &plain.desc);
  ASSERT_EQ(0, Add(v0, changes));
  KoMetaPersClass* v1 = Build("K", kFour, &plain.desc);
  ASSERT_EQ(KoRES_CHANGED, Add(v1, changes));
  KoMetaType* prepared = nullptr;
  ASSERT_EQ(0, dict.Get(&prepared, static_cast<uint32_t>(100)));
  ASSERT_EQ(v1, prepared);
  ASSERT_EQ(1, v1->GetNumIndexMP());
  const KoDateTime before(2000, 1, 1, 0, 0, 0);
  v1->ctime = before;

  // The same class with the index made unique: only index definitions changed.
  store.stored.clear();
  KoMetaPersClass* same = Build("K", kFour, &unique.desc);
  EXPECT_EQ(KoRES_IDENTICAL, KoAddDesc(&dict, store, same, changes, 0));
  EXPECT_EQ(KoCHG_INDEX, changes);
  EXPECT_TRUE(same->descid == v1->descid);
  EXPECT_FALSE(v1->ctime == before);
  EXPECT_TRUE(same->ctime == v1->ctime);
  EXPECT_EQ(KoCHG_INDEX | (KoCHG_INDEX << 8), v1->attr & (KoCHG_INDEX | (KoCHG_INDEX << 8)));
  for (KoMetaPersClass* v : {v1, v0}) {
    ASSERT_EQ(1, v->GetNumIdxDescs());
    EXPECT_EQ(&unique.desc, v->idxdescs.At(0));
  }
  // The stored version's runtime part now belongs to the new definition alone.
  ASSERT_EQ(1, v1->GetNumIndexMP());
  EXPECT_EQ(&unique.entry, v1->indexes.At(0)->entry);
  EXPECT_NE(0, v1->indexes.At(0)->entry->IsUnique());
  // The old definition was this class's own: deleted (once per version that held it); the new
  // one and both versions stored.
  ASSERT_FALSE(store.deleted.empty());
  for (const auto& d : store.deleted) {
    EXPECT_EQ(&plain.desc, d.first);
    EXPECT_EQ(3, d.second);
  }
  auto storedAt = [&](KoObject* o) {
    for (const auto& s : store.stored) {
      if (s.first == o) return s.second;
    }
    return static_cast<short>(-1);
  };
  EXPECT_EQ(3, storedAt(v1));
  EXPECT_EQ(3, storedAt(v0));
  EXPECT_EQ(3, storedAt(&unique.desc));
  delete same;
}

TEST_F(AddDesc, DeleteOneVersionAndCleanUpTheOlderOnes) {
  unsigned short changes = 0;
  EXPECT_EQ(KoERR_SYSTEM_CLASS, KoDeleteDesc(&dict, store, KoClassId()));
  EXPECT_EQ(KoERR_DESC_NOT_FOUND, KoDeleteDesc(&dict, store, KoClassId(100, 0)));
  EXPECT_TRUE(store.deleted.empty());

  Index index;
  KoMetaPersClass* v0 = Build("K", kTwo, &index.desc);
  ASSERT_EQ(0, Add(v0, changes));
  KoMetaPersClass* v1 = Build("K", kThree, &index.desc);
  ASSERT_EQ(KoRES_CHANGED, Add(v1, changes));
  KoMetaPersClass* v2 = Build("K", kFour, &index.desc);
  ASSERT_EQ(KoRES_CHANGED, Add(v2, changes));
  store.stored.clear();
  ASSERT_EQ(0, KoCleanUpVersions(&dict, store));
  // Both older versions deleted from the database, newest first; they stay in the chain and
  // give up the index description they shared with the newest.
  ASSERT_EQ(2u, store.deleted.size());
  EXPECT_EQ(v1, store.deleted[0].first);
  EXPECT_EQ(v0, store.deleted[1].first);
  EXPECT_EQ(1, store.deleted[0].second);
  EXPECT_EQ(v1, v2->nextversion);
  EXPECT_EQ(0, v1->GetNumIdxDescs());
  EXPECT_EQ(1, v2->GetNumIdxDescs());
  ASSERT_EQ(2u, store.stored.size());
  EXPECT_EQ(0, store.stored[0].second);

  // One version deleted: out of the table and deleted from the database with depth 1.
  store.deleted.clear();
  EXPECT_EQ(0, KoDeleteDesc(&dict, store, KoClassId(100, 1)));
  ASSERT_EQ(1u, store.deleted.size());
  EXPECT_EQ(1, store.deleted[0].second);
  KoMetaType* t = nullptr;
  EXPECT_NE(0, dict.classes.FindExact(t, KoClassId(100, 1)));
  EXPECT_EQ(0, dict.classes.FindExact(t, KoClassId(100, 2)));
  EXPECT_EQ(v0, v2->nextversion);
}

// A derived class goes with its base, so that none keeps the base's members in its layout.
TEST_F(AddDesc, DeletingABaseTakesItsDerivedClassesOutOfTheTable) {
  unsigned short changes = 0;
  KoMetaPersClass* base = Build("B", kTwo);
  ASSERT_EQ(0, Add(base, changes));
  KoMetaPersClass* derived = Build("E", {{"x", 2}});
  KoInherit* in = new KoInherit();
  in->classname = "B";
  derived->AppendInherit(in);
  ASSERT_EQ(0, Add(derived, changes));
  KoMetaType* t = nullptr;
  ASSERT_EQ(0, dict.Get(&t, static_cast<uint32_t>(101)));
  ASSERT_EQ(3, t->AsMetaClass()->GetNumMemberParam());
  EXPECT_EQ(0, KoDeleteDesc(&dict, store, base->descid));
  EXPECT_NE(0, dict.classes.FindExact(t, KoClassId(100, 0)));
  EXPECT_NE(0, dict.classes.FindExact(t, KoClassId(101, 0)));
}

TEST(UserClass, TheThresholdDependsOnTheDatabaseVersion) {
  struct Case {
    uint32_t first;
    uint16_t threshold;
  };
  for (const Case& k : {Case{0, 40}, Case{1, 100}, Case{3, 100}}) {
    EXPECT_EQ(k.threshold, KoUserClassThreshold(k.first)) << k.first;
  }
  // A dictionary held in memory has the current format.
  KoClassDict dict;
  struct Number {
    uint16_t number;
    unsigned short user;
  };
  for (const Number& n : {Number{45, 0}, Number{99, 0}, Number{100, 1}, Number{4000, 1}}) {
    KoMetaPersClass c;
    c.Assign(&dict);
    c.descid = KoClassId(n.number, 0);
    EXPECT_EQ(n.user, KoUserClass(&c)) << n.number;
  }
}

}  // namespace
