// Runtime index entries on a real database folder: C's index on its short holds the keys of the
// stored C and D objects through stores, changes, deletes and a reopen (key images built by
// the loads).
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "object/kodepthmode.h"
#include "support/objectbase.h"

namespace {

using kolutest::SampleDatabase;
using Entries = std::multiset<std::pair<int16_t, uint32_t>>;  // (short, object id L)

constexpr int16_t kShortSlot = 1;
constexpr int kSeekEnd = -2005;

// The entries of C's index on the short, read through a cursor of its bucket.
Entries ShortIndex(SampleDatabase& db) {
  Entries out;
  KoBucketLocal* bucket = db.Bucket(kSampleC);
  if (!bucket->HasIndex(kShortSlot)) {
    EXPECT_EQ(0, db.sample.Prepared(kSampleC)->OpenIndexes(&db.Base()));
  }
  EXPECT_EQ(1, bucket->HasIndex(kShortSlot));
  KoCru* cursor = bucket->CruCreate(kShortSlot);
  for (int32_t i = 0;; ++i) {
    KoRef ref;
    uint8_t key[8] = {};
    uint8_t length = sizeof key;
    const int rc = bucket->SeekRd(cursor, i, KoSM_START, &ref, &length, key, KoRef::kDiskLen);
    if (rc == kSeekEnd) break;
    EXPECT_EQ(0, rc);
    EXPECT_EQ(2, length);
    if (rc != 0) break;
    out.insert({int16_t(key[0] | (key[1] << 8)), ref.objId.L});
  }
  bucket->CruDelete(cursor);
  return out;
}

TEST(RuntimeIndexFolder, EntriesFollowStoresDeletesAndReloads) {
  SampleDatabase db(true);
  ASSERT_EQ(0, db.Open(1));
  SampleC& a = db.Make<SampleC>(7, 1, "a");
  SampleC& b = db.Make<SampleC>(9, 2, "b");
  SampleD& d = db.Make<SampleD>(3, 3, "d");
  for (KoObject* o : {static_cast<KoObject*>(&a), static_cast<KoObject*>(&b), static_cast<KoObject*>(&d)}) {
    ASSERT_EQ(0, db.Mgr().Store(o, KoDM_OBJECT));
  }
  const KoRef ra = a.GetRef();
  const KoRef rb = b.GetRef();
  const KoRef rd = d.GetRef();
  EXPECT_EQ((Entries{{7, ra.objId.L}, {9, rb.objId.L}, {3, rd.objId.L}}), ShortIndex(db));

  a.s = 8;
  ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_OBJECT));
  b.name = "b2";  // not indexed: the entry stays as it is
  ASSERT_EQ(0, db.Mgr().Store(&b, KoDM_OBJECT));
  EXPECT_EQ((Entries{{8, ra.objId.L}, {9, rb.objId.L}, {3, rd.objId.L}}), ShortIndex(db));
  KoRef del = rb;
  ASSERT_EQ(0, db.Mgr().Delete(del, KoDM_OBJECT, &db.Base()));
  EXPECT_EQ((Entries{{8, ra.objId.L}, {3, rd.objId.L}}), ShortIndex(db));

  // After a reopen the loads build the key images that the next store and delete use.
  ASSERT_EQ(0, db.Reopen());
  EXPECT_EQ((Entries{{8, ra.objId.L}, {3, rd.objId.L}}), ShortIndex(db));
  KoObject* out = nullptr;
  ASSERT_EQ(0, db.Load(ra, out));
  auto* la = dynamic_cast<SampleC*>(out);
  ASSERT_NE(nullptr, la);
  la->s = 10;
  ASSERT_EQ(0, db.Mgr().Store(la, KoDM_OBJECT));
  ASSERT_EQ(0, db.Load(rd, out));
  ASSERT_NE(nullptr, out);
  KoRef delD = rd;
  ASSERT_EQ(0, db.Mgr().Delete(delD, KoDM_OBJECT, &db.Base()));
  EXPECT_EQ((Entries{{10, ra.objId.L}}), ShortIndex(db));
  ASSERT_EQ(0, db.Reopen());
  EXPECT_EQ((Entries{{10, ra.objId.L}}), ShortIndex(db));
}

}  // namespace
