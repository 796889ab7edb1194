#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../../commwscl/src/kohostlock.h"
#include "kocore/kocritsect.h"
#include "kocore/komemory.h"
#include "kocore/koversion.h"
#include "kopf/clock.h"
#include "kopf/sync.h"
#include "base/apilockscope.h"
#include "base/oomreport.h"

namespace {

kopf::RecursiveLock* platformLockOf(KoCritSect& record) { return reinterpret_cast<kopf::RecursiveLock*>(&record); }

// Answers whether another thread could take the record's platform lock right now.
bool freeForOtherThreads(KoCritSect& record) {
  bool taken = false;
  std::thread other([&] {
    taken = platformLockOf(record)->tryEnter();
    if (taken) platformLockOf(record)->leave();
  });
  other.join();
  return taken;
}

TEST(KoStartUp, LocksAreReadyInOrderAndTheApiLockIsHandedToKocomm) {
  EXPECT_EQ(koApiLock.EnableBit(), 1u);
  EXPECT_EQ(koSpareLock.EnableBit(), 2u);
  EXPECT_EQ(koSendLock.EnableBit(), 4u);
  EXPECT_EQ(kocomm::hostLock(), platformLockOf(koApiLock));
  InitCritSects();  // a second call changes nothing
  EXPECT_EQ(koSendLock.EnableBit(), 4u);
}

TEST(KoCritSect, ApiLockNestsInOneThreadAndExcludesOthers) {
  KoCritSect::Enter(&koApiLock);
  KoCritSect::Enter(&koApiLock);
  EXPECT_EQ(koApiLock.NestingCount(), 2);
  EXPECT_FALSE(freeForOtherThreads(koApiLock));
  KoCritSect::Leave(&koApiLock);
  EXPECT_FALSE(freeForOtherThreads(koApiLock));
  KoCritSect::Leave(&koApiLock);
  EXPECT_EQ(koApiLock.NestingCount(), 0);
  EXPECT_TRUE(freeForOtherThreads(koApiLock));
}

// kocore's inline scope and the exported guard are one count: nested in each other in every
// order, each level reads its own depth, the lock excludes other threads until the last level
// goes and is free after it, whichever kind that was. Also inside a thread that entered the
// platform lock directly, as kocomm's tick thread does.
TEST(KoCritSect, TheInlineScopeCountsAsTheGuardInEveryNesting) {
  constexpr int kLevels = 3;
  auto nest = [](unsigned kinds, bool tick) {
    std::vector<std::unique_ptr<KoApiLockScope>> scopes;
    std::vector<std::unique_ptr<KoCritSectGuard>> guards;
    for (int level = 0; level < kLevels; ++level) {
      if (kinds & (1u << level)) {
        scopes.push_back(std::make_unique<KoApiLockScope>());
      } else {
        guards.push_back(std::make_unique<KoCritSectGuard>(koApiLock));
      }
      EXPECT_EQ(koApiLock.NestingCount(), level + 1) << "kinds " << kinds << " level " << level;
      EXPECT_TRUE(koApiLock.HeldByThisThread());
    }
    EXPECT_FALSE(freeForOtherThreads(koApiLock));
    // Leave in the reverse order of entry, whatever the kinds.
    for (int level = kLevels; level-- > 0;) {
      if (kinds & (1u << level)) {
        scopes.pop_back();
      } else {
        guards.pop_back();
      }
      EXPECT_EQ(koApiLock.NestingCount(), level) << "kinds " << kinds << " level " << level;
      if (level > 0 || tick) {
        EXPECT_FALSE(freeForOtherThreads(koApiLock));
      }
    }
  };
  for (unsigned kinds = 0; kinds < (1u << kLevels); ++kinds) {
    nest(kinds, false);
    EXPECT_TRUE(freeForOtherThreads(koApiLock));
    EXPECT_FALSE(koApiLock.HeldByThisThread());
    std::thread tick([&] {
      platformLockOf(koApiLock)->enter();
      nest(kinds, true);
      EXPECT_TRUE(koApiLock.HeldByThisThread());
      platformLockOf(koApiLock)->leave();
    });
    tick.join();
    EXPECT_TRUE(freeForOtherThreads(koApiLock));
  }
}

// Leaves that match no Enter: one by a thread that is not inside leaves the holder's turn alone;
// one inside a scope gives that scope's turn back, and the scope's end then changes nothing, so
// that the thread's later turns still exclude others.
TEST(KoCritSect, AnUnbalancedLeaveNeverBreaksLaterTurns) {
  KoCritSect::Enter(&koApiLock);
  std::thread stranger([] { KoCritSect::Leave(&koApiLock); });
  stranger.join();
  EXPECT_EQ(koApiLock.NestingCount(), 1);
  EXPECT_FALSE(freeForOtherThreads(koApiLock));
  KoCritSect::Leave(&koApiLock);
  EXPECT_TRUE(freeForOtherThreads(koApiLock));

  {
    KoApiLockScope scope;
    KoCritSect::Leave(&koApiLock);
    EXPECT_EQ(koApiLock.NestingCount(), 0);
    EXPECT_TRUE(freeForOtherThreads(koApiLock));
  }
  EXPECT_EQ(koApiLock.NestingCount(), 0);
  for (int turn = 0; turn < 2; ++turn) {
    KoApiLockScope scope;
    EXPECT_EQ(koApiLock.NestingCount(), 1);
    EXPECT_FALSE(freeForOtherThreads(koApiLock));
  }
  EXPECT_TRUE(freeForOtherThreads(koApiLock));
  KoCritSect::Leave(&koApiLock);  // nothing held: nothing changes
  EXPECT_EQ(koApiLock.NestingCount(), 0);
  {
    KoCritSectGuard guard(koApiLock);
    EXPECT_FALSE(freeForOtherThreads(koApiLock));
  }
  EXPECT_TRUE(freeForOtherThreads(koApiLock));
}

TEST(KoCritSect, TheTickThreadEntersTheRecordDirectlyWithoutCounting) {
  KoCritSect::Enter(&koApiLock);
  std::atomic<bool> entered{false};
  std::thread tick([&] {
    platformLockOf(koApiLock)->enter();  // what kocomm's tick thread does
    entered = true;
    platformLockOf(koApiLock)->leave();
  });
  kopf::sleepMillis(20);
  EXPECT_FALSE(entered.load());
  EXPECT_EQ(koApiLock.NestingCount(), 1);
  KoCritSect::Leave(&koApiLock);
  tick.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(koApiLock.NestingCount(), 0);
}

// Threads that enter the API lock nested through the record, and a tick-like thread that tries
// the platform lock directly, under contention. The nesting count is written by the holder
// alone, so whoever is inside reads exactly its own depth in it (the tick thread none), and a
// plain counter bumped inside loses nothing.
TEST(KoCritSect, TheNestingCountIsTheHoldersOwnUnderContention) {
  constexpr int kRecordThreads = 4;
  constexpr int kRounds = 5000;
  uint64_t counted = 0;
  std::atomic<int> wrongDepths{0};
  std::atomic<bool> recordsDone{false};
  std::vector<std::thread> threads;
  // Two threads nest the exported guard, the others kocore's inline scope at one level or both:
  // they must exclude each other as one lock.
  auto rounds = [&]<class Outer, class Inner>() {
    for (int i = 0; i < kRounds; ++i) {
      Outer outer;
      if (koApiLock.NestingCount() != 1) ++wrongDepths;
      {
        Inner inner;
        if (koApiLock.NestingCount() != 2 || !koApiLock.HeldByThisThread()) ++wrongDepths;
        ++counted;
      }
      if (koApiLock.NestingCount() != 1) ++wrongDepths;
    }
  };
  struct Guard : KoCritSectGuard {
    Guard() : KoCritSectGuard(koApiLock) {}
  };
  static_assert(kRecordThreads == 4);
  threads.emplace_back([&] { rounds.template operator()<Guard, Guard>(); });
  threads.emplace_back([&] { rounds.template operator()<Guard, Guard>(); });
  threads.emplace_back([&] { rounds.template operator()<KoApiLockScope, Guard>(); });
  threads.emplace_back([&] { rounds.template operator()<KoApiLockScope, KoApiLockScope>(); });
  uint64_t ticks = 0;
  std::thread tick([&] {
    while (!recordsDone.load()) {
      if (!platformLockOf(koApiLock)->tryEnter()) {
        std::this_thread::yield();
        continue;
      }
      if (koApiLock.NestingCount() != 0) ++wrongDepths;
      ++counted;
      ++ticks;
      platformLockOf(koApiLock)->leave();
    }
  });
  for (std::thread& thread : threads) thread.join();
  recordsDone = true;
  tick.join();
  EXPECT_EQ(wrongDepths.load(), 0);
  EXPECT_EQ(counted, uint64_t(kRecordThreads) * kRounds + ticks);
  EXPECT_EQ(koApiLock.NestingCount(), 0);
  EXPECT_TRUE(freeForOtherThreads(koApiLock));
}

TEST(KoCritSect, SendLockOnlyCountsAndNeverBlocks) {
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  auto sender = [&] {
    KoCritSect::Enter(&koSendLock);
    ++inside;
    while (!release.load()) kopf::sleepMillis(1);
    KoCritSect::Leave(&koSendLock);
  };
  std::thread first(sender), second(sender);
  const int64_t deadline = kopf::monotonicMillis() + 5000;
  while (inside.load() < 2 && kopf::monotonicMillis() < deadline) kopf::sleepMillis(1);
  EXPECT_EQ(inside.load(), 2);
  EXPECT_EQ(koSendLock.NestingCount(), 2);
  EXPECT_TRUE(freeForOtherThreads(koSendLock));
  release = true;
  first.join();
  second.join();
  EXPECT_EQ(koSendLock.NestingCount(), 0);
}

// Replaces kocore's callback (and, when asked, its allocator) for one test.
struct OutOfMemoryCapture {
  static inline std::vector<int> reported;
  static void record(int size) { reported.push_back(size); }
  static void* refuse(void*, size_t) { return nullptr; }

  explicit OutOfMemoryCapture(bool failAllocations) {
    reported.clear();
    previous = memSetPanicHandler(record);
    if (failAllocations) oldRealloc = kocore::setMemRealloc(refuse);
  }
  ~OutOfMemoryCapture() {
    memSetPanicHandler(previous);
    if (oldRealloc) kocore::setMemRealloc(oldRealloc);
  }
  KoMemPanicHandler previous = nullptr;
  kocore::ReallocFunction oldRealloc = nullptr;
};

TEST(MemRealloc, AllocatesResizesAndFrees) {
  char* block = nullptr;
  EXPECT_EQ(memRealloc(&block, 0), 0);  // nothing to free
  EXPECT_EQ(block, nullptr);
  ASSERT_EQ(memRealloc(&block, 4), 0);
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abcd", 4);
  ASSERT_EQ(memRealloc(&block, 100000), 0);
  EXPECT_EQ(std::memcmp(block, "abcd", 4), 0);
  ASSERT_EQ(memRealloc(&block, 2), 0);
  EXPECT_EQ(std::memcmp(block, "ab", 2), 0);
  EXPECT_EQ(memRealloc(&block, 0), 0);
  EXPECT_EQ(block, nullptr);
}

TEST(MemRealloc, FailureReportsTheSizeAndKeepsTheBlock) {
  char* block = nullptr;
  ASSERT_EQ(memRealloc(&block, 8), 0);
  std::memcpy(block, "12345678", 8);
  char* const before = block;
  {
    OutOfMemoryCapture capture(true);
    EXPECT_EQ(memRealloc(&block, 4096), -1);
    EXPECT_EQ(block, before);
    EXPECT_EQ(std::memcmp(block, "12345678", 8), 0);
    char* none = nullptr;
    EXPECT_EQ(memRealloc(&none, 77), -1);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(OutOfMemoryCapture::reported, (std::vector<int>{4096, 77}));
  }
  {
    OutOfMemoryCapture capture(false);
    EXPECT_EQ(memRealloc(&block, -5), -1);  // never handed to the heap as a huge size
    EXPECT_EQ(block, before);
    EXPECT_EQ(OutOfMemoryCapture::reported, (std::vector<int>{-5}));
  }
  memRealloc(&block, 0);
}

TEST(MemSetPanicHandler, AnswersThePreviousHandlerAndNullRestoresThePanic) {
  KoMemPanicHandler atStartUp = memSetPanicHandler(memPanicMessage);
  EXPECT_EQ(atStartUp, &memPanic);
  EXPECT_EQ(memSetPanicHandler(nullptr), &memPanicMessage);
  EXPECT_EQ(memSetPanicHandler(atStartUp), &memPanic);
}

TEST(KoStartUpDeathTest, OutOfMemoryEndsTheProcessAfterTheMessage) {
  char* block = nullptr;
  EXPECT_DEATH(
      {
        kocore::setMemRealloc(OutOfMemoryCapture::refuse);
        memRealloc(&block, 64);
      },
      "KOLU: PANIC:out of memory");
  EXPECT_DEATH(std::get_new_handler()(), "KOLU: PANIC:out of memory");
}

TEST(GetKoVersionInfo, FillsOnlyTheArgumentsGiven) {
  GetKoVersionInfo(nullptr, nullptr, nullptr, nullptr);
  char* date = nullptr;
  int32_t number = -1;
  GetKoVersionInfo(nullptr, nullptr, nullptr, &date);
  EXPECT_STREQ(date, "Jun  4 1996");
  EXPECT_EQ(number, -1);

  char* compiler = nullptr;
  char* product = nullptr;
  GetKoVersionInfo(&compiler, &number, &product, nullptr);
  EXPECT_EQ(number, 1000);
  EXPECT_STREQ(product, "KOLU 3.0.0.38");
  ASSERT_NE(compiler, nullptr);
  EXPECT_GT(std::strlen(compiler), 0u);

  product[0] = 'x';  // a caller that wrote into the text
  char* again = nullptr;
  GetKoVersionInfo(nullptr, nullptr, &again, nullptr);
  EXPECT_EQ(again, product);
  EXPECT_STREQ(again, "KOLU 3.0.0.38");
}

}  // namespace
