#include "kopf/clock.h"
#include "kopf/diag.h"
#include "kopf/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string lastMessage;
void captureMessage(const char* caption, const char* text) { lastMessage = std::string(caption) + ": " + text; }

TEST(Diag, MessageHookReceivesCaptionAndTextAndCanBeRestored) {
  kopf::MessageHook old = kopf::setMessageHook(captureMessage);
  kopf::showMessage("KOLU RunTime Debugging", "disk full");
  EXPECT_EQ(lastMessage, "KOLU RunTime Debugging: disk full");
  EXPECT_EQ(kopf::setMessageHook(old), &captureMessage);
}

TEST(Diag, FormatTextNeverOverrunsAndReportsFullLength) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  int n = kopf::formatText(buffer, 5, "%s-%d", "abcdef", 42);
  EXPECT_EQ(n, 9);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(buffer[5], 'x');
  EXPECT_EQ(kopf::formatText(nullptr, 0, "%d", 12345), 5);
}

void noisyFatal(const char*, const char* text) { fprintf(stderr, "fatal hook: %s\n", text); }

TEST(DiagDeathTest, FatalCallsTheHookThenAborts) {
  EXPECT_DEATH(
      {
        kopf::setFatalHook(noisyFatal);
        kopf::fatal("KOLU Server", "inconsistent table");
      },
      "fatal hook: inconsistent table");
}

TEST(Clock, MonotonicClockAdvancesAcrossSleep) {
  int64_t start = kopf::monotonicMillis();
  kopf::sleepMillis(20);
  EXPECT_GE(kopf::monotonicMillis() - start, 20);
}

TEST(Clock, LocalTimeOfANoonUtcInstant) {
  // 2026-12-27 12:00:00 UTC, a Sunday; every zone within twelve hours keeps the date.
  const int64_t noon = 1798372800;
  kopf::LocalTime t = kopf::localTimeOf(noon);
  int32_t offset = kopf::utcOffsetSeconds(noon);
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.weekday, 0);
  EXPECT_EQ((t.hour * 3600 + t.minute * 60) - 12 * 3600, offset);
}

TEST(Sync, RecursiveLockReentersAndExcludesOtherThreads) {
  kopf::RecursiveLock lock;
  lock.enter();
  lock.enter();
  struct Probe {
    kopf::RecursiveLock* lock;
    std::atomic<int> got{-1};
  } probe{&lock};
  uint64_t t = kopf::startThread(
      [](void* p) {
        auto* probe = static_cast<Probe*>(p);
        probe->got = probe->lock->tryEnter() ? 1 : 0;
        if (probe->got == 1) probe->lock->leave();
      },
      &probe);
  ASSERT_NE(t, 0u);
  kopf::joinThread(t);
  EXPECT_EQ(probe.got, 0);
  lock.leave();
  lock.leave();
  EXPECT_TRUE(lock.tryEnter());
  lock.leave();
}

// A leave from a thread that does not hold the lock (an unbalanced call) neither frees nor
// unnests the holder's lock: another thread still cannot enter until the holder leaves twice.
TEST(Sync, RecursiveLockIgnoresALeaveByAThreadThatDoesNotHoldIt) {
  kopf::RecursiveLock lock;
  lock.enter();
  lock.enter();
  auto run = [](kopf::ThreadFunction fn, void* arg) {
    uint64_t t = kopf::startThread(fn, arg);
    ASSERT_NE(t, 0u);
    kopf::joinThread(t);
  };
  struct Probe {
    kopf::RecursiveLock* lock;
    std::atomic<int> got{-1};
  } probe{&lock};
  auto stray = [](void* p) { static_cast<Probe*>(p)->lock->leave(); };
  auto tryIt = [](void* p) {
    auto* probe = static_cast<Probe*>(p);
    probe->got = probe->lock->tryEnter() ? 1 : 0;
    if (probe->got == 1) probe->lock->leave();
  };
  run(stray, &probe);
  run(stray, &probe);
  run(tryIt, &probe);
  EXPECT_EQ(probe.got, 0);
  EXPECT_TRUE(lock.heldByThisThread());
  lock.leave();
  EXPECT_TRUE(lock.heldByThisThread());  // still nested once
  lock.leave();
  EXPECT_FALSE(lock.heldByThisThread());
  run(tryIt, &probe);
  EXPECT_EQ(probe.got, 1);
}

// Threads that enter the lock (nested, or by a try) and bump plain counters inside: any two
// inside at once lose updates, and a leave that frees the lock too early or wakes no sleeper
// shows as a wrong count or a hang.
TEST(Sync, RecursiveLockExcludesUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  struct Shared {
    kopf::RecursiveLock lock;
    uint64_t counted = 0;
    int inside = 0;
    std::atomic<int> overlaps{0};
  } shared;
  auto work = [](void* p) {
    auto* s = static_cast<Shared*>(p);
    for (int i = 0; i < kRounds; ++i) {
      const bool tried = i % 3 == 0 && s->lock.tryEnter();
      if (!tried) s->lock.enter();
      if (++s->inside != 1) ++s->overlaps;
      s->lock.enter();  // nested
      ++s->counted;
      s->lock.leave();
      --s->inside;
      s->lock.leave();
    }
  };
  std::vector<uint64_t> threads;
  for (int t = 0; t < kThreads; ++t) threads.push_back(kopf::startThread(work, &shared));
  for (uint64_t t : threads) {
    ASSERT_NE(t, 0u);
    kopf::joinThread(t);
  }
  EXPECT_EQ(shared.counted, uint64_t(kThreads) * kRounds);
  EXPECT_EQ(shared.overlaps.load(), 0);
  EXPECT_TRUE(shared.lock.tryEnter());
  shared.lock.leave();
}

}  // namespace
