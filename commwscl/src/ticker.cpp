#include "ticker.h"

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kocomm/kopipe.h"
#include "koenv.h"
#include "kohostlock.h"
#include "kopf/sync.h"
#include "pipering.h"

namespace kocomm {
namespace {

// Made by the start-up routine and kept for the rest of the process: a thread that stops
// itself from inside a tick still reads it after its last tick.
struct TickControl {
  std::mutex mutex;
  std::condition_variable wake;
  uint64_t generation = 0;  // a thread runs while its generation is the current one
  uint64_t thread = 0;
  std::vector<uint64_t> retired;  // stopped from inside their own tick; joined later
};

TickControl* control = nullptr;

bool isCurrent(uint64_t generation) {
  std::lock_guard<std::mutex> guard(control->mutex);
  return control->generation == generation;
}

void tickThread(void* arg) {
  const uint64_t generation = reinterpret_cast<uintptr_t>(arg);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(control->mutex);
      control->wake.wait_for(lock, std::chrono::milliseconds(kTickMillis),
                             [&] { return control->generation != generation; });
      if (control->generation != generation) return;
    }
    kopf::RecursiveLock* host = hostLock();
    if (!tickSwitch() || !host) continue;
    // Never block on the host lock: whoever holds it may be stopping this thread. A busy host
    // polls by itself while it waits, so a skipped tick loses nothing.
    if (!host->tryEnter()) continue;
    if (isCurrent(generation)) tick();
    host->leave();
  }
}

void joinRetired() {
  const uint64_t self = kopf::currentThreadId();
  std::vector<uint64_t> joinable;
  {
    std::lock_guard<std::mutex> guard(control->mutex);
    for (auto it = control->retired.begin(); it != control->retired.end();) {
      if (*it != self) {
        joinable.push_back(*it);
        it = control->retired.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (uint64_t id : joinable) kopf::joinThread(id);
}

}  // namespace

void createTickControl() {
  assert(!control);
  control = new TickControl;
}

void startTick() {
  assert(control);
  if (!tickThreadAllowed()) return;
  joinRetired();
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(control->mutex);
    if (control->thread != 0) return;
    generation = ++control->generation;
  }
  uint64_t id = kopf::startThread(tickThread, reinterpret_cast<void*>(static_cast<uintptr_t>(generation)));
  if (id == 0) {
    ring().pipeCount = 0;
    KoPipe::message("Can't create thread for async communication\n");
    KoPipe::fatal("Can't create thread for async communication");
  }
  std::lock_guard<std::mutex> guard(control->mutex);
  control->thread = id;
}

void stopTick() {
  assert(control);
  uint64_t id;
  {
    std::lock_guard<std::mutex> guard(control->mutex);
    id = control->thread;
    if (id == 0) return;
    control->thread = 0;
    ++control->generation;
    if (id == kopf::currentThreadId()) control->retired.push_back(id);
  }
  control->wake.notify_all();
  if (id != kopf::currentThreadId()) kopf::joinThread(id);
  joinRetired();
}

void tick() {
  KoPipe::message("Time Called ");
  if (ring().inWait > 0) return;
  pollPipes(0);
}

}  // namespace kocomm
