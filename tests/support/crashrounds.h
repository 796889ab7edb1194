#pragma once
// How many times a crash test kills its child, and when. CI runs the test's own short count; a long local
// run raises it with the environment variable KOLU_CRASH_ROUNDS (a count below the test's own
// is ignored).
#include <cstdint>
#include <random>

namespace kolutest {

inline constexpr const char* kCrashRoundsVariable = "KOLU_CRASH_ROUNDS";

int crashRounds(int defaultRounds);

// How long a child runs before it is killed: a random time up to `scale` ms times the window. A
// loaded machine may need longer before a child commits anything, so the window doubles (up to
// 64) whenever fewer than four of the last ten kills found a new commit: a test that asks for
// progress in a quarter of its kills then gets it however slowly the child starts.
class KillWindow {
 public:
  explicit KillWindow(uint32_t scale) : scale_(scale) {}
  uint32_t millis(std::mt19937& random) const { return uint32_t(1 + random() % (scale_ * window_)); }
  void after(bool committedMore) {
    ++kills_;
    if (committedMore) ++progressed_;
    if (kills_ < kBlock) return;
    if (progressed_ < kWantedInBlock && window_ < kWidestWindow) window_ *= 2;
    kills_ = progressed_ = 0;
  }

 private:
  static constexpr int kBlock = 10;
  static constexpr int kWantedInBlock = 4;
  static constexpr uint32_t kWidestWindow = 64;
  uint32_t scale_;
  uint32_t window_ = 1;
  int kills_ = 0;
  int progressed_ = 0;
};

}  // namespace kolutest
