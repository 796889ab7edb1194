/*
 * Runs a function in a forked child and collects its exit status, and adjusts descriptor limits
 * and freed heap memory. A ChildProcess holds one child at a time: start sets pid_, and wait or
 * kill reaps the child and resets pid_, after which start may be called again.
 */
#include "kopf/process.h"

#include <dirent.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

namespace kopf {

constexpr int kSignalStatusBase = 128;  // the shells' convention for "ended by signal n"

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill();
}

bool ChildProcess::start(ChildFunction fn, void* arg) {
  if (pid_ > 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  // _exit keeps the child from running the parent's exit handlers and flushing its copied stdio
  // buffers.
  if (pid == 0) _exit(fn(arg));
  pid_ = pid;
  return true;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  pid_ = -1;
  if (reaped < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return kSignalStatusBase + WTERMSIG(status);
  return -1;
}

int ChildProcess::kill() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGKILL);
  return wait();
}

bool setOpenFileLimit(int count) {
  struct rlimit limit;
  if (count < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(count);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Finds the limit that leaves exactly freeSlots unused numbers below it. With 0, 1, 2 and 5 held
// and 3 wanted, the free ones are 3, 4 and 6, so the answer is 7.
int descriptorLimitLeaving(int freeSlots) {
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return -1;
  std::set<int> held;
  while (struct dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.') held.insert(std::atoi(entry->d_name));
  // The descriptor of the listing itself is closed again, so it counts as free.
  held.erase(dirfd(folder));
  closedir(folder);
  int number = 0;
  for (int free = 0; free < freeSlots; ++number)
    if (!held.count(number)) ++free;
  return number;
}

void settleFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kopf
