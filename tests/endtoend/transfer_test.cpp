// Moving object graphs between two open databases: each object of a graph is copied once (a
// ring's second visit is answered by the pair list), the copies' pointers name the copies, the
// depth mode decides how far the move reaches, and a move that cannot be made leaves the
// destination untouched and every object where it was.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kocore/koroot.h"
#include "dict/kotransfer.h"
#include "object/komgr.h"
#include "quickstart/quickdb.h"
#include "support/tmpdir.h"
#include "support/transfergraph.h"

namespace {

using kolutest::HeldGraph;
using quickstart::C;

constexpr int kNotAssigned = -2012;
constexpr int kOtherBase = -2201;

struct TwoBases : ::testing::Test {
  void SetUp() override {
    ASSERT_GT(InitKOLU("transfer", nullptr), 0);
    for (const char* name : {"src", "dst"}) ASSERT_EQ(quickstart::CreateFolder(KoString(dir.file(name).c_str())), 0);
    open();
  }
  void TearDown() override {
    bases.Close();
    DeinitKOLU();
  }
  void open() { ASSERT_EQ(bases.Open(), 0); }
  KoBase& src() { return bases.Src(); }
  KoBase& dst() { return bases.Dst(); }
  // What the destination holds once both databases were closed and opened again.
  HeldGraph dstAfterReopen() {
    EXPECT_EQ(bases.Reopen(), 0);
    return kolutest::ReadHeld(dst());
  }
  std::vector<C*> storedRing(int32_t first, int n, bool ring) {
    std::vector<C*> made = kolutest::MakeRing(&src(), first, n, ring);
    EXPECT_EQ(made.front()->Store(KoDM_ALL), 0);
    return made;
  }

  kolutest::TempDir dir;
  kolutest::TwoDatabases bases{dir, quickstart::factoryTable};
};

TEST_F(TwoBases, ARingMovesWithEachObjectCopiedOnce) {
  std::vector<C*> ring = storedRing(1, 3, true);
  std::vector<KoObjId> before;
  for (C* c : ring) before.push_back(c->GetObjId());
  ASSERT_EQ(ring.front()->Move(&dst(), KoDM_ALL), 0);
  for (size_t i = 0; i < ring.size(); ++i) {
    EXPECT_EQ(ring[i]->GetBase(), &dst()) << i;
    EXPECT_NE(ring[i]->GetObjId().B, 0u) << i;
  }
  EXPECT_EQ(dst().GetKoMgr()->PendingCount(), 0u);
  kolutest::BreakRing(ring);
  // The copies name each other; the source keeps its records.
  EXPECT_EQ(dstAfterReopen(), kolutest::RingModel(1, 3, true));
  EXPECT_EQ(kolutest::ReadHeld(src()), kolutest::RingModel(1, 3, true));
}

TEST_F(TwoBases, TheDepthModeDecidesHowFarAMoveReaches) {
  // The pointer member is dependent: depth 1 follows it as 2 and 3 do; depth 0 cannot leave
  // the copy pointing into the source.
  struct Case {
    KoDepthMode depth;
    int rc;
    bool moved;
  };
  const Case cases[] = {{KoDM_OBJECT, kOtherBase, false},
                        {KoDM_DEPENDENT, 0, true},
                        {KoDM_DIRECT, 0, true},
                        {KoDM_ALL, 0, true}};
  int32_t first = 10;
  HeldGraph expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    std::vector<C*> chain = storedRing(first, 3, false);
    std::vector<KoObjId> before;
    for (C* o : chain) before.push_back(o->GetObjId());
    EXPECT_EQ(chain.front()->Move(&dst(), c.depth), c.rc);
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i]->GetBase(), c.moved ? &dst() : &src()) << i;
      if (!c.moved) {
        EXPECT_EQ(chain[i]->GetObjId(), before[i]) << i;
      }
    }
    if (c.moved) {
      HeldGraph part = kolutest::RingModel(first, 3, false);
      expected.insert(part.begin(), part.end());
    }
    EXPECT_EQ(kolutest::ReadHeld(dst()), expected);
    kolutest::BreakRing(chain);
    first += 10;
  }
  EXPECT_EQ(dstAfterReopen(), expected);
}

TEST_F(TwoBases, ObjectsMovedOrMadeEarlierAreNamedNotCopied) {
  // The tail moves first; the head's later move names the tail's copy and copies it no more.
  std::vector<C*> chain = storedRing(1, 2, false);
  ASSERT_EQ(chain.back()->Move(&dst(), KoDM_OBJECT), 0);
  const KoObjId tail = chain.back()->GetObjId();
  ASSERT_EQ(chain.front()->Move(&dst(), KoDM_ALL), 0);
  EXPECT_EQ(chain.back()->GetObjId(), tail);
  // An object made in memory and reached from a moved one is stored with it.
  C* fresh = new C();
  fresh->count = 3;
  fresh->name = kolutest::transferName(3).c_str();
  std::vector<C*> lone = storedRing(4, 1, false);
  lone.front()->SetNext(fresh);
  ASSERT_EQ(lone.front()->Move(&dst(), KoDM_ALL), 0);
  EXPECT_EQ(fresh->GetBase(), &dst());
  fresh->Forget();
  kolutest::BreakRing(chain);
  kolutest::BreakRing(lone);
  HeldGraph expected = kolutest::RingModel(1, 2, false);
  expected.emplace(3, kolutest::HeldObject{0, false, kolutest::transferName(3)});
  expected.emplace(4, kolutest::HeldObject{3, false, kolutest::transferName(4)});
  EXPECT_EQ(dstAfterReopen(), expected);
}

TEST_F(TwoBases, MovesThatCannotBeMadeChangeNothing) {
  std::vector<C*> one = storedRing(1, 1, false);
  const KoObjId id = one.front()->GetObjId();
  // Into its own base, into a base that is not open, and an object of no base.
  EXPECT_EQ(one.front()->Move(&src(), KoDM_ALL), 0);
  EXPECT_EQ(one.front()->GetObjId(), id);
  KoBase closed;
  EXPECT_EQ(one.front()->Move(&closed, KoDM_ALL), kNotAssigned);
  EXPECT_EQ(one.front()->Move(nullptr, KoDM_ALL), kNotAssigned);
  C loose;
  EXPECT_EQ(loose.Move(&dst(), KoDM_ALL), kNotAssigned);
  EXPECT_EQ(one.front()->GetBase(), &src());
  EXPECT_EQ(one.front()->GetObjId(), id);
  kolutest::BreakRing(one);
  EXPECT_TRUE(dstAfterReopen().empty());
}

TEST_F(TwoBases, IdentityCopiesKeepTheIdsAndAReachedCopyIsBoundOnlyWhenItMayBe) {
  // The destination has handed out more ids than the source's objects carry, so it may take them.
  for (int i = 0; i < 10; ++i) (new C(&dst()))->Forget();
  std::vector<C*> ring = storedRing(1, 3, true);
  std::vector<KoObjId> ids;
  for (C* c : ring) ids.push_back(c->GetObjId());
  KoMgr* mgr = dst().GetKoMgr();
  KoRefPairList pairs;
  KoTransferArgs args;
  args.pairs = &pairs;
  // A copy that stays the source's: each object once, under its own id, and still the source's.
  args.flags = KoTF_IDENTITY | KoTF_STAYS;
  ASSERT_EQ(0, mgr->TransferObject(ring.front(), KoDM_ALL, args));
  EXPECT_EQ(3u, pairs.Count());
  for (size_t i = 0; i < ring.size(); ++i) {
    EXPECT_EQ(&src(), ring[i]->GetBase()) << i;
    EXPECT_EQ(ids[i].B, ring[i]->GetObjId().B) << i;
  }
  // Reached again through the same list: it stays where it is, as one the destination has.
  EXPECT_EQ(KoRES_EXISTS, mgr->TransferObject(ring.front(), KoDM_ALL, args));
  // With a new list, the destination's extent tells that it has the object.
  KoRefPairList fresh;
  args.pairs = &fresh;
  args.flags = KoTF_IDENTITY | KoTF_EXISTING;
  EXPECT_EQ(KoRES_EXISTS, mgr->TransferObject(ring.front(), KoDM_ALL, args));
  EXPECT_EQ(&src(), ring.front()->GetBase());
  // Without the flag that keeps it in the source, a listed object becomes its copy.
  args.pairs = &pairs;
  args.flags = 0;
  EXPECT_EQ(0, mgr->TransferObject(ring.front(), KoDM_ALL, args));
  EXPECT_EQ(&dst(), ring.front()->GetBase());
  EXPECT_EQ(ids[0].L, ring.front()->GetObjId().L);
  EXPECT_EQ(3u, pairs.Count());
  kolutest::BreakRing(ring);
  std::map<int32_t, KoObjId> copied;
  EXPECT_EQ(bases.Reopen(), 0);
  EXPECT_EQ(kolutest::ReadHeld(dst(), &copied), kolutest::RingModel(1, 3, true));
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], copied[int32_t(i) + 1]) << i;
}

}  // namespace
