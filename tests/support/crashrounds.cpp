/*
 * Lets the environment raise a crash test's round count, but not lower it.
 */
#include "support/crashrounds.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kopf/env.h"

namespace kolutest {

int crashRounds(int defaultRounds) {
  const char* text = kopf::envValue(kCrashRoundsVariable);
  if (!text || !*text) return defaultRounds;
  char* end = nullptr;
  errno = 0;
  long asked = std::strtol(text, &end, 10);
  // With a default of 20, "500" gives 500, while "10", "500x" and a number too large for int give
  // 20.
  if (errno != 0 || *end != '\0' || asked <= defaultRounds || asked > INT_MAX) return defaultRounds;
  return static_cast<int>(asked);
}

}  // namespace kolutest
