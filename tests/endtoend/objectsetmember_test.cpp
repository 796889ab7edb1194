// Object sets kept as members of a stored class: a set of persistent objects and a set of lazy
// references come back after the database was opened again, the pointer set with its objects
// loaded and the lazy set as references whose objects stay on disk until an element is followed;
// the depth decides whether unstored elements are stored with the holder; and a model under
// random inserts and deletes agrees with what every reopen reads back. Find tells an element of
// another database from a local one of the same object id; a holder of object sets is not moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dict/koclassdict.h"
#include "dict/komember.h"
#include "dict/kometatype.h"
#include "kocore/koallset.h"
#include "kocore/koobjectset.h"
#include "kocore/koobjwalker.h"
#include "kocore/koondemand.h"
#include "kocore/koondemandset.h"
#include "kocore/koquery.h"
#include "kocore/koroot.h"
#include "object/komgr.h"
#include "quickstart/quickdb.h"
#include "support/classfolder.h"
#include "support/tmpdir.h"

namespace {

// E: an element with a count.
class E : public KoObject {
 public:
  static inline KoClassId classId{100, 0};
  explicit E(KoBase* base = nullptr) : KoObject(base) {}
  E(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return classId; }
  static int Offsets(KoClassId& cls, int i) { return cls == classId && i == 0 ? KO_MEMBER_OFFSET(E, count) : 0; }
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new E(base, id, tuple));
  }
  int32_t count = 0;
};
KO_ALLSET(E);

// The sets of E as the class compiler would generate them.
class EIndirectCSet : public KoObjectSet {
 public:
  explicit EIndirectCSet(KoBase* base = nullptr) : KoObjectSet(KoAM_POINTER, KoST_CSET, base) {}
  KoClassId GetClassId() const override { return E::classId; }
  KoClassId GetDescId() const override { return E::classId; }
};
class EOnDemandLSet : public KoOnDemandSet {
 public:
  explicit EOnDemandLSet(KoBase* base = nullptr) : KoOnDemandSet(KoST_LSET, base) {}
  KoClassId GetClassId() const override { return E::classId; }
  KoClassId GetDescId() const override { return E::classId; }
};

// H: a count, a set of E and a set of lazy references to E.
class H : public KoObject {
 public:
  static inline KoClassId classId{101, 0};
  explicit H(KoBase* base = nullptr) : KoObject(base), objs(base), lazies(base) {}
  H(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple), objs(base), lazies(base) {}
  KoClassId GetClassId() const override { return classId; }
  static int Offsets(KoClassId& cls, int i) {
    static const int offsets[] = {KO_MEMBER_OFFSET(H, count), KO_MEMBER_OFFSET(H, objs), KO_MEMBER_OFFSET(H, lazies)};
    return cls == classId && i >= 0 && i < 3 ? offsets[i] : 0;
  }
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new H(base, id, tuple));
  }
  int32_t count = 0;
  EIndirectCSet objs;
  EOnDemandLSet lazies;
};
KO_ALLSET(H);

constexpr KoTypeId kLongType = 2;
constexpr KoTypeId kNoType = 100;
const KoStaticMember mECount{&KoTypeMemberFactory, "count", 1, 1, 1, 0, nullptr, kLongType, 1};
const KoStaticMember* const kEMembers[] = {&mECount};
const KoStaticSystemClass sE{&KoMetaPersClassFactory, nullptr, nullptr, 0, &E::classId, "E", 1, 3, 1, kEMembers,
                             {1, "KoObject"}};
const KoStaticMember mHCount{&KoTypeMemberFactory, "count", 1, 1, 1, 0, nullptr, kLongType, 1};
const KoStaticMember mObjs{&KoContainerMemberFactory, "objs", 1, 1, 1, 0, "EIndirectCSet", kNoType, 1};
const KoStaticMember mLazies{&KoContainerMemberFactory, "lazies", 1, 1, 1, 0, "EOnDemandLSet", kNoType, 1};
const KoStaticMember* const kHMembers[] = {&mHCount, &mObjs, &mLazies};
const KoStaticSystemClass sH{&KoMetaPersClassFactory, nullptr, nullptr, 0, &H::classId, "H", 1, 3, 3, kHMembers,
                             {1, "KoObject"}};
KoFactoryTab table[] = {
    {&E::classId, &E::Factory, &E::Offsets, sizeof(E), nullptr, &sE},
    {&H::classId, &H::Factory, &H::Offsets, sizeof(H), nullptr, &sH},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// The dictionary of E, H, E's lazy-reference type and both sets, and an empty database of them.
int createFolder(const std::string& folder) {
  return kolutest::CreateClassFolder(
      folder, {&sE, &sH}, {{"EOnDemand", "E"}},
      {{"EIndirectCSet", "E", KoACC_POINTER, KoST_CSET, sizeof(EIndirectCSet), false},
       {"EOnDemandLSet", "EOnDemand", KoACC_EMBEDDED, KoST_LSET, sizeof(EOnDemandLSet), true}});
}

// The counts of a pointer set's elements, in order.
std::vector<int32_t> countsOf(KoObjectSet& set) {
  std::vector<int32_t> counts;
  KoObject* o = nullptr;
  for (int rc = set.Get(o, 0, KoSM_START); rc == 0; rc = set.Get(o, 1, KoSM_CURRENT)) {
    counts.push_back(static_cast<E*>(o)->count);
    set.Unget(o, nullptr, nullptr);
  }
  return counts;
}

// The counts of a lazy set's elements, each followed; notInMemory counts the elements whose
// object was not in memory before it was followed.
std::vector<int32_t> followedCounts(KoObjectSet& set, int* notInMemory = nullptr) {
  std::vector<int32_t> counts;
  KoOnDemand ref;
  for (int rc = set.Get(ref, 0, KoSM_START); rc == 0; rc = set.Get(ref, 1, KoSM_CURRENT)) {
    if (notInMemory != nullptr && !ref.IsInMemory()) ++*notInMemory;
    KoObject* o = nullptr;
    EXPECT_EQ(ref.Get(o), 0);
    if (o != nullptr) {
      counts.push_back(static_cast<E*>(o)->count);
      ref.Unget(o);
    }
    set.Unget(ref, nullptr, nullptr);
  }
  return counts;
}

struct SetMembers : ::testing::Test {
  void SetUp() override {
    ASSERT_GT(InitKOLU("setmembers", nullptr), 0);
    ASSERT_EQ(createFolder(dir.file("db")), 0);
    open();
  }
  void TearDown() override {
    if (db) db->Close();
    db.reset();
    DeinitKOLU();
  }
  void open() {
    db = std::make_unique<quickstart::Database>(table);
    ASSERT_EQ(db->Open(KoString(dir.file("db").c_str())), 0);
  }
  void reopen() {
    ASSERT_EQ(db->Close(), 0);
    open();
  }
  KoBase& base() { return db->Base(); }
  // Stored elements of counts 1 .. n; the caller holds one link on each.
  std::vector<E*> elements(int n) {
    std::vector<E*> made;
    for (int i = 1; i <= n; ++i) {
      made.push_back(new E(&base()));
      made.back()->count = i;
      EXPECT_EQ(made.back()->Store(KoDM_OBJECT), 0);
    }
    return made;
  }
  // The one H of the database, loaded; null when there is none.
  H* loadHolder() {
    HAllSet extent(&base());
    H* h = nullptr;
    return extent.Get(h, 0, KoSM_START) == 0 ? h : nullptr;
  }

  kolutest::TempDir dir;
  std::unique_ptr<quickstart::Database> db;
};

TEST_F(SetMembers, BothSetsComeBackAfterReopenTheLazyOneWithoutLoadingItsObjects) {
  std::vector<E*> made = elements(4);
  H* h = new H(&base());
  h->count = 7;
  ASSERT_EQ(h->objs.Append(made[0], 0), 0);
  ASSERT_EQ(h->objs.Append(made[2], 0), 0);
  ASSERT_EQ(h->lazies.Append(made[3], 0), 0);
  ASSERT_EQ(h->lazies.Append(made[1], 0), 0);
  ASSERT_EQ(h->Store(KoDM_OBJECT), 0);
  const KoObjId lazyId = made[3]->GetObjId();
  h->Forget();
  for (E* e : made) e->Forget();
  reopen();

  H* loaded = loadHolder();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->count, 7);
  EXPECT_EQ(loaded->objs.GetBase(), &base());
  EXPECT_EQ(countsOf(loaded->objs), (std::vector<int32_t>{1, 3}));
  ASSERT_EQ(loaded->lazies.GetNum(), 2);
  KoOnDemand first;
  ASSERT_EQ(loaded->lazies.Get(first, 0, KoSM_START), 0);
  EXPECT_TRUE(first.GetRef().objId == lazyId);
  EXPECT_EQ(first.GetRef().database, 0);
  loaded->lazies.Unget(first, nullptr, nullptr);
  int notInMemory = 0;
  EXPECT_EQ(followedCounts(loaded->lazies, &notInMemory), (std::vector<int32_t>{4, 2}));
  EXPECT_EQ(notInMemory, 2);
  loaded->Forget();
}

// A set of holders, for queries over holders in memory.
class HIndirectCSet : public KoObjectSet {
 public:
  explicit HIndirectCSet(KoBase* base = nullptr) : KoObjectSet(KoAM_POINTER, KoST_CSET, base) {}
  KoClassId GetClassId() const override { return H::classId; }
  KoClassId GetDescId() const override { return H::classId; }
};

TEST_F(SetMembers, AConditionOnAnObjectSetMemberIsDecidedOnRecordsAndRefusedInMemory) {
  std::vector<E*> made = elements(2);
  H* h = new H(&base());
  ASSERT_EQ(h->objs.Append(made[0], 0), 0);
  ASSERT_EQ(h->Store(KoDM_OBJECT), 0);
  KoObjId wanted = made[0]->GetObjId();
  KoClassId cls = H::classId;
  constexpr uint16_t kObjsPosition = 1;
  constexpr char kObjIdType = 15;
  KoGenQuery query(cls, KoQT_PREFIX, 0);
  ASSERT_EQ(query.PutMember(cls, kObjsPosition, kObjIdType, 1, &wanted, KoCO_EQUAL, 1, 0), 0);

  // Stored: the record holds the elements' references.
  HAllSet extent(&base());
  HIndirectCSet found(&base());
  EXPECT_EQ(extent.Query(&query, &found, nullptr, nullptr), 0);
  EXPECT_EQ(found.GetNum(), 1);
  found.Clear();

  // In memory the member is an object set, not an element store: refused, never misread.
  HIndirectCSet holders(&base());
  ASSERT_EQ(holders.Append(h, 0), 0);
  EXPECT_EQ(holders.Query(&query, nullptr, nullptr, nullptr), -2999);
  holders.Clear();
  h->Forget();
  for (E* e : made) e->Forget();
}

TEST_F(SetMembers, DepthDecidesWhetherUnstoredElementsAreStoredWithTheHolder) {
  H* h = new H(&base());
  E* fresh = new E(&base());
  fresh->count = 9;
  ASSERT_EQ(h->objs.Append(fresh, 0), 0);
  // Depth 0 stores the holder alone: its element has no record, and nothing of it is read back.
  ASSERT_EQ(h->Store(KoDM_OBJECT), 0);
  EXPECT_FALSE(fresh->HasObjId() && fresh->GetObjId().B > 1);
  ASSERT_EQ(h->Store(KoDM_DIRECT), 0);
  h->Forget();
  fresh->Forget();
  reopen();
  H* loaded = loadHolder();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(countsOf(loaded->objs), (std::vector<int32_t>{9}));
  loaded->Forget();
  EAllSet extent(&base());
  EXPECT_EQ(extent.GetNum(), 1);
}

TEST_F(SetMembers, RandomInsertsAndDeletesAgreeWithAModelAcrossStoresAndReopens) {
  constexpr int kPool = 6;
  std::vector<E*> made = elements(kPool);
  H* h = new H(&base());
  std::vector<int32_t> objsModel, lazyModel;
  std::mt19937 random(15);
  for (int round = 0; round < 6; ++round) {
    for (int op = 0; op < 12; ++op) {
      const bool lazy = random() % 2 != 0;
      KoObjectSet& set = lazy ? static_cast<KoObjectSet&>(h->lazies) : h->objs;
      std::vector<int32_t>& model = lazy ? lazyModel : objsModel;
      const size_t pos = model.empty() ? 0 : random() % model.size();
      if (!model.empty() && random() % 3 == 0) {
        ASSERT_EQ(set.Seek(int32_t(pos), KoSM_START), 0);
        ASSERT_EQ(set.Delete(), 0);
        model.erase(model.begin() + std::ptrdiff_t(pos));
        continue;
      }
      E* e = made[random() % kPool];
      if (model.empty() || random() % 2 == 0) {
        ASSERT_EQ(set.Append(e, 1), 0);
        model.push_back(e->count);
      } else {
        ASSERT_EQ(set.Seek(int32_t(pos), KoSM_START), 0);
        ASSERT_EQ(set.Insert(e, 1), 0);
        model.insert(model.begin() + std::ptrdiff_t(pos), e->count);
      }
    }
    ASSERT_EQ(h->Store(KoDM_OBJECT), 0);
    h->Forget();
    for (E* e : made) e->Forget();
    made.clear();
    reopen();
    h = loadHolder();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(countsOf(h->objs), objsModel) << "round " << round;
    ASSERT_EQ(followedCounts(h->lazies), lazyModel) << "round " << round;
    EAllSet extent(&base());
    E* e = nullptr;
    for (int rc = extent.Get(e, 0, KoSM_START); rc == 0; rc = extent.Get(e, 1, KoSM_CURRENT)) made.push_back(e);
    std::sort(made.begin(), made.end(), [](E* a, E* b) { return a->count < b->count; });
    ASSERT_EQ(made.size(), size_t(kPool));
  }
  h->Forget();
  for (E* e : made) e->Forget();
}

TEST_F(SetMembers, FindTellsAnObjectOfAnotherDatabaseFromALocalOneOfTheSameId) {
  ASSERT_EQ(createFolder(dir.file("other")), 0);
  quickstart::Database other(table);
  ASSERT_EQ(other.Open(KoString(dir.file("other").c_str())), 0);
  std::vector<E*> local = elements(1);
  E* foreign = new E(&other.Base());
  foreign->count = 2;
  ASSERT_EQ(foreign->Store(KoDM_OBJECT), 0);
  // Both first objects of new databases: the same object id, told apart by the database only.
  EXPECT_TRUE(local[0]->GetObjId() == foreign->GetObjId());
  {
    EIndirectCSet objs(&base());
    EOnDemandLSet lazies(&base());
    ASSERT_EQ(objs.Append(local[0], 0), 0);
    ASSERT_EQ(objs.Append(foreign, 0), 0);
    ASSERT_EQ(lazies.Append(local[0], 1), 0);
    ASSERT_EQ(lazies.Append(foreign, 1), 0);
    for (KoObjectSet* set : {static_cast<KoObjectSet*>(&objs), static_cast<KoObjectSet*>(&lazies)}) {
      ASSERT_EQ(set->Find(foreign), 0);
      EXPECT_EQ(set->GetCurrentPos(), 1);
      ASSERT_EQ(set->Find(local[0]), 0);
      EXPECT_EQ(set->GetCurrentPos(), 0);
      KoOnDemand toForeign(foreign, 0);
      ASSERT_EQ(set->Find(toForeign), 0);
      EXPECT_EQ(set->GetCurrentPos(), 1);
      EXPECT_EQ(set->Find(local[0]->GetObjId()), 0);
      EXPECT_EQ(set->GetCurrentPos(), 0);
    }
    ASSERT_EQ(objs.Seek(0, KoSM_START), 0);
    ASSERT_EQ(objs.Delete(), 0);
    EXPECT_EQ(objs.Find(local[0]), KoSET_NOT_FOUND);
  }
  // A pointer set cannot name an object of another database in its record: storing it is refused
  // at every depth (it was written as the local object of the same id).
  H* h = new H(&base());
  ASSERT_EQ(h->objs.Append(foreign, 0), 0);
  EXPECT_EQ(h->Store(KoDM_OBJECT), -2201);
  EXPECT_EQ(h->Store(KoDM_DIRECT), -2201);
  ASSERT_EQ(h->objs.Clear(), 0);
  EXPECT_EQ(h->Store(KoDM_OBJECT), 0);
  h->Forget();
  foreign->Forget();
  local[0]->Forget();
  EXPECT_EQ(other.Close(), 0);
}

TEST_F(SetMembers, AnObjectOfADatabaseTheDirectoryCannotNameIsNotTakenForALocalOne) {
  // Opened under a name longer than a directory entry holds.
  ASSERT_EQ(createFolder(dir.file("far")), 0);
  std::string longName = dir.file("");
  for (int i = 0; i < 300; ++i) longName += "./";
  longName += "far";
  quickstart::Database far(table);
  ASSERT_EQ(far.Open(KoString(longName.c_str())), 0);
  std::vector<E*> local = elements(1);
  E* unnamed = new E(&far.Base());
  ASSERT_EQ(unnamed->Store(KoDM_OBJECT), 0);
  ASSERT_TRUE(local[0]->GetObjId() == unnamed->GetObjId());
  {
    EIndirectCSet objs(&base());
    EOnDemandLSet lazies(&base());
    ASSERT_EQ(objs.Append(local[0], 0), 0);
    ASSERT_EQ(lazies.Append(local[0], 1), 0);
    EXPECT_EQ(lazies.Append(unnamed, 0), KoSET_FOREIGN);
    KoOnDemand toUnnamed(unnamed, 0);
    for (KoObjectSet* set : {static_cast<KoObjectSet*>(&objs), static_cast<KoObjectSet*>(&lazies)}) {
      EXPECT_EQ(set->Find(unnamed), KoSET_FOREIGN);
      EXPECT_EQ(set->Find(toUnnamed), KoSET_FOREIGN);
      EXPECT_EQ(set->Find(local[0]), 0);
    }
  }
  unnamed->Forget();
  local[0]->Forget();
  EXPECT_EQ(far.Close(), 0);
}

// Records the counts the walk reads and the references it meets.
class CountWalker : public KoObjectWalker {
 public:
  CountWalker() : KoObjectWalker(nullptr) {}
  int HandleBaseType(void* value, KoTypeId type, unsigned long) override {
    if (type == kLongType) counts.push_back(*static_cast<int32_t*>(value));
    return 0;
  }
  int HandleOnDemand(KoOnDemand* ref, KoMetaOnDemand* desc) override {
    refs.push_back(ref->GetRef().objId);
    return KoObjectWalker::HandleOnDemand(ref, desc);
  }
  std::vector<int32_t> counts;
  std::vector<KoObjId> refs;
};

TEST_F(SetMembers, TheWalkerFollowsTheElementsOfObjectSets) {
  std::vector<E*> made = elements(4);
  H* h = new H(&base());
  h->count = 7;
  ASSERT_EQ(h->objs.Append(made[0], 0), 0);
  ASSERT_EQ(h->objs.Append(made[2], 0), 0);
  ASSERT_EQ(h->lazies.Append(made[3], 1), 0);
  ASSERT_EQ(h->lazies.Append(made[1], 1), 0);
  ASSERT_EQ(h->Store(KoDM_OBJECT), 0);
  KoMetaType* type = nullptr;
  ASSERT_EQ(base().GetDictionary()->Get(&type, H::classId), 0);
  ASSERT_NE(type->AsMetaClass(), nullptr);

  // Without a resolver lazy references are met, not followed.
  CountWalker plain;
  ASSERT_EQ(plain(type->AsMetaClass(), h), 0);
  EXPECT_EQ(plain.counts, (std::vector<int32_t>{7, 1, 3}));
  EXPECT_EQ(plain.refs, (std::vector<KoObjId>{made[3]->GetObjId(), made[1]->GetObjId()}));
  // With one their objects are walked as well; the set's links are left as they were.
  CountWalker following;
  following.resolver = base().GetKoMgr()->Resolver();
  ASSERT_EQ(following(type->AsMetaClass(), h), 0);
  EXPECT_EQ(following.counts, (std::vector<int32_t>{7, 1, 3, 4, 2}));
  EXPECT_EQ(h->lazies.GetNum(), 2);
  h->Forget();
  for (E* e : made) e->Forget();
}

// Transfer of holders of object sets into a second database of the same classes.
struct SetMemberTransfer : SetMembers {
  void SetUp() override {
    SetMembers::SetUp();
    ASSERT_EQ(createFolder(dir.file("other")), 0);
    openOther();
  }
  void TearDown() override {
    if (other) other->Close();
    other.reset();
    SetMembers::TearDown();
  }
  void openOther() {
    other = std::make_unique<quickstart::Database>(table);
    ASSERT_EQ(other->Open(KoString(dir.file("other").c_str())), 0);
  }
  // A stored holder of count 7 with objs {1, 3} and lazies {4, 2} of four stored elements.
  H* holder() {
    std::vector<E*> made = elements(4);
    H* h = new H(&base());
    h->count = 7;
    EXPECT_EQ(h->objs.Append(made[0], 0), 0);
    EXPECT_EQ(h->objs.Append(made[2], 0), 0);
    EXPECT_EQ(h->lazies.Append(made[3], 1), 0);
    EXPECT_EQ(h->lazies.Append(made[1], 1), 0);
    EXPECT_EQ(h->Store(KoDM_OBJECT), 0);
    for (E* e : made) e->Forget();
    return h;
  }
  // The references of a lazy set's elements, in order.
  static std::vector<KoRef> refsOf(KoObjectSet& set) {
    std::vector<KoRef> refs;
    KoOnDemand ref;
    for (int rc = set.Get(ref, 0, KoSM_START); rc == 0; rc = set.Get(ref, 1, KoSM_CURRENT)) {
      refs.push_back(ref.GetRef());
      set.Unget(ref, nullptr, nullptr);
    }
    return refs;
  }
  static std::vector<int> databasesOf(KoObjectSet& set) {
    std::vector<int> numbers;
    for (const KoRef& ref : refsOf(set)) numbers.push_back(ref.database);
    return numbers;
  }
  static std::vector<KoObjId> idsOf(KoObjectSet& set) {
    std::vector<KoObjId> ids;
    for (const KoRef& ref : refsOf(set)) ids.push_back(ref.objId);
    return ids;
  }
  void expectUnchanged(H* h, const KoObjId& id, const std::vector<KoObjId>& lazyIds, const std::vector<int>& numbers) {
    EXPECT_EQ(h->GetBase(), &base());
    EXPECT_TRUE(h->GetObjId() == id);
    EXPECT_EQ(h->objs.GetBase(), &base());
    EXPECT_EQ(h->lazies.GetBase(), &base());
    EXPECT_EQ(idsOf(h->lazies), lazyIds);
    EXPECT_EQ(databasesOf(h->lazies), numbers);
  }
  H* loadOtherHolder() {
    HAllSet extent(&other->Base());
    H* h = nullptr;
    return extent.Get(h, 0, KoSM_START) == 0 ? h : nullptr;
  }
  std::unique_ptr<quickstart::Database> other;
};

TEST_F(SetMemberTransfer, AGraphOfObjectSetsMovesWholeAndReadsBackAfterReopening) {
  H* h = holder();
  ASSERT_GE(h->Move(&other->Base(), KoDM_ALL), 0);
  EXPECT_EQ(h->GetBase(), &other->Base());
  EXPECT_EQ(h->objs.GetBase(), &other->Base());
  EXPECT_EQ(h->lazies.GetBase(), &other->Base());
  // In memory the lazy set names the moved objects as the destination's own.
  EXPECT_EQ(databasesOf(h->lazies), (std::vector<int>{0, 0}));
  EXPECT_EQ(followedCounts(h->lazies), (std::vector<int32_t>{4, 2}));
  EXPECT_EQ(countsOf(h->objs), (std::vector<int32_t>{1, 3}));
  h->Forget();
  ASSERT_EQ(other->Close(), 0);
  openOther();

  H* loaded = loadOtherHolder();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->count, 7);
  EXPECT_EQ(countsOf(loaded->objs), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(databasesOf(loaded->lazies), (std::vector<int>{0, 0}));
  EXPECT_EQ(followedCounts(loaded->lazies), (std::vector<int32_t>{4, 2}));
  loaded->Forget();
  // Each element was copied once.
  EAllSet extent(&other->Base());
  EXPECT_EQ(extent.GetNum(), 4);
}

TEST_F(SetMemberTransfer, LazyElementsNotFollowedBecomeForeignReferencesToTheSource) {
  H* h = holder();
  // Depth 0 follows no pointer: the pointer set must not name objects the destination lacks.
  ASSERT_EQ(h->objs.Clear(), 0);
  ASSERT_GE(h->Move(&other->Base(), KoDM_OBJECT), 0);
  const std::vector<int> numbers = databasesOf(h->lazies);
  ASSERT_EQ(numbers.size(), 2u);
  EXPECT_NE(numbers[0], 0);
  EXPECT_EQ(numbers[0], numbers[1]);
  EXPECT_EQ(followedCounts(h->lazies), (std::vector<int32_t>{4, 2}));
  h->Forget();
  ASSERT_EQ(other->Close(), 0);
  openOther();

  H* loaded = loadOtherHolder();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(databasesOf(loaded->lazies), numbers);
  EXPECT_EQ(followedCounts(loaded->lazies), (std::vector<int32_t>{4, 2}));
  loaded->Forget();
  EAllSet extent(&other->Base());
  EXPECT_EQ(extent.GetNum(), 0);
}

TEST_F(SetMemberTransfer, AFailedMoveLeavesTheHolderItsSetsAndTheirElementsAsTheyWere) {
  H* h = holder();
  const KoObjId id = h->GetObjId();
  // Depth 0 follows no pointer, and the pointer set's elements have no copy: refused.
  std::vector<KoObjId> lazyIds = idsOf(h->lazies);
  EXPECT_EQ(h->Move(&other->Base(), KoDM_OBJECT), -2201);
  expectUnchanged(h, id, lazyIds, {0, 0});

  // At depth 3 the local lazy elements move first; the last names an object of a database that
  // can no longer be opened, and everything goes back.
  ASSERT_EQ(h->objs.Clear(), 0);
  {
    ASSERT_EQ(createFolder(dir.file("third")), 0);
    quickstart::Database third(table);
    ASSERT_EQ(third.Open(KoString(dir.file("third").c_str())), 0);
    E* far = new E(&third.Base());
    ASSERT_EQ(far->Store(KoDM_OBJECT), 0);
    ASSERT_EQ(h->lazies.Append(far, 0), 0);
    far->Forget();
    ASSERT_EQ(third.Close(), 0);
  }
  std::filesystem::remove_all(dir.file("third"));
  lazyIds = idsOf(h->lazies);
  const std::vector<int> numbers = databasesOf(h->lazies);
  ASSERT_EQ(numbers.size(), 3u);
  ASSERT_NE(numbers[2], 0);
  EXPECT_LT(h->Move(&other->Base(), KoDM_ALL), 0);
  expectUnchanged(h, id, lazyIds, numbers);
  KoOnDemand first;
  KoObject* o = nullptr;
  ASSERT_EQ(h->lazies.Get(first, 0, KoSM_START), 0);
  ASSERT_EQ(first.Get(o), 0);
  EXPECT_EQ(o->GetBase(), &base());
  EXPECT_EQ(static_cast<E*>(o)->count, 4);
  first.Unget(o);
  h->lazies.Unget(first, nullptr, nullptr);
  h->Forget();
  HAllSet holders(&other->Base());
  EXPECT_EQ(holders.GetNum(), 0);
  EAllSet elements(&other->Base());
  EXPECT_EQ(elements.GetNum(), 0);
}

}  // namespace
