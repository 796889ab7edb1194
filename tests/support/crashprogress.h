#pragma once
// What a crash test's child tells its parent: each transaction it saw committed, one number a line
// in a progress file beside the data; and a child run that ends the child at a chosen write.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "support/tmpdir.h"

namespace kolutest {

inline constexpr const char* kProgressName = "progress";

// Appends txn to the folder's progress file (nothing when the file cannot be opened).
void appendProgress(const std::string& folder, uint32_t txn);
// The last number in the folder's progress file; 0 when there is none.
uint32_t lastProgress(const std::string& folder);
// Copies the named files of one folder into another.
void copyFiles(const TempDir& from, const TempDir& to, std::initializer_list<const char*> names);
// Runs childMain(arg) in a child process that ends at its n-th write; answers the child's status
// (0 when it got through, the fault's exit status when the write was reached), -1 when no child
// could be started.
int runEndingAtWrite(int (*childMain)(void*), void* arg, int64_t n);
// What killAtRandomMoments saw: the rounds run, those whose kill found more committed than the
// round before, and the count the folder held at the end.
struct KillReport {
  int rounds = 0;
  int withProgress = 0;
  uint32_t held = 0;
};
// Rounds of: start childMain(arg); wait until ready() answers true (when given; at most 20 s);
// sleep a random moment of the kill window; kill the child; then verify(status, reported) with
// the folder's last reported progress, which answers the count the folder holds, or a negative
// value to stop. A count above the reported one is appended to the progress file. Stops after
// rounds, or once the folder holds stopAt (0: never).
KillReport killAtRandomMoments(const std::string& folder, int rounds, uint32_t windowScale, uint32_t seed,
                               int (*childMain)(void*), void* arg, const std::function<bool()>& ready,
                               const std::function<int64_t(int status, uint32_t reported)>& verify,
                               uint32_t stopAt = 0);
// Saves the folder db of dir and its progress file, then runs childMain(arg) ending at write 1, 2,
// ..., each run from the saved files (at the same path, which a database's header names for its
// dictionary), until a run gets through (status 0), check(status, n) answers false, or n reaches
// limit. check is called after every run. Answers the last n.
int64_t endAtEveryWrite(const TempDir& dir, const std::string& db, int (*childMain)(void*), void* arg,
                        const std::function<bool(int status, int64_t n)>& check, int64_t limit);
// The usual check for endAtEveryWrite: the child got through or ended at the write (any other
// status fails the test), then verify() runs; any failure so far names the write and stops the runs.
std::function<bool(int status, int64_t n)> checkEachEndedWrite(std::function<void()> verify);

}  // namespace kolutest
