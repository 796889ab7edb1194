// Lock modes: their compatibility for every pair, the lock and watch words of sets, the order of
// watch requests, and the refusal of values that are no lock mode.
#include "lock/kolockmode.h"

#include <gtest/gtest.h>

#include <set>

#include "lock/kolockentry.h"

namespace {

// Checks lock modes, the access they allow and the packed lock and watch words against tables of
// expected values. Holders and requests are built directly and compared with each other, without a
// descriptor table; the sessions serve only as identities. The array lists the eight modes that
// can be requested. KoLM_NONE is left out of it, and the compatibility test adds it as a held
// state only.
constexpr KoLockMode kModes[] = {KoLM_NODELETE, KoLM_SHARED,   KoLM_UPDATE,    KoLM_TXUPDATE,
                                 KoLM_DELETE,   KoLM_TXDELETE, KoLM_EXCLUSIVE, KoLM_SOLE};

// The requests that a held lock of another client lets be granted.
std::set<KoLockMode> grantedWhileHeld(KoLockMode held) {
  // The expected answers are written out by hand so that they do not depend on the tested code.
  // Modes that fall to the default, such as KoLM_DELETE and KoLM_EXCLUSIVE, let no other client
  // lock anything.
  switch (held) {
    case KoLM_NONE:
      return {std::begin(kModes), std::end(kModes)};
    case KoLM_NODELETE:
      return {KoLM_NODELETE, KoLM_SHARED, KoLM_UPDATE, KoLM_TXUPDATE};
    case KoLM_SHARED:
      return {KoLM_NODELETE, KoLM_SHARED};
    case KoLM_UPDATE:
    case KoLM_TXUPDATE:
      return {KoLM_NODELETE};
    default:
      return {};
  }
}

TEST(LockModeTest, CompatibilityOfEveryPairOfModes) {
  KoClientSession a(1, "a");
  KoClientSession b(2, "b");
  std::vector<KoLockMode> held = {KoLM_NONE};
  held.insert(held.end(), std::begin(kModes), std::end(kModes));
  for (KoLockMode h : held) {
    std::set<KoLockMode> granted = grantedWhileHeld(h);
    for (KoLockMode r : kModes) {
      KoLockHolder holder(h, &a);
      KoLockDesc request(r, KoDM_OBJECT, &b);
      // TestCompatible has three answers: 1 for compatible, -1 for a conflict and 0 when the
      // holder is the requester itself.
      int expected = granted.count(r) ? 1 : -1;
      EXPECT_EQ(holder.TestCompatible(request), expected) << std::hex << "held " << h << " requested " << r;
      // The same client's own lock never conflicts.
      KoLockDesc own(r, KoDM_OBJECT, &a);
      EXPECT_EQ(holder.TestCompatible(own), 0);
      // KoLM_NONE is skipped because it is not a request, so there is nothing to turn round.
      if (h != KoLM_NONE) {
        // The table is symmetric.
        KoLockHolder reverse(r, &a);
        KoLockDesc reverseRequest(h, KoDM_OBJECT, &b);
        EXPECT_EQ(reverse.TestCompatible(reverseRequest), expected) << std::hex << h << " " << r;
      }
    }
  }
}

TEST(LockModeTest, PersistentLocksConflictByUser) {
  struct Case {
    int16_t heldUser;
    int16_t requestUser;
    int requestPersistent;
    int expected;
  } cases[] = {
      {5, 5, 1, 0},    // the same user's own lock
      {5, 6, 1, -1},   // two users' persistent locks conflict whatever their modes
      {-3, 6, 1, 0},   // a lock of "any user" never conflicts
      {5, 5, 0, 0},    // a connection of the lock's user
      {5, -3, 1, -1},  // a requester without user is nobody's owner
  };
  KoClientSession a(1, "a");
  KoClientSession b(2, "b");
  for (const Case& c : cases) {
    // Both sides use KoLM_NODELETE, which is compatible with itself, and come from different
    // sessions. A result of -1 or 0 can therefore only come from the users.
    KoLockDesc held(KoLM_NODELETE, KoDM_OBJECT, &a, c.heldUser);
    held.SetPersistent(1);
    KoLockDesc request(KoLM_NODELETE, KoDM_OBJECT, &b, c.requestUser);
    request.SetPersistent(static_cast<uint8_t>(c.requestPersistent));
    EXPECT_EQ(held.TestCompatible(request), c.expected) << c.heldUser << " " << c.requestUser;
  }
}

TEST(LockModeTest, HeldAnyUserMatchesEveryUserButNotTheOtherWayRound) {
  KoLockDesc anyUser(KoLM_SHARED, KoDM_OBJECT, nullptr, kUserAny);
  anyUser.SetPersistent(1);
  KoLockDesc user5(KoLM_EXCLUSIVE, KoDM_ALL, nullptr, 5);
  user5.SetPersistent(1);
  // Mode and depth differ between the two and still they match, so neither takes part. The last
  // check fails although the user is the same, because that request is not persistent.
  EXPECT_TRUE(anyUser.Matches(user5));
  EXPECT_FALSE(user5.Matches(anyUser));
  KoLockDesc connection(KoLM_EXCLUSIVE, KoDM_ALL, nullptr, 5);
  EXPECT_FALSE(user5.Matches(connection));
}

TEST(LockModeTest, AccessOfOthersAndOfTheHolder) {
  struct Case {
    KoLockMode held;
    bool own;
    uint16_t request;
    int expected;
  } cases[] = {
      {KoLM_SHARED, false, kAccessRead, 1},     {KoLM_SHARED, false, kAccessUpdate, -1},
      {KoLM_NODELETE, false, kAccessUpdate, 1}, {KoLM_NODELETE, false, kAccessDelete, -1},
      {KoLM_EXCLUSIVE, false, kAccessRead, -1}, {KoLM_SOLE, true, kAccessRead, 1},
      {KoLM_SOLE, true, kAccessUpdate, 0},      {KoLM_NONE, false, kAccessDelete, 1},
  };
  KoClientSession a(1, "a");
  KoClientSession b(2, "b");
  for (const Case& c : cases) {
    KoLockHolder holder(c.held, &a);
    // Passing kUserAny leaves the client as the only sign of ownership.
    EXPECT_EQ(holder.CheckAccess(c.request, c.own ? &a : &b, kUserAny), c.expected) << std::hex << c.held;
  }
}

TEST(LockModeTest, IndexesOfTheEightModesAndNothingElse) {
  for (int i = 0; i < kLockModeCount; ++i) {
    // The upper half of the word must survive, since only the lower half receives the mode.
    uint32_t word = lockIndexToMode(0xABCD0000u, i);
    EXPECT_EQ(word >> 16, 0xABCDu);
    EXPECT_EQ(lockModeToIndex(static_cast<KoLockMode>(word & 0xFFFF)), i);
  }
  EXPECT_EQ(lockIndexToMode(0, 5), KoLM_SOLE);
  EXPECT_EQ(lockIndexToMode(0, 6), KoLM_TXUPDATE);
  for (KoLockMode bad :
       {KoLM_NONE, KoLockMode(0x4008), KoLockMode(0), KoLockMode(0xFFFF), KoLockMode(0x0800)}) {
    EXPECT_EQ(lockModeToIndex(bad), kLockIndexNone) << std::hex << bad;
  }
  // Index 8 is the first one past the eight modes and gives KoLM_NONE. That value passes
  // KoIsLockMode but has no index of its own.
  EXPECT_EQ(lockIndexToMode(0, 8) & 0xFFFF, KoLM_NONE);
  EXPECT_TRUE(KoIsLockMode(KoLM_NONE));
  EXPECT_FALSE(KoIsLockMode(0x4008));
}

TEST(LockModeTest, LockWordEncodesOneBitPerModeAndDepth) {
  struct Case {
    KoLockMode mode;
    KoDepthMode depth;
    uint32_t before;
    int rc;
    uint32_t after;
  } cases[] = {
      {KoLM_NONE, KoDM_OBJECT, 0x12, -2998, 0x12},
      {KoLM_TXUPDATE, KoDM_DIRECT, 0, 0, 0x40000},
      {KoLM_UPDATE, KoDM_DIRECT, 0x40000, -2048, 0x40000},
      {KoLM_NODELETE, KoDM_OBJECT, 0, 0, 0x01},
      {KoLM_SOLE, KoDM_ALL, 0, 0, 0x20000000},
      {KoLM_TXDELETE, KoDM_DEPENDENT, 0x01, 0, 0x0801},
      {KoLockMode(0x4008), KoDM_OBJECT, 0, -2002, 0},
  };
  // Each depth has its own byte and each mode a bit in it: KoLM_TXDELETE at depth 1 is 0x08 << 8 =
  // 0x0800, added to 0x01. KoLM_UPDATE shares its bit with KoLM_TXUPDATE, so the third row finds
  // it taken. A failing call leaves the word unchanged.
  for (const Case& c : cases) {
    uint32_t word = c.before;
    KoLockSpec spec(c.mode, c.depth);
    EXPECT_EQ(spec.Encode(word), c.rc) << std::hex << c.mode;
    EXPECT_EQ(word, c.after) << std::hex << c.mode;
  }
}

TEST(LockModeTest, LockWordDecodesItsFirstEntry) {
  struct Case {
    uint32_t word;
    KoLockMode mode;
    KoDepthMode depth;
  } cases[] = {
      {0x300, KoLM_NODELETE, KoDM_DEPENDENT}, {0x200000, KoLM_SOLE, KoDM_DIRECT}, {0, KoLM_NONE, KoDM_OBJECT},
      {0xC000, KoLM_NONE, KoDM_DEPENDENT},    {0x18, KoLM_DELETE, KoDM_OBJECT},
  };
  for (const Case& c : cases) {
    // The starting values differ from the expected ones, so a field that Decode fails to write
    // would show. The lowest set bit wins: 0x18 holds 0x08 and 0x10 and gives KoLM_DELETE.
    KoLockSpec spec(KoLM_EXCLUSIVE, KoDM_ALL, 1);
    spec.Decode(c.word);
    EXPECT_EQ(spec.mode, c.mode) << std::hex << c.word;
    EXPECT_EQ(spec.depth, c.depth) << std::hex << c.word;
    EXPECT_EQ(spec.persistent, 1);
  }
}

TEST(LockModeTest, EveryLockWordUnfoldsIntoTheSpecsThatMadeIt) {
  // Decode, clear what the decoded request encodes, repeat: the requests come back, weakest first.
  uint32_t word = 0;
  const KoLockSpec specs[] = {
      {KoLM_SHARED, KoDM_OBJECT}, {KoLM_EXCLUSIVE, KoDM_OBJECT}, {KoLM_NODELETE, KoDM_ALL}};
  for (const KoLockSpec& s : specs) ASSERT_EQ(s.Encode(word), 0);
  std::vector<std::pair<KoLockMode, KoDepthMode>> seen;
  while (word != 0) {
    KoLockSpec s;
    s.Decode(word);
    // Encode refuses a bit that is already set, so it needs an empty word here. Clearing the
    // resulting bit each time is what brings the loop to an end.
    uint32_t scratch = 0;
    ASSERT_EQ(s.Encode(scratch), 0);
    word &= ~scratch;
    seen.emplace_back(s.mode, s.depth);
  }
  // The order goes by depth first and by mode within a depth, which is why the weak KoLM_NODELETE
  // at KoDM_ALL comes last.
  std::vector<std::pair<KoLockMode, KoDepthMode>> expected = {
      {KoLM_SHARED, KoDM_OBJECT}, {KoLM_EXCLUSIVE, KoDM_OBJECT}, {KoLM_NODELETE, KoDM_ALL}};
  EXPECT_EQ(seen, expected);
}

TEST(LockModeTest, WatchWordKeepsStoreWithDataAsOneBit) {
  uint32_t word = 0;
  EXPECT_EQ(KoWatchSpec(KoWM_STORE_DATA, KoDM_OBJECT).Encode(word), 0);
  EXPECT_EQ(word, 0x02u);
  KoWatchSpec back;
  back.Decode(word);
  EXPECT_EQ(back.mode, KoWM_STORE_DATA);
  EXPECT_EQ(KoWatchSpec(KoWM_STORE, KoDM_OBJECT).Encode(word), 0);
  // A repeated request is refused and the word stays at 0x03, one bit for each kind of store
  // watch.
  EXPECT_EQ(KoWatchSpec(KoWM_STORE, KoDM_OBJECT).Encode(word), -2049);
  EXPECT_EQ(word, 0x03u);
  uint32_t seven = 0;
  // Unlike a lock word, a watch word returns all modes of one depth together: 7 << 16 is 0x070000
  // and decodes to 7 again.
  EXPECT_EQ(KoWatchSpec(7, KoDM_DIRECT).Encode(seven), 0);
  EXPECT_EQ(seven, 0x070000u);
  back.Decode(seven);
  EXPECT_EQ(back.mode, 7);
  EXPECT_EQ(back.depth, KoDM_DIRECT);
}

// Adds nothing to its base; it only provides two separate objects to receive callbacks.
class Watcher : public KoCallback {};

TEST(LockModeTest, WatchSpecOrder) {
  Watcher first;
  Watcher second;
  KoWatchSpec plain(KoWM_STORE, KoDM_OBJECT);
  KoWatchSpec withFirst(KoWM_STORE, KoDM_OBJECT, KoMethodRef(&first, &KoCallback::Notify));
  KoWatchSpec withSecond(KoWM_STORE, KoDM_OBJECT, KoMethodRef(&second, &KoCallback::Notify));
  // The operator returns -1, 0 or 1, not a truth value.
  EXPECT_EQ(plain != withFirst, 0);  // an empty callback matches any
  EXPECT_EQ(withFirst != withSecond, -1);
  EXPECT_EQ(withSecond != withFirst, 1);
  KoWatchSpec deeper(KoWM_STORE, KoDM_ALL);
  EXPECT_EQ(deeper != plain, 1);
  KoWatchSpec targeted = plain;
  targeted.target = 9;
  // The target counts before the depth: this spec is shallower than the other and still sorts
  // after it.
  EXPECT_EQ(targeted != deeper, 1);
  KoWatchSpec wider(KoWM_STORE | KoWM_DELETE, KoDM_OBJECT);
  EXPECT_EQ(plain != wider, -1);
}

}  // namespace
