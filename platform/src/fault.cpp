/*
 * Decides, for the file layer, which write, flush or grow fails or ends the process under an armed
 * plan. The inline checks in faultpoint.h read the armed flag first and come here only when it is
 * set; planLock then guards the plan and its three counters. The flush totals are separate
 * atomics, which arming does not reset.
 */
#include "kopf/fault.h"

#include <unistd.h>

#include <mutex>

#include "faultpoint.h"
#include "kopf/file.h"
#include "powercut.h"

namespace kopf {
namespace fault {

std::atomic<bool> armed{false};

namespace {

std::mutex planLock;
FaultPlan plan;
int64_t writes = 0;
int64_t flushes = 0;
int64_t grows = 0;
std::atomic<int64_t> fileFlushes{0};
std::atomic<int64_t> folderFlushes{0};

// Counts one operation of a kind and decides whether it fails.
int decide(int64_t& seen, int64_t failAt, int error) {
  // Counted even when no failure is planned, and from 1: failAt 3 fails the third call, and with
  // sticky every later one too. The caller must hold planLock.
  ++seen;
  if (failAt <= 0) return 0;
  if (seen == failAt || (plan.sticky && seen > failAt)) return error;
  return 0;
}

}  // namespace

WriteVerdict onWriteSlow() {
  std::lock_guard<std::mutex> guard(planLock);
  WriteVerdict verdict;
  // The plan may have been disarmed between the inline check and taking the lock.
  if (!armed.load(std::memory_order_relaxed)) return verdict;
  verdict.error = decide(writes, plan.failWriteAt, plan.writeError);
  if (plan.exitAtWrite > 0 && writes == plan.exitAtWrite) {
    // With no torn bytes the process ends here, before the write starts; otherwise the writer
    // stores the leading bytes and then calls endProcess.
    if (plan.tornBytes <= 0) _exit(plan.exitStatus);
    verdict.tornBytes = plan.tornBytes;
  }
  verdict.cutAfter = plan.powerCut && writes == plan.powerCutAtWrite;
  return verdict;
}

void endProcess() { _exit(plan.exitStatus); }

void countFileFlush() { fileFlushes.fetch_add(1, std::memory_order_relaxed); }
void countFolderFlush() { folderFlushes.fetch_add(1, std::memory_order_relaxed); }

int onFlushSlow() {
  std::lock_guard<std::mutex> guard(planLock);
  if (!armed.load(std::memory_order_relaxed)) return 0;
  return decide(flushes, plan.failFlushAt, plan.flushError);
}

int onGrowSlow() {
  std::lock_guard<std::mutex> guard(planLock);
  if (!armed.load(std::memory_order_relaxed)) return 0;
  return decide(grows, plan.failGrowAt, plan.growError);
}

}  // namespace fault

FlushCounts flushCounts() {
  return {fault::fileFlushes.load(std::memory_order_relaxed), fault::folderFlushes.load(std::memory_order_relaxed)};
}

void FaultPlan::arm(const FaultPlan& newPlan) {
  std::lock_guard<std::mutex> guard(fault::planLock);
  fault::plan = newPlan;
  fault::writes = fault::flushes = fault::grows = 0;
  if (newPlan.powerCut) powercut::start(newPlan.powerCutSeed, newPlan.exitStatus);
  else powercut::stop();
  // Set last, still under the lock, so a thread that sees the flag waits in the slow path until
  // plan, counters and power-cut mode are all in place.
  fault::armed.store(true, std::memory_order_relaxed);
}

void FaultPlan::disarm() {
  // The counters stay as they are, so a test can read them after disarming; the next arm clears
  // them.
  std::lock_guard<std::mutex> guard(fault::planLock);
  fault::armed.store(false, std::memory_order_relaxed);
  fault::plan = FaultPlan{};
  powercut::stop();
}

void FaultPlan::powerCutNow() {
  if (powercut::on()) powercut::cut();
  fault::endProcess();
}

int64_t FaultPlan::writesSeen() {
  std::lock_guard<std::mutex> guard(fault::planLock);
  return fault::writes;
}

int64_t FaultPlan::flushesSeen() {
  std::lock_guard<std::mutex> guard(fault::planLock);
  return fault::flushes;
}

int64_t FaultPlan::growsSeen() {
  std::lock_guard<std::mutex> guard(fault::planLock);
  return fault::grows;
}

}  // namespace kopf
