/*
 * Answers questions about a fixed set of environment variables from one process-wide cache. The
 * start-up call must come first; after it, lookup reads a variable at the first question about it
 * and publishes the answer through the entry's ready flag. Presence is kept apart from the text,
 * so a variable set to an empty text still counts as set.
 */
#include "base/envswitch.h"

#include <atomic>
#include <cassert>
#include <cctype>
#include <mutex>
#include <string>

#include "kopf/env.h"

namespace kocore {
namespace {

// Indexed by the value of EnvSwitch, so the order must match that enum.
constexpr const char* kSwitchNames[] = {
    "KODEBUG",   "KOFILEFLAGS", "KoFLUSH_BUFFER",   "NWCLIENTBUG",
    "KONOFLUSH", "KOREADONLY",  "KONOTRANSACTIONS", "KONODIRTYFLAG",
    "KOONDEMANDMODE",
};
constexpr int kSwitchCount = sizeof kSwitchNames / sizeof kSwitchNames[0];

struct CachedSwitch {
  std::atomic<bool> ready{false};  // set once present and text hold the environment's answer
  bool present = false;
  std::string text;
};

struct SwitchCache {
  std::mutex lock;
  CachedSwitch switches[kSwitchCount];
};

SwitchCache* gSwitches = nullptr;  // made by the start-up; each value is read at its first use

SwitchCache& cache() {
  assert(gSwitches && "the environment switches are used before kocore's start-up");
  return *gSwitches;
}

// Every read and write of the file layer asks a switch, so an answer once read is taken without
// the lock.
const CachedSwitch& lookup(EnvSwitch which) {
  SwitchCache& c = cache();
  CachedSwitch& entry = c.switches[static_cast<int>(which)];
  if (entry.ready.load(std::memory_order_acquire)) return entry;
  std::lock_guard<std::mutex> guard(c.lock);
  // Another thread may have filled the entry while this one waited for the lock.
  if (!entry.ready.load(std::memory_order_relaxed)) {
    std::string name = kSwitchNames[static_cast<int>(which)];
    const char* value = kopf::envValue(name.c_str());
    if (!value) {
      for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      value = kopf::envValue(name.c_str());
    }
    entry.present = value != nullptr;
    entry.text = value ? value : "";
    // Stored last: the release pairs with the acquire above, so a reader that sees true also sees
    // the finished present and text.
    entry.ready.store(true, std::memory_order_release);
  }
  return entry;
}

}  // namespace

void envSwitchesStartUp() {
  if (!gSwitches) gSwitches = new SwitchCache;
}

bool envSwitchSet(EnvSwitch which) { return lookup(which).present; }

const char* envSwitchText(EnvSwitch which) {
  const CachedSwitch& entry = lookup(which);
  return entry.present ? entry.text.c_str() : nullptr;
}

bool flushesEnabled() {
  const char* text = envSwitchText(EnvSwitch::flushBuffer);
  if (!text || !*text) return true;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  while (*end == ' ' || *end == '\t') ++end;
  // Characters left after the number keep flushes on: "0 " reaches the terminator with value 0 and
  // gives false, while "0k" stops at the k and gives true.
  return *end != '\0' || value != 0;
}

void envSwitchesReload() {
  SwitchCache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  for (CachedSwitch& entry : c.switches) {
    entry.ready.store(false, std::memory_order_relaxed);
    entry.present = false;
    entry.text.clear();
  }
}

}  // namespace kocore
