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

  // Power-cut mode: with powerCut set, every change that has not reached the disk is kept in an
  // undo journal (the bytes a write replaces, a size change, a file created or removed) until
  // the file is flushed or, for names, its folder is. At the cut, right after write number
  // powerCutAtWrite (0: only at powerCutNow), a random choice of the unflushed changes drawn from
  // powerCutSeed is undone, as a power failure would lose them: whole writes and single 512-byte
  // sectors of a write, size changes, new and removed names. Then the process ends with
  // _exit(exitStatus). While the mode is on, flushes only tell the journal (the page cache
  // outlives the cut, so the system's flush would add nothing). Renaming is not journaled.
  bool powerCut = false;
  int64_t powerCutAtWrite = 0;
  uint32_t powerCutSeed = 0;

  // Installs a plan (replacing any earlier one) and restarts the counts.
  static void arm(const FaultPlan& plan);
  // Removes the plan; the file layer works normally again.
  static void disarm();
  // Operations of each kind seen since the last arm (also while a plan has run out).
  static int64_t writesSeen();
  static int64_t flushesSeen();
  static int64_t growsSeen();
  // Cuts the power now under an armed power-cut plan (else just ends the process).
  [[noreturn]] static void powerCutNow();
};

}  // namespace kopf
