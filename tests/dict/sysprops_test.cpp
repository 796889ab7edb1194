// The property flag word of a stored object and the constructors of the persistent property
// records.
#include <gtest/gtest.h>

#include <cstdint>

#include "dict/kosysclasses.h"
#include "kocore/koproperties.h"
#include "object/objcache.h"
#include "object/objheader.h"

namespace {

// The same two flags are defined under two sets of names. If the values ever drift apart, the
// build stops here.
static_assert(KoPROP_PERSISTENT_LOCK == kKoPropertyPersistentLock);
static_assert(KoPROP_CHECK_OUT == kKoPropertyCheckOut);

TEST(Properties, FlagsSetAndAnswerTheirOwnBitOnly) {
  KoProperties fresh;
  EXPECT_EQ(uint16_t(fresh), 0);
  EXPECT_EQ(fresh.GetPersistentLock(), 0);
  EXPECT_EQ(fresh.GetCheckOutProperty(), 0);

  KoProperties p;
  p.SetCheckOutProperty();
  EXPECT_EQ(uint16_t(p), 2);
  // The getters answer the masked bit, not 0 or 1, so a set check-out flag reads as 2. Callers
  // must test for nonzero rather than compare with 1.
  EXPECT_EQ(p.GetCheckOutProperty(), 2);
  EXPECT_EQ(p.GetPersistentLock(), 0);
  p.SetPersistentLock();
  EXPECT_EQ(uint16_t(p), 3);
  EXPECT_EQ(p.GetPersistentLock(), 1);
  KoProperties copy(p);
  p.UnsetCheckOutProperty();
  EXPECT_EQ(uint16_t(p), 1);
  // The copy was taken at 3 and keeps that value while p drops to 1, so the two words are
  // independent.
  EXPECT_EQ(uint16_t(copy), 3);
  p.UnsetPersistentLock();
  EXPECT_EQ(uint16_t(p), 0);

  // A stored word with other bits keeps them and still answers 1 and 2.
  KoProperties stored = uint16_t(0x8007);
  EXPECT_EQ(stored.GetPersistentLock(), 1);
  EXPECT_EQ(stored.GetCheckOutProperty(), 2);
  stored.UnsetPersistentLock();
  EXPECT_EQ(uint16_t(stored), 0x8006);
  // Assignment replaces the whole word, unlike the setters, so the earlier check-out bit is gone.
  stored = uint16_t(4);
  EXPECT_EQ(stored.GetCheckOutProperty(), 0);
}

TEST(Properties, TheWordLiesAtOffsetTenOfTheRecordHeader) {
  KoProperties p;
  p.SetPersistentLock();
  p.SetCheckOutProperty();
  KoObjHeader header(KoRef(KoObjId(7, 0x03040506, 0x0102), 0, KoClassId(0x1112, 0x1314)), p);
  uint8_t bytes[KoOBJHEADER_LEN] = {};
  header.Encode(bytes, KoDataFormat(1));
  // Low bytes come first: 4 bytes of 0x03040506, 2 of 0x0102, 2 each for the class id's 0x1112 and
  // 0x1314, then the flags 1 and 2 as 3 at offset 10. The 7 of the object id is not part of the
  // header.
  const uint8_t expected[KoOBJHEADER_LEN] = {0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x12, 0x11, 0x14, 0x13, 0x03, 0x00};
  for (uint32_t i = 0; i < KoOBJHEADER_LEN; ++i) EXPECT_EQ(bytes[i], expected[i]) << i;
  KoObjHeader back;
  ASSERT_EQ(back.Decode(bytes, KoOBJHEADER_LEN, KoDataFormat(1)), int(KoOBJHEADER_LEN));
  EXPECT_EQ(KoProperties(back.properties).GetCheckOutProperty(), 2);
}

TEST(PropertyRecords, ConstructorsFillTheirMembers) {
  const KoRef object(KoObjId(0, 0x41, 1), 0, KoClassId(100, 0));
  const KoRef root(KoObjId(0, 0x42, 1), 0, KoClassId(101, 0));
  KoPersistentLock shortForm(object, 5, KoString("ann"), 9, KoString("host"));
  EXPECT_TRUE(shortForm.obj == object);
  EXPECT_TRUE(shortForm.origin == object);  // its own root
  EXPECT_EQ(shortForm.depth, 0);
  EXPECT_EQ(shortForm.mode, 5);
  EXPECT_EQ(shortForm.userId, 9);
  EXPECT_STREQ(shortForm.userName.StrGet(), "ann");
  EXPECT_STREQ(shortForm.clientName.StrGet(), "host");
  EXPECT_TRUE(shortForm.GetObjRef() == object);
  EXPECT_TRUE(shortForm.Obj().GetRef() == object);

  // The long form takes a root and a depth, where the short form uses the object itself and 0.
  KoPersistentLock deep(object, 3, KoDM_ALL, root, KoString("bob"), -2, KoString("other"));
  EXPECT_TRUE(deep.origin == root);
  EXPECT_EQ(deep.depth, 3);
  EXPECT_EQ(deep.userId, -2);

  KoPersistentWorkspace ws(KoDateTime(2026, 12, 28, 1, 2, 3), KoString("w"), KoString("s"), KoString("c"));
  EXPECT_TRUE(ws.workspaceId == KoDateTime(2026, 12, 28, 1, 2, 3));
  EXPECT_STREQ(ws.workspaceServer.StrGet(), "s");
  KoDeletedProperty deleted(object);
  EXPECT_TRUE(deleted.GetObjRef() == object);
}

// The count goes from 1 after new to 2 with the record. GetPersLock adds a link for its caller,
// giving 3, and UngetPersLock returns it. The record's destructor drops its own, so Forget gives
// up the last.
TEST(PropertyRecords, CheckOutRecordKeepsOneLinkOnItsLock) {
  const KoRef object(KoObjId(0, 0x41, 1), 0, KoClassId(100, 0));
  auto* lock = new KoPersistentLock(object, 5, KoString("ann"), 9, KoString("host"));
  {
    KoCheckOutProperty co(object, KoDateTime(2026, 12, 28, 1, 2, 3), KoString("ann"), lock);
    EXPECT_EQ(lock->GetLinkCount(), 2);
    KoPersistentLock* out = nullptr;
    EXPECT_EQ(co.GetPersLock(out), 0);
    EXPECT_EQ(out, lock);
    EXPECT_EQ(lock->GetLinkCount(), 3);
    EXPECT_EQ(co.UngetPersLock(), 0);
    EXPECT_EQ(lock->GetLinkCount(), 2);
  }
  EXPECT_EQ(lock->GetLinkCount(), 1);
  lock->Forget();
  // A record without a lock is valid: GetPersLock succeeds and overwrites out with null, and
  // UngetPersLock has nothing to return and still succeeds.
  KoCheckOutProperty none(object, KoDateTime(2026, 12, 28, 1, 2, 3), KoString("ann"), nullptr);
  KoPersistentLock* out = lock;
  EXPECT_EQ(none.GetPersLock(out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(none.UngetPersLock(), 0);
}

}  // namespace
