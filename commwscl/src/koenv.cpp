/*
 * Keeps the trace mode, the time-out and the tick settings in atomics, and writes trace lines to
 * the debug output. The environment is consulted at the first query that needs it; after that the
 * stored value answers. A setter or an override takes precedence over the environment.
 */
#include "koenv.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kopf/diag.h"
#include "kopf/env.h"

namespace kocomm {
namespace {

// This value in verboseMode means unread, so passing -2 to setTraceMode makes the next traceMode
// call consult the environment again.
constexpr int kNotRead = -2;
// Negative overrides are allowed, so the marker for none lies at the far end of the int range.
constexpr int kNoOverride = INT_MIN;
constexpr int kTraceLineBytes = 500;
constexpr char kTracePrefix[] = "kopipe: ";

std::atomic<int> verboseMode{kNotRead};
std::atomic<int> timeoutSeconds{kDefaultTimeoutSeconds};
std::atomic<bool> timeoutRead{false};
std::atomic<int> timeoutOverride{kNoOverride};
std::atomic<int> useTimer{1};
std::atomic<bool> threadAllowed{true};

// A decimal integer filling the whole text, or fallback.
int envInteger(const char* name, int fallback) {
  const char* text = kopf::envValue(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // Text such as "12x" is refused as a whole. The bound of a million also keeps the later
  // multiplication by 1000 within an int.
  if (*end != '\0' || value < -1000000 || value > 1000000) return fallback;
  return static_cast<int>(value);
}

}  // namespace

int traceMode() {
  int mode = verboseMode.load(std::memory_order_relaxed);
  if (mode == kNotRead) {
    int fromEnv = envInteger("KOVERBOSEMODE", 0);
    // Stores only while the mode is still unread. If another thread has set one meanwhile, that
    // one stays and the load below returns it.
    verboseMode.compare_exchange_strong(mode, fromEnv);
    mode = verboseMode.load(std::memory_order_relaxed);
  }
  return mode;
}

int setTraceMode(int mode) {
  int previous = traceMode();
  verboseMode.store(mode);
  return previous;
}

int timeoutMillis() {
  int override = timeoutOverride.load(std::memory_order_relaxed);
  if (override != kNoOverride) return override;
  if (!timeoutRead.load(std::memory_order_acquire)) {
    // The value is stored before the flag is released, so a thread that sees the flag also sees
    // the value.
    timeoutSeconds.store(envInteger("KOTIMEOUT", kDefaultTimeoutSeconds));
    timeoutRead.store(true, std::memory_order_release);
  }
  return timeoutSeconds.load(std::memory_order_relaxed) * 1000;
}

int transferTimeoutMillis() {
  const int configured = timeoutMillis();
  return configured > 0 ? configured : kZeroTimeoutMillis;
}

void overrideTimeoutMillis(int millis) { timeoutOverride.store(millis); }
void clearTimeoutOverride() { timeoutOverride.store(kNoOverride); }

bool tickSwitch() { return useTimer.load(std::memory_order_relaxed) != 0; }
int setTickSwitch(int on) { return useTimer.exchange(on); }
bool tickThreadAllowed() { return threadAllowed.load(); }
void allowTickThread(bool allowed) { threadAllowed.store(allowed); }

void traceV(const char* format, va_list args) {
  if (traceMode() != kTraceMode) return;
  char line[kTraceLineBytes];
  const int prefix = static_cast<int>(sizeof kTracePrefix) - 1;
  std::memcpy(line, kTracePrefix, prefix);
  // Leave room for the line end; formatText truncates and always terminates.
  int room = kTraceLineBytes - prefix - 1;
  int n = kopf::formatTextV(line + prefix, room, format, args);
  // The prefix takes 8 bytes, which leaves a room of 491. A longer text ends at index 498, where
  // the line end goes, and the terminator fills the last byte, 499.
  int end = prefix + (n < 0 ? 0 : (n >= room ? room - 1 : n));
  line[end] = '\n';
  line[end + 1] = '\0';
  kopf::debugOutput(line);
}

}  // namespace kocomm
