#pragma once
// Fault injection for crash and error tests. The file layer consults the plan before each write
// (writeAt, writeHere), flush (flushFile) and grow (growFile, truncateFile); while no plan is
// armed that costs one predictable branch. Counting starts when a plan is armed and covers every
// file of the process.
#include <cstdint>

namespace kopf {

struct FaultPlan {
  // The 1-based number of the operation that fails, counted per kind; 0 never fails.
  int64_t failWriteAt = 0;
  int64_t failFlushAt = 0;
  int64_t failGrowAt = 0;
  // The system error number the failing operation reports (e.g. EIO, ENOSPC).
  int writeError = 0;
  int flushError = 0;
  int growError = 0;
  // With sticky set, every operation of a kind from its failing one on fails too (a full disk
  // stays full); without it only that one fails.
  bool sticky = false;
  // The 1-based number of the write at which the process ends with _exit(exitStatus), before
  // the write reaches the file: nothing is flushed, no destructor or handler runs. 0 never.
  int64_t exitAtWrite = 0;
  int exitStatus = 86;
  // With tornBytes > 0 the write at exitAtWrite is torn instead: that many of its leading bytes
  // (at most all of them) reach the file, then the process ends.
  int64_t tornBytes = 0;

  // Installs a plan (replacing any earlier one) and restarts the counts.
  static void arm(const FaultPlan& plan);
  // Removes the plan; the file layer works normally again.
  static void disarm();
  // Operations of each kind seen since the last arm (also while a plan has run out).
  static int64_t writesSeen();
  static int64_t flushesSeen();
  static int64_t growsSeen();
};

}  // namespace kopf
