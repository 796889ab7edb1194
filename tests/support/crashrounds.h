#pragma once
// How many times a crash test kills its child. CI runs the test's own short count; a long local
// run raises it with the environment variable KOLU_CRASH_ROUNDS (a count below the test's own
// is ignored).
namespace kolutest {

inline constexpr const char* kCrashRoundsVariable = "KOLU_CRASH_ROUNDS";

int crashRounds(int defaultRounds);

}  // namespace kolutest
