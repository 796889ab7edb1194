// Object-state answers on the wire for peers of versions 51, 53 and 63, and their filling from
// the descriptor table.
#include "lock/koobjstate.h"

#include <gtest/gtest.h>

#include <vector>

#include "lock/kodesctab.h"
#include "support/fakelockchannel.h"
#include "support/fakelocksite.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kolutest::FakeLockChannel;

// The two halves of the client id consist of eight different bytes, so a swapped half or a wrong
// byte order shows in the expected bytes. The string lengths differ as well: "ab" travels with
// length 3 and "u" with length 2, since the count includes the terminating zero.
KoObjStateLockEntry sampleLockEntry() {
  KoObjStateLockEntry entry;
  entry.client = KoClientId(0x11223344, 0x55667788);
  entry.clientName = "ab";
  entry.mode = KoLM_SHARED;
  entry.persistent = 1;
  entry.userId = 5;
  entry.userName = "u";
  entry.depth = KoDM_DIRECT;
  entry.useCount = 3;
  return entry;
}

// Integers travel low byte first. Version 63 begins with the process half of the client id,
// 0x11223344 as 44 33 22 11; version 53 begins directly with the serial half. Version 51 also
// leaves out the persistent flag, the user id and the user name, so the depth (02 00) follows the
// mode at once.
TEST(ObjectStateTest, LockEntryBytesByPeerVersion) {
  struct Case {
    int version;
    Bytes bytes;
  } cases[] = {
      {63, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x03, 0x00, 'a',  'b',  0x00, 0x34,
            0x08, 0x01, 0x05, 0x00, 0x02, 0x00, 'u',  0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {53, {0x88, 0x77, 0x66, 0x55, 0x03, 0x00, 'a',  'b',  0x00, 0x34, 0x08, 0x01,
            0x05, 0x00, 0x02, 0x00, 'u',  0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {51,
       {0x88, 0x77, 0x66, 0x55, 0x03, 0x00, 'a', 'b', 0x00, 0x34, 0x08, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    FakeLockChannel channel(c.version);
    KoObjStateLockEntry entry = sampleLockEntry();
    ASSERT_EQ(entry.WriteTo(channel), 0);
    EXPECT_EQ(channel.body, c.bytes) << "version " << c.version;
    KoObjStateLockEntry back;
    ASSERT_EQ(back.ReadFrom(channel), 0);
    // The reader must consume exactly what was written; a field skipped or read twice would shift
    // whatever follows it in a larger message.
    EXPECT_EQ(channel.readAt, channel.body.size());
    // A half that was not sent reads back as 0, so only the serial identifies the client for older
    // peers.
    EXPECT_EQ(back.client.GetProcess(), c.version >= 54 ? 0x11223344u : 0u);
    EXPECT_EQ(static_cast<uint32_t>(back.client), 0x55667788u);
    EXPECT_STREQ(back.clientName.StrGet(), "ab");
    EXPECT_EQ(back.mode, KoLM_SHARED);
    // Version 51 carries no user id, and the reader fills in -3 instead of leaving the field at 0.
    EXPECT_EQ(back.userId, c.version >= 52 ? 5 : -3);
    EXPECT_EQ(back.depth, KoDM_DIRECT);
    EXPECT_EQ(back.useCount, 3u);
  }
}

// Unlike a lock entry, these two have no form for version 51: both directions answer -2601, and a
// refused write must leave no partial bytes in the channel.
TEST(ObjectStateTest, WatchListAndObjectInfoNeedVersion52) {
  FakeLockChannel old(51);
  KoObjStateWatchList watches;
  EXPECT_EQ(watches.WriteTo(old), -2601);
  EXPECT_EQ(watches.ReadFrom(old), -2601);
  KoObjStateObjectInfo info;
  EXPECT_EQ(info.WriteTo(old), -2601);
  EXPECT_EQ(info.ReadFrom(old), -2601);
  EXPECT_TRUE(old.body.empty());
}

// The counts differ in width: references take four bytes, while users, locks and watches take two.
// Of the class id only 100 (64 00) is sent, not its second part.
TEST(ObjectStateTest, EmptyObjectInfoBytes) {
  KoObjStateObjectInfo info;
  info.object = KoRef(KoObjId(1, 2, 3), 0, KoClassId(100, 1));
  FakeLockChannel channel(63);
  ASSERT_EQ(info.WriteTo(channel), 0);
  Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
                    0x00, 0x03, 0x00, 0x00, 0x00, 0x64, 0x00,  // object
                    0x00, 0x00,                                // users
                    0x00, 0x00, 0x00, 0x00,                    // references
                    0x00, 0x00,                                // locks
                    0x00, 0x00,                                // watches
                    0x00, 0x00,                                // level
                    0x00, 0x00};                               // properties
  EXPECT_EQ(channel.body, expected);
}

// The client name is unset, yet it still takes three bytes: length 1 (01 00) and the terminating
// zero. The target 0x0A0B0C0D follows mode and depth as 0D 0C 0B 0A, then come the watched object,
// its class 200 (C8 00) and a four-byte use count.
TEST(ObjectStateTest, WatchEntryBytes) {
  KoObjStateWatchEntry entry;
  entry.client = KoClientId(1, 2);
  entry.mode = KoWM_STORE_DATA;
  entry.depth = KoDM_ALL;
  entry.target = 0x0A0B0C0D;
  entry.watchedObject = KoRef(KoObjId(5, 6, 0), 0, KoClassId(200, 0));
  entry.useCount = 1;
  FakeLockChannel channel(63);
  ASSERT_EQ(entry.WriteTo(channel), 0);
  Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00,
                    0x03, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0x05, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(channel.body, expected);
}

class ObjectStateFillTest : public ::testing::Test {
 protected:
  // Returns what Acquire answers: kDescCreated for the first request on an object, 0 once its
  // descriptor exists. A watchMode of 0 requests the lock alone. The request points at locals of
  // this method, so it is good only for this one call.
  int lock(KoClientRef client, uint32_t n, KoLockMode mode, int16_t user, uint16_t watchMode) {
    KoRef ref = kolutest::fakeLockRef(n);
    KoLockDesc lockDesc(mode, KoDM_OBJECT, client, user);
    KoWatchSpec watchSpec(watchMode, KoDM_OBJECT);
    KoWatchDesc watchDesc(&watchSpec, client);
    KoAcquireRequest request;
    request.ref = &ref;
    request.client = client;
    request.lock = &lockDesc;
    request.watch = watchMode != 0 ? &watchDesc : nullptr;
    request.pin = 1;
    return table.Acquire(request);
  }
  // Declared before the table, which takes its address, so that it is constructed first and
  // destroyed last.
  kolutest::FakeLockSite site;
  KoObjectDescTable table{&site};
  KoClientSession a{77, "alpha"};
  KoClientSession b{78, "beta"};
};

TEST_F(ObjectStateFillTest, ObjectInfoTravelsWholeAndReadsBackAtEveryVersionFromItsOwn) {
  a.SetLogin("anna", 5);
  b.SetLogin("bert", 6);
  ASSERT_EQ(lock(&a, 1, KoLM_SHARED, 5, KoWM_DELETE), kDescCreated);
  // User 9 is not the 6 that beta logged in with, which leaves this lock without a user name
  // below.
  ASSERT_EQ(lock(&b, 1, KoLM_NODELETE, 9, 0), 0);
  KoSharedObjectDesc* d = nullptr;
  KoRef ref = kolutest::fakeLockRef(1);
  ASSERT_EQ(table.Find(&ref, d), 0);
  // Acquire was given no references or properties, so they are written straight into the
  // descriptor for the fill to pick up.
  d->references.push_back({kolutest::fakeLockRef(2), 0});
  d->properties = 0x21;

  KoObjStateObjectInfo info;
  ASSERT_EQ(table.FillObjectState(&ref, &info, nullptr), 0);
  // Alpha holds both a lock and a watch but is listed once: three entries, two users.
  ASSERT_EQ(info.userIds.size(), 2u);
  KoString name;
  KoClientId id;
  // The index counts from 0, so 1 is the second client and 2 is already past the end.
  ASSERT_EQ(info.GetClientName(name, id, 1), 0);
  EXPECT_STREQ(name.StrGet(), "beta");
  EXPECT_EQ(id, KoClientId(78, b.GetSerial()));
  EXPECT_EQ(info.GetClientName(name, id, 2), -2005);
  ASSERT_EQ(info.locks.Count(), 2);
  EXPECT_STREQ(info.locks.GetLockEntry(0)->userName.StrGet(), "anna");
  // The lock's user differs from the one logged in on the connection: no name.
  EXPECT_STREQ(info.locks.GetLockEntry(1)->userName.StrGet(), "");
  EXPECT_EQ(info.locks.GetLockEntry(2), nullptr);
  ASSERT_EQ(info.watches.Count(), 1);
  EXPECT_EQ(info.watches.GetWatchEntry(0)->watchedObject, ref);

  // The same call with another state type yields a single lock: of alpha's SHARED and beta's
  // NODELETE, the first is the stronger.
  KoObjStateMaxLock strongest;
  ASSERT_EQ(table.FillObjectState(&ref, &strongest, nullptr), 0);
  EXPECT_EQ(strongest.mode, KoLM_SHARED);
  EXPECT_EQ(strongest.client, KoClientId(77, a.GetSerial()));

  // 52 is the lowest version that accepts an object info; 52 and 53 lose the process half of the
  // ids, 63 keeps it.
  for (int version : {52, 53, 63}) {
    FakeLockChannel channel(version);
    ASSERT_EQ(info.WriteTo(channel), 0);
    KoObjStateObjectInfo back;
    ASSERT_EQ(back.ReadFrom(channel), 0) << version;
    EXPECT_EQ(channel.readAt, channel.body.size());
    EXPECT_EQ(back.object, ref);
    ASSERT_EQ(back.userIds.size(), 2u);
    EXPECT_EQ(back.userIds[0].GetProcess(), version >= 54 ? 77u : 0u);
    EXPECT_EQ(static_cast<uint32_t>(back.userIds[0]), a.GetSerial());
    ASSERT_EQ(back.references.size(), 1u);
    EXPECT_EQ(back.references[0], kolutest::fakeLockRef(2));
    EXPECT_EQ(back.locks.Count(), 2);
    EXPECT_EQ(back.watches.Count(), 1);
    EXPECT_EQ(back.properties, 0x21);
    // Every cut of the message is refused, never read past.
    for (size_t cut = 0; cut < channel.body.size(); ++cut) {
      // Cuts run from the empty message to one byte short of the whole, so even a half-received
      // last field must fail.
      FakeLockChannel shorter(version);
      shorter.body.assign(channel.body.begin(), channel.body.begin() + static_cast<std::ptrdiff_t>(cut));
      KoObjStateObjectInfo partial;
      EXPECT_NE(partial.ReadFrom(shorter), 0) << "cut " << cut;
    }
  }
}

// The count is a signed short: -1 must be refused as such, not taken for 65535 entries, and the
// list must stay empty.
TEST(ObjectStateTest, NegativeCountsAreRefused) {
  FakeLockChannel channel(63);
  int16_t count = -1;
  ASSERT_EQ(channel.WriteValue(&count, kWireShort, 1), 0);
  KoObjStateLockList list;
  EXPECT_NE(list.ReadFrom(channel), 0);
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
