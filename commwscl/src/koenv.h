#pragma once
// The library's settings from the environment, each read once: the trace mode
// (KOVERBOSEMODE), the time-out of waits and transfers (KOTIMEOUT), the tick switch and the
// permission to start the tick thread.
#include <cstdarg>

namespace kocomm {

constexpr int kTraceMode = 42;  // the only mode that traces
constexpr int kDefaultTimeoutSeconds = 30;
// A wait with time-out 0 (KOTIMEOUT=0, or the first wait after a timed-out transfer) lasts
// about a second.
constexpr int kZeroTimeoutMillis = 1000;

int traceMode();
int setTraceMode(int mode);
// The time-out in milliseconds; negative when KOTIMEOUT is negative.
int timeoutMillis();
// The time one transfer (or one owner's turn of transfers) may take in all: the time-out, or
// about a second when it is 0 or negative.
int transferTimeoutMillis();
// Tests use time-outs shorter than a second (any value, negative included) ...
void overrideTimeoutMillis(int millis);
// ... and then return to KOTIMEOUT.
void clearTimeoutOverride();

bool tickSwitch();
int setTickSwitch(int on);
bool tickThreadAllowed();
void allowTickThread(bool allowed);

void traceV(const char* format, va_list args);

}  // namespace kocomm
