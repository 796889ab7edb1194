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
// Saves the folder db of dir and its progress file, then runs childMain(arg) ending at write 1, 2,
// ..., each run from the saved files (at the same path, which a database's header names for its
// dictionary), until a run gets through (status 0), check(status, n) answers false, or n reaches
// limit. check is called after every run. Answers the last n.
int64_t endAtEveryWrite(const TempDir& dir, const std::string& db, int (*childMain)(void*), void* arg,
                        const std::function<bool(int status, int64_t n)>& check, int64_t limit);

}  // namespace kolutest
