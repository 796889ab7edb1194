#pragma once
// What the side-by-side benchmarks share: a stopwatch that adds up only the timed stretches,
// medians over interleaved rounds, a scratch folder, file sizes and the process's peak memory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace peer {

using Clock = std::chrono::steady_clock;

// Adds up the stretches between start() and stop(); payload generation and checks stay outside.
class Stopwatch {
 public:
  void start() { from_ = Clock::now(); }
  void stop() { total_ += std::chrono::duration<double>(Clock::now() - from_).count(); }
  double seconds() const { return total_; }

 private:
  Clock::time_point from_;
  double total_ = 0;
};

// A comma-separated list of counts, as the benchmarks' options take them ("100000,1000000").
inline std::vector<uint32_t> parseList(const char* text) {
  std::vector<uint32_t> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    out.push_back(static_cast<uint32_t>(std::strtoul(p, &end, 10)));
    if (end == p) break;
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] inline void die(const char* what, long code) {
  std::fprintf(stderr, "bench: %s failed (%ld)\n", what, code);
  std::exit(1);
}

// A fresh folder under the system's temporary folder (or under base when given).
inline std::string scratchFolder(const std::string& base) {
  std::string root = base.empty() ? std::filesystem::temp_directory_path().string() : base;
  std::string pattern = root + "/kolu-bench-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) die("mkdtemp", 0);
  return name.data();
}

inline uint64_t fileBytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Everything written so far reaches the disk, so a timed phase does not pay for another's writes.
inline void syncAll() { ::sync(); }

// Peak resident memory since the last resetPeakMemory(), in bytes (0 where /proc is missing).
inline uint64_t peakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}
inline uint64_t residentMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}
inline void resetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace peer
