// Moving objects that hold lazy references and sets of persistent objects. A lazy reference the
// depth mode follows has its object copied too (once, also around a cycle) and names the copy;
// one it does not follow stays a reference to the object in the source, now a foreign one
// through the destination's directory, and is still followed from the destination after both
// databases were opened again. A set's elements are copied with it from depth 2 on, each once.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dict/koclassdict.h"
#include "dict/komember.h"
#include "dict/kometatype.h"
#include "kocore/koallset.h"
#include "kocore/koondemand.h"
#include "kocore/koset.h"
#include "kocore/koroot.h"
#include "quickstart/quickdb.h"
#include "support/classfolder.h"
#include "support/fakedict.h"
#include "support/tmpdir.h"
#include "support/transfergraph.h"

namespace {

// L: count (long), a lazy reference to another L, a dependent one, and a pointer to another L
// (holding a link on it).
class L : public KoObject {
 public:
  static inline KoClassId classId{100, 0};
  explicit L(KoBase* base = nullptr) : KoObject(base) {}
  L(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  ~L() override { SetPtr(nullptr); }
  KoClassId GetClassId() const override { return classId; }
  void SetPtr(L* to) {
    if (to) to->Remember();
    if (ptr) ptr->Forget();
    ptr = to;
  }
  static int Offsets(KoClassId& cls, int i) {
    static const int offsets[] = {KO_MEMBER_OFFSET(L, count), KO_MEMBER_OFFSET(L, lazy), KO_MEMBER_OFFSET(L, dep),
                                  KO_MEMBER_OFFSET(L, ptr)};
    return cls == classId && i >= 0 && i < 4 ? offsets[i] : 0;
  }
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new L(base, id, tuple));
  }

  int32_t count = 0;
  KoOnDemand lazy;
  KoOnDemand dep;
  L* ptr = nullptr;
};
KO_ALLSET(L);

// A set of persistent objects that holds a link on each element.
class Members : public ObjectSet {
 public:
  ~Members() override { Clear(); }
  int Append(void* element) override {
    static_cast<KoObject*>(element)->Remember();
    return ObjectSet::Append(element);
  }
  int Clear() override {
    for (KoObject* o : objects) o->Forget();
    return ObjectSet::Clear();
  }
  int DeleteFirst() override {
    if (!objects.empty()) objects.front()->Forget();
    return ObjectSet::DeleteFirst();
  }
};

// S: count (long) and a set of S.
class S : public KoObject {
 public:
  static inline KoClassId classId{101, 0};
  explicit S(KoBase* base = nullptr) : KoObject(base) {}
  S(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return classId; }
  static int Offsets(KoClassId& cls, int i) {
    static const int offsets[] = {KO_MEMBER_OFFSET(S, count), KO_MEMBER_OFFSET(S, members)};
    return cls == classId && i >= 0 && i < 2 ? offsets[i] : 0;
  }
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new S(base, id, tuple));
  }

  int32_t count = 0;
  Members members;
};
KO_ALLSET(S);

constexpr KoTypeId kLongType = 2;
constexpr KoTypeId kNoType = 100;
const KoStaticMember mCount{&KoTypeMemberFactory, "count", 1, 1, 1, 0, nullptr, kLongType, 1};
constexpr uint32_t kDependent = 0x8;
const KoStaticMember mLazy{&KoOnDemandMemberFactory, "lazy", 1, 1, 1, 0, "LOnDemand", kNoType, 1};
const KoStaticMember mDep{&KoOnDemandMemberFactory, "dep", 1, 1, 1, kDependent, "LOnDemand", kNoType, 1};
const KoStaticMember mPtr{&KoPersClassMemberFactory, "ptr", 2, 1, 1, 0, "L", kNoType, 1};
const KoStaticMember* const kLMembers[] = {&mCount, &mLazy, &mDep, &mPtr};
const KoStaticSystemClass sL{&KoMetaPersClassFactory, nullptr, nullptr, 0, &L::classId, "L", 1, 3, 4, kLMembers,
                             {1, "KoObject"}};
const KoStaticMember mSCount{&KoTypeMemberFactory, "count", 1, 1, 1, 0, nullptr, kLongType, 1};
const KoStaticMember mMembers{&KoContainerMemberFactory, "members", 1, 1, 1, 0, "SCSet", kNoType, 1};
const KoStaticMember* const kSMembers[] = {&mSCount, &mMembers};
const KoStaticSystemClass sS{&KoMetaPersClassFactory, nullptr, nullptr, 0, &S::classId, "S", 1, 3, 2, kSMembers,
                             {1, "KoObject"}};
KoFactoryTab lTable[] = {
    {&L::classId, &L::Factory, &L::Offsets, sizeof(L), nullptr, &sL},
    {&S::classId, &S::Factory, &S::Offsets, sizeof(S), nullptr, &sS},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// The dictionary of L, S, L's lazy-reference type and the set of S, and an empty database of them.
int createFolder(const std::string& folder) {
  return kolutest::CreateClassFolder(folder, {&sL, &sS}, {{"LOnDemand", "L"}},
                                     {{"SCSet", "S", KoACC_POINTER, KoST_CSET, sizeof(Members), false}});
}

// count -> (count of the object the lazy reference leads to, 0 for none; whether it leads into
// another database).
using Held = std::map<int32_t, std::pair<int32_t, bool>>;

struct MemberMoves : ::testing::Test {
  void SetUp() override {
    ASSERT_GT(InitKOLU("transferlazy", nullptr), 0);
    for (const char* name : {"src", "dst"}) ASSERT_EQ(createFolder(dir.file(name)), 0) << name;
    open();
  }
  void TearDown() override {
    bases.Close();
    DeinitKOLU();
  }
  void open() { ASSERT_EQ(bases.Open(), 0); }
  void reopen() { EXPECT_EQ(bases.Reopen(), 0); }
  KoBase& src() { return bases.Src(); }
  KoBase& dst() { return bases.Dst(); }

  // Stored objects of counts 1 .. n in the source, object i referring lazily to next[i].
  std::vector<L*> stored(const std::vector<int>& next) {
    std::vector<L*> made;
    for (size_t i = 0; i < next.size(); ++i) {
      made.push_back(new L(&src()));
      made.back()->count = int32_t(i) + 1;
    }
    for (L* l : made) EXPECT_EQ(l->Store(KoDM_OBJECT), 0);
    for (size_t i = 0; i < next.size(); ++i) {
      if (next[i] != 0) {
        EXPECT_EQ(made[i]->lazy.SetReference(made[size_t(next[i]) - 1], 0), 0);
      }
    }
    for (L* l : made) EXPECT_EQ(l->Store(KoDM_OBJECT), 0);
    return made;
  }
  // What the base holds, each lazy reference followed.
  static Held held(KoBase& base) {
    Held out;
    LAllSet extent(&base);
    L* l = nullptr;
    for (int rc = extent.Get(l, 0, KoSM_START); rc == 0; rc = extent.Get(l, 1, KoSM_CURRENT)) {
      EXPECT_EQ(out.count(l->count), 0u) << "object " << l->count << " is held twice";
      int32_t next = 0;
      bool foreign = false;
      if (l->lazy.IsSet()) {
        KoObject* to = nullptr;
        EXPECT_EQ(l->lazy.Get(to), 0) << "from " << l->count;
        if (to != nullptr) {
          next = static_cast<L*>(to)->count;
          foreign = to->GetBase() != &base;
          l->lazy.Unget(to);
        }
      }
      out[l->count] = {next, foreign};
      extent.Unget(l, nullptr, nullptr);
    }
    return out;
  }
  static void forget(std::vector<L*>& made) {
    for (L* l : made) l->Forget();
    made.clear();
  }

  kolutest::TempDir dir;
  kolutest::TwoDatabases bases{dir, lTable};
};

TEST_F(MemberMoves, AFollowedCycleIsCopiedOnceAndNamesTheCopies) {
  std::vector<L*> made = stored({2, 3, 1});
  ASSERT_EQ(made.front()->Move(&dst(), KoDM_ALL), 0);
  EXPECT_EQ(made.front()->GetBase(), &dst());
  forget(made);
  reopen();
  const Held expected = {{1, {2, false}}, {2, {3, false}}, {3, {1, false}}};
  EXPECT_EQ(held(dst()), expected);
  EXPECT_EQ(held(src()), expected);  // the source keeps its records
}

TEST_F(MemberMoves, AReferenceNotFollowedStaysOnTheObjectInTheSource) {
  std::vector<L*> made = stored({2, 0});
  ASSERT_EQ(made.front()->Move(&dst(), KoDM_OBJECT), 0);
  EXPECT_NE(made.front()->lazy.GetRef().database, 0);
  forget(made);
  reopen();
  EXPECT_EQ(held(dst()), (Held{{1, {2, true}}}));
}

TEST_F(MemberMoves, DepthsOneAndTwoLeaveAnIndependentReferenceOnTheSource) {
  // Depths 1 and 2 follow lazy references only of dependent members, which this one is not.
  for (KoDepthMode depth : {KoDM_DEPENDENT, KoDM_DIRECT}) {
    std::vector<L*> made = stored({2, 0});
    ASSERT_EQ(made.front()->Move(&dst(), depth), 0);
    EXPECT_NE(made.front()->lazy.GetRef().database, 0) << depth;
    EXPECT_EQ(made.back()->GetBase(), &src()) << depth;
    forget(made);
  }
}

TEST_F(MemberMoves, AFailedMoveLeavesEveryObjectAndReferenceAsItWas) {
  // 1 refers to 2 through the dependent reference, which depth 1 follows and copies, and points
  // to 3, which it does not follow: the move fails, and the copy of 2 goes with it.
  std::vector<L*> made = stored({0, 0, 0});
  ASSERT_EQ(made[0]->dep.SetReference(made[1], 0), 0);
  made[0]->SetPtr(made[2]);
  ASSERT_EQ(made[0]->Store(KoDM_OBJECT), 0);
  std::vector<KoObjId> ids;
  for (L* l : made) ids.push_back(l->GetObjId());
  const KoRef dep = made[0]->dep.GetRef();
  EXPECT_EQ(made[0]->Move(&dst(), KoDM_DEPENDENT), KoERR_OTHER_BASE);
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(&src(), made[i]->GetBase()) << i;
    EXPECT_EQ(ids[i], made[i]->GetObjId()) << i;
  }
  EXPECT_TRUE(made[0]->dep.GetRef() == dep);
  EXPECT_EQ(dep.database, made[0]->dep.GetRef().database);
  EXPECT_EQ(&src(), made[0]->dep.referencedBase.GetBase());
  KoObject* to = nullptr;
  ASSERT_EQ(made[0]->dep.Get(to), 0);
  EXPECT_EQ(made[1], to);
  made[0]->dep.Unget(to);
  made[0]->SetPtr(nullptr);
  forget(made);
  reopen();
  EXPECT_TRUE(held(dst()).empty());
}

// count -> counts of the set's elements.
using HeldSets = std::map<int32_t, std::vector<int32_t>>;

HeldSets heldSets(KoBase& base) {
  HeldSets out;
  SAllSet extent(&base);
  std::vector<S*> loaded;
  S* s = nullptr;
  for (int rc = extent.Get(s, 0, KoSM_START); rc == 0; rc = extent.Get(s, 1, KoSM_CURRENT)) {
    EXPECT_EQ(out.count(s->count), 0u) << "object " << s->count << " is held twice";
    std::vector<int32_t>& counts = out[s->count];
    for (KoObject* o : s->members.objects) counts.push_back(static_cast<S*>(o)->count);
    loaded.push_back(s);
  }
  // Sets that hold each other let go first.
  for (S* o : loaded) o->members.Clear();
  for (S* o : loaded) extent.Unget(o, nullptr, nullptr);
  return out;
}

TEST_F(MemberMoves, ASetMovesWithItsElementsFromDepthTwo) {
  // 1 holds {2, 3}, 2 holds {1}: a cycle through a set.
  std::vector<S*> made;
  for (int32_t i = 1; i <= 3; ++i) {
    made.push_back(new S(&src()));
    made.back()->count = i;
  }
  made[0]->members.Append(made[1]);
  made[0]->members.Append(made[2]);
  made[1]->members.Append(made[0]);
  ASSERT_EQ(made[0]->Store(KoDM_ALL), 0);
  const HeldSets expected = {{1, {2, 3}}, {2, {1}}, {3, {}}};
  // Depth 1 does not follow the set, whose elements the copy could then not name.
  EXPECT_EQ(made[0]->Move(&dst(), KoDM_DEPENDENT), KoERR_OTHER_BASE);
  for (S* o : made) EXPECT_EQ(&src(), o->GetBase());
  ASSERT_EQ(made[0]->Move(&dst(), KoDM_DIRECT), 0);
  for (S* o : made) EXPECT_EQ(&dst(), o->GetBase());
  for (S* o : made) o->members.Clear();
  for (S* o : made) o->Forget();
  reopen();
  EXPECT_EQ(heldSets(dst()), expected);
  EXPECT_EQ(heldSets(src()), expected);
}

}  // namespace
