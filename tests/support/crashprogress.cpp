/*
 * Runs test children that are cut short, at a random moment or at a chosen write, and lets the
 * caller's callback judge what is left on disk. Child and parent share only files: the progress
 * file holds the numbers reported as committed, and its last number is what the parent compares
 * with the count found in the folder. The write-by-write run restores database and progress file
 * before each child, whereas the random kills go on from whatever the previous round left.
 */
#include "support/crashprogress.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "kopf/clock.h"
#include "kopf/fault.h"
#include "kopf/process.h"
#include "support/crashrounds.h"

namespace kolutest {

// The file is opened and closed for each number, so a line has left the process's buffers before
// the call returns and outlives a kill that follows.
void appendProgress(const std::string& folder, uint32_t txn) {
  FILE* out = std::fopen((folder + "/" + kProgressName).c_str(), "a");
  if (!out) return;
  std::fprintf(out, "%u\n", txn);
  std::fclose(out);
}

uint32_t lastProgress(const std::string& folder) {
  std::ifstream in(folder + "/" + kProgressName);
  uint32_t last = 0, value;
  while (in >> value) last = value;
  return last;
}

void copyFiles(const TempDir& from, const TempDir& to, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::ifstream in(from.file(name), std::ios::binary);
    std::ofstream out(to.file(name), std::ios::binary);
    out << in.rdbuf();
  }
}

int runEndingAtWrite(int (*childMain)(void*), void* arg, int64_t n) {
  // The child's entry takes a single pointer, so the function, its argument and the write number
  // travel together.
  struct Run {
    int (*childMain)(void*);
    void* arg;
    int64_t n;
  } run{childMain, arg, n};
  kopf::ChildProcess child;
  if (!child.start(
          [](void* p) {
            auto* r = static_cast<Run*>(p);
            kopf::FaultPlan plan;
            plan.exitAtWrite = r->n;
            // Armed inside the child, before childMain starts, so that the fault strikes there and
            // not in the parent.
            kopf::FaultPlan::arm(plan);
            return r->childMain(r->arg);
          },
          &run))
    return -1;
  return child.wait();
}

KillReport killAtRandomMoments(const std::string& folder, int rounds, uint32_t windowScale, uint32_t seed,
                               int (*childMain)(void*), void* arg, const std::function<bool()>& ready,
                               const std::function<int64_t(int status, uint32_t reported)>& verify,
                               uint32_t stopAt) {
  constexpr int kReadyWaitMillis = 20000;
  std::mt19937 random(seed);
  KillWindow window(windowScale);
  KillReport report;
  // A break skips the increment, so a round whose child did not start or whose verify answered a
  // negative value is not counted.
  for (; report.rounds < rounds && (stopAt == 0 || report.held < stopAt); ++report.rounds) {
    kopf::ChildProcess child;
    if (!child.start(childMain, arg)) break;
    // Without a ready function this loop ends at once; with one, the kill still goes ahead when
    // the wait runs out.
    for (int waited = 0; ready && !ready() && waited < kReadyWaitMillis; ++waited) kopf::sleepMillis(1);
    kopf::sleepMillis(int32_t(window.millis(random)));
    const int status = child.kill();
    const uint32_t reported = lastProgress(folder);
    const int64_t held = verify(status, reported);
    if (held < 0) break;
    // A kill can fall between a commit and its report: with 7 reported and 8 held, 8 is appended
    // so that later rounds count from it.
    if (uint32_t(held) > reported) appendProgress(folder, uint32_t(held));
    // Both comparisons need the previous round's count, so report.held is replaced last.
    window.after(uint32_t(held) > report.held);
    if (uint32_t(held) > report.held) ++report.withProgress;
    report.held = uint32_t(held);
  }
  return report;
}

int64_t endAtEveryWrite(const TempDir& dir, const std::string& db, int (*childMain)(void*), void* arg,
                        const std::function<bool(int status, int64_t n)>& check, int64_t limit) {
  namespace fs = std::filesystem;
  const fs::path folder = dir.file(db), saved = dir.file("saved"), progress = dir.file(kProgressName),
                 savedProgress = dir.file("saved.progress");
  // These copies throw when the source is missing: the database and its progress file must exist
  // before the call.
  fs::copy(folder, saved, fs::copy_options::recursive);
  fs::copy_file(progress, savedProgress);
  int64_t n = 1;
  for (;; ++n) {
    // Removed first, as copying over the folder would keep files that only the last run had made.
    fs::remove_all(folder);
    fs::copy(saved, folder, fs::copy_options::recursive);
    fs::copy_file(savedProgress, progress, fs::copy_options::overwrite_existing);
    const int status = runEndingAtWrite(childMain, arg, n);
    // check comes first in the condition, so it also sees the run that got through and the one at
    // the limit.
    if (!check(status, n) || status == 0 || n >= limit) return n;
  }
}

std::function<bool(int status, int64_t n)> checkEachEndedWrite(std::function<void()> verify) {
  return [verify = std::move(verify)](int status, int64_t at) {
    // runEndingAtWrite changes only exitAtWrite in its plan, so a default plan carries the same
    // exit status.
    const int endedAtWrite = kopf::FaultPlan{}.exitStatus;
    EXPECT_TRUE(status == 0 || status == endedAtWrite) << "write " << at << ": child ended with " << status;
    verify();
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "ended at write " << at;
    return !::testing::Test::HasFailure();
  };
}

}  // namespace kolutest
