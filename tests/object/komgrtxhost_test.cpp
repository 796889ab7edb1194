// The object manager's side of the action log over its real buffer pool: a logged copy of a
// stream keeps the record buffer alive after the writer let it go, carries the pending delete,
// commits to the level below, and takes the descriptor that remains.
#include "object/komgrtxhost.h"

#include <gtest/gtest.h>

#include "lock/koobjdesc.h"
#include "object/komgr.h"
#include "object/objstream.h"
#include "support/fakedict.h"
#include "support/fakemgr.h"

namespace {

class TestHost : public KoMgrActionHost {
 public:
  using KoMgrActionHost::KoMgrActionHost;
  int StoreObject(KoBucket*, KoRecStream*, KoRef&, KoObjectDesc*) override { return 0; }
  int DeleteObject(KoBucket*, KoRef&, KoObjectDesc*) override { return 0; }
};

class MgrActionHostTest : public ::testing::Test {
 protected:
  KoObjBufferPool& pool() { return base.Mgr().Pool(); }
  // A record of the object written at the level, header only.
  void write(KoObjStream& os, uint16_t level) {
    int found = 0;
    ASSERT_EQ(0, os.OpenNew(&pool(), ref, 0, 4, found, nullptr, level));
    ASSERT_EQ(0, os.WriteHeader(KoObjHeader(ref, kKoPropertyCheckOut)));
  }
  // The load of the object at the level: 0 with whether a buffer with content was found.
  int load(uint16_t level, int& inPool) {
    KoObjStream os(&base, 3);
    int found = 0;
    return os.Load(&pool(), found, ref.objId, inPool, level, KoBUF_AT_OR_BELOW, nullptr);
  }

  SampleDict dict;
  kolutest::FakeMgrBase base{&dict.dict};
  TestHost host{base.Mgr()};
  KoRef ref{KoObjId(0, 42, 0), 0, KoClassId(kSampleC, 0)};
};

TEST_F(MgrActionHostTest, CopyKeepsTheBufferUntilFreed) {
  KoObjStream os(&base, 0);
  write(os, 1);
  KoRecStream* copy = host.CopyStream(&os, 0);
  ASSERT_NE(nullptr, copy);
  os.Release();
  EXPECT_EQ(1u, pool().InUse());
  KoObjHeader header;
  ASSERT_EQ(0, static_cast<KoObjStream*>(copy)->ReadHeader(header));
  EXPECT_EQ(42u, header.L);
  EXPECT_EQ(kKoPropertyCheckOut, header.properties);
  host.FreeStream(copy);
  EXPECT_EQ(0u, pool().InUse());
}

TEST_F(MgrActionHostTest, PendingDeleteHidesTheObjectAtItsLevel) {
  KoObjStream os(&base, 0);
  write(os, 1);
  KoRecStream* copy = host.CopyStream(&os, 1);
  os.Release();
  int inPool = 0;
  EXPECT_EQ(KoERR_OBJ_DELETED, load(1, inPool));
  host.FreeStream(copy);
}

TEST_F(MgrActionHostTest, CommitMovesTheRecordToTheLevelBelow) {
  KoObjStream os(&base, 0);
  write(os, 1);
  KoRecStream* copy = host.CopyStream(&os, 0);
  os.Release();
  int inPool = 0;
  ASSERT_EQ(0, load(0, inPool));
  EXPECT_EQ(0, inPool);
  ASSERT_EQ(0, host.CommitBuffer(copy, 0));
  ASSERT_EQ(0, load(0, inPool));
  EXPECT_EQ(1, inPool);
  host.FreeStream(copy);
}

TEST_F(MgrActionHostTest, DescriptorLevelsAndStreamsWithoutBuffer) {
  KoSharedObjectDesc desc(ref, nullptr, nullptr, nullptr);
  KoObjStream os(&base, 0);
  write(os, 0);
  EXPECT_EQ(0, host.LevelOf(&desc));
  // The shared descriptor is the one that remains at every level; the buffer points at it.
  EXPECT_EQ(&desc, host.EndLevel(&desc, &os, 0, 1));
  EXPECT_EQ(&desc, os.Buffer()->objectState);
  os.Release();

  KoObjStream empty(&base, 0);
  EXPECT_EQ(nullptr, host.CopyStream(&empty, 0));
  EXPECT_EQ(-2025, host.CommitBuffer(&empty, 0));
  EXPECT_EQ(0, host.Release(ref, &desc));  // no descriptor table: nothing to release
}

}  // namespace
