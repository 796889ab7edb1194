#pragma once
// Child processes for crash tests: a function run in a forked copy of the calling process, whose
// end the parent observes. The child leaves with _exit, so it flushes and destroys nothing of
// the parent's state.
namespace kopf {

using ChildFunction = int (*)(void* arg);

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills and reaps a child still running

  // Forks; the child runs fn(arg) and ends with its result as exit status. False when no
  // child could be started.
  bool start(ChildFunction fn, void* arg);
  // Waits for the child to end: its exit status (0..255), 128 + the signal that ended it, or
  // -1 when there is no child.
  int wait();
  // Ends the child at once (SIGKILL) and waits for it: as wait().
  int kill();

 private:
  int pid_ = -1;
};

// Lowers (or raises, up to the hard limit) the number of descriptors this process may hold, so
// that a test child can meet "too many open files" cheaply. False when refused.
bool setOpenFileLimit(int count);
// The smallest descriptor limit under which this process could open exactly freeSlots more
// descriptors than it holds now (from /proc), or -1.
int descriptorLimitLeaving(int freeSlots);

// Settles the memory the process freed: the heap keeps many small freed pieces unmerged until
// the next larger request merges them all at once, so after millions were freed that request
// would pay for every one. Merging them here, right after the work that freed them, charges
// that work instead; pages left wholly free go back to the system.
void settleFreedMemory();

}  // namespace kopf
