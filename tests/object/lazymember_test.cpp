// A lazy-reference member stored and loaded through the record layer: a reference into the same
// database is stored with database number 0; one into a second database with the number the
// first one's directory gives it, and it is followed there after a reopen.
#include <gtest/gtest.h>

#include "kocore/koondemand.h"
#include "support/objectbase.h"

namespace {

using kolutest::ObjectFolderBase;
using kolutest::SampleDatabase;

TEST(LazyMember, StoredReferenceKeepsItsDatabaseAndIsFollowedAfterAReopen) {
  SampleDatabase db;
  ASSERT_EQ(0, db.Open(1));
  kolutest::TempDir otherDir;
  ObjectFolderBase other;
  ASSERT_EQ(0, other.OpenFolder(otherDir.file("other"), 1, &db.sample.dict));

  auto* far = new SampleC();
  ASSERT_EQ(0, far->Assign(&other));
  far->s = 77;
  ASSERT_EQ(0, far->Store(KoDM_OBJECT));
  SampleC& near = db.Make<SampleC>(11, 0, "near");
  ASSERT_EQ(0, near.Store(KoDM_OBJECT));

  SampleC& holder = db.Make<SampleC>(1, 0, "holder");
  SampleC& local = db.Make<SampleC>(2, 0, "local");
  ASSERT_EQ(0, holder.lazy.SetReference(far, 0));
  ASSERT_EQ(0, local.lazy.SetReference(&near, 0));
  ASSERT_EQ(0, holder.Store(KoDM_OBJECT));
  ASSERT_EQ(0, local.Store(KoDM_OBJECT));
  EXPECT_EQ(1, holder.lazy.GetRef().database);
  EXPECT_EQ(0, local.lazy.GetRef().database);
  const KoRef holderRef = holder.GetRef();
  const KoRef localRef = local.GetRef();
  far->Forget();

  ASSERT_EQ(0, db.Reopen());
  KoObject* loaded = nullptr;
  ASSERT_EQ(0, db.Load(holderRef, loaded));
  KoOnDemand& lazy = static_cast<SampleC*>(loaded)->lazy;
  EXPECT_EQ(1, lazy.GetRef().database);
  EXPECT_EQ(&db.Base(), lazy.referringBase.GetBase());
  KoObject* target = nullptr;
  ASSERT_EQ(0, lazy.Get(target));
  EXPECT_EQ(77, static_cast<SampleC*>(target)->s);
  EXPECT_EQ(&other, lazy.referencedBase.GetBase());
  lazy.Unget(target);

  ASSERT_EQ(0, db.Load(localRef, loaded));
  KoOnDemand& same = static_cast<SampleC*>(loaded)->lazy;
  EXPECT_EQ(0, same.GetRef().database);
  ASSERT_EQ(0, same.Get(target));
  EXPECT_EQ(11, static_cast<SampleC*>(target)->s);
  same.Unget(target);
  db.ForgetAll();
}

}  // namespace

// A lazy reference read many times under one binding keeps what its base handle answered; the
// database's close must still be seen: the reference answers that it has no base (its database
// object is gone, and the new one may sit at the same address) until it is bound again.
TEST(LazyMember, AReferenceKeptAcrossItsDatabasesCloseHasNoBaseUntilBoundAgain) {
  SampleDatabase db;
  ASSERT_EQ(0, db.Open(1));
  SampleC& near = db.Make<SampleC>(11, 0, "near");
  ASSERT_EQ(0, near.Store(KoDM_OBJECT));
  const KoRef ref = near.GetRef();
  KoOnDemand lazy(ref, &db.Base());
  for (int round = 0; round < 2; ++round) {
    KoObject* target = nullptr;
    ASSERT_EQ(0, lazy.Get(target));
    EXPECT_EQ(11, static_cast<SampleC*>(target)->s);
    EXPECT_EQ(1, lazy.Unget(target));  // the fixture's link is left
  }
  ASSERT_EQ(0, db.Reopen());
  KoObject* target = nullptr;
  EXPECT_EQ(KoOD_NO_BASE, lazy.Get(target));
  EXPECT_EQ(nullptr, target);
  EXPECT_EQ(0, lazy.IsInMemory());

  lazy = KoOnDemand(ref, &db.Base());
  ASSERT_EQ(0, lazy.Get(target));
  EXPECT_EQ(11, static_cast<SampleC*>(target)->s);
  EXPECT_EQ(&db.Base(), lazy.referencedBase.GetBase());
  EXPECT_EQ(0, lazy.Unget(target));  // loaded for the reference alone
  db.ForgetAll();
}
