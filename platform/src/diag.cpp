/*
 * Routes messages, debug text and fatal errors through three replaceable hooks, and formats text
 * into caller buffers. Each hook is an atomic pointer that starts at a default writing to stderr,
 * directly or through another hook, so it can be swapped while other threads report.
 */
#include "kopf/diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kopf {
namespace {

void defaultMessage(const char* caption, const char* text) {
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
  std::fflush(stderr);
}

std::atomic<bool> debugEnabled{false};

void defaultDebug(const char* text) {
  if (debugEnabled.load(std::memory_order_relaxed)) {
    std::fputs(text ? text : "", stderr);
    std::fflush(stderr);
  }
}

// Goes through showMessage, so an installed message hook receives fatal texts too.
void defaultFatal(const char* caption, const char* text) { showMessage(caption, text); }

std::atomic<MessageHook> messageHook{defaultMessage};
std::atomic<DebugHook> debugHook{defaultDebug};
std::atomic<FatalHook> fatalHook{defaultFatal};

}  // namespace

// Null restores the default, so the stored pointer is never null and callers need no check.
MessageHook setMessageHook(MessageHook hook) { return messageHook.exchange(hook ? hook : defaultMessage); }
DebugHook setDebugHook(DebugHook hook) { return debugHook.exchange(hook ? hook : defaultDebug); }
FatalHook setFatalHook(FatalHook hook) { return fatalHook.exchange(hook ? hook : defaultFatal); }
void setDebugOutputEnabled(bool enabled) { debugEnabled.store(enabled); }

void showMessage(const char* caption, const char* text) { messageHook.load()(caption, text); }
void debugOutput(const char* text) { debugHook.load()(text); }

void fatal(const char* caption, const char* text) {
  fatalHook.load()(caption, text);
  // Reached when the hook returns, so fatal never comes back to its caller.
  std::abort();
}

int formatTextV(char* buffer, int size, const char* format, va_list args) {
  // With no room, vsnprintf only measures: it still answers the full length, without the
  // terminator.
  if (size <= 0) buffer = nullptr, size = 0;
  return std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
}

int formatText(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = formatTextV(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace kopf
