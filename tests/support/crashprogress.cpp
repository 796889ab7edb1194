#include "support/crashprogress.h"

#include <cstdio>
#include <fstream>

#include "kopf/fault.h"
#include "kopf/process.h"

namespace kolutest {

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
            kopf::FaultPlan::arm(plan);
            return r->childMain(r->arg);
          },
          &run))
    return -1;
  return child.wait();
}

}  // namespace kolutest
