/*
 * Makes a uniquely named folder under the system's temporary path and removes it with its contents
 * on destruction.
 */
#include "support/tmpdir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace kolutest {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/kolu-test-XXXXXX";
  // mkdtemp writes the final name into its argument, hence a writable, terminated copy.
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

TempDir::~TempDir() {
  // Keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kolutest
