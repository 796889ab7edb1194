// Arbitrary bytes as a configuration file: reading it and looking keys up must never crash,
// overrun the token buffer or exhaust the stack. Keys are read as wildcard patterns (the
// switch is fixed for the process), so every key also goes through the pattern compiler and
// every lookup through the matcher.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "kocore/koconfig.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;
constexpr size_t kMaxAskedKey = 16;  // keeps a pathological pattern's backtracking short

const std::string& scratchFile() {
  static const std::string path = [] {
    setenv("KOWILDCARDS", "1", 1);
    unsetenv("KOINIFILE");
    unsetenv("KOPATH");
    unsetenv("KOCONFIG_21");
    std::random_device seed;
    std::string name =
        (std::filesystem::temp_directory_path() / ("kolu-config-scan-" + std::to_string(seed()) + ".cfg"))
            .string();
    static std::string removeAtExit;
    removeAtExit = name;
    std::atexit([] { std::remove(removeAtExit.c_str()); });
    return name;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string& path = scratchFile();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);

  KoConfig config(path.c_str(), "");
  std::string asked;
  for (size_t i = 0; i < size && i < kMaxAskedKey && data[i] != 0; ++i) asked += static_cast<char>(data[i]);
  const char* keys[] = {"MaxOpenFiles", "server:host", "", asked.c_str()};
  for (const char* key : keys) (void)config.GetString(key, "default");
  // The typed forms share the lookup; one key is enough to reach their conversions.
  (void)config.GetShort(asked.c_str(), 0);
  (void)config.GetLong(asked.c_str(), 0);
  (void)config.GetDouble(asked.c_str(), 0.0);
  return 0;
}
