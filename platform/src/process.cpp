#include "kopf/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kopf {

constexpr int kSignalStatusBase = 128;  // the shells' convention for "ended by signal n"

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill();
}

bool ChildProcess::start(ChildFunction fn, void* arg) {
  if (pid_ > 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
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

}  // namespace kopf
