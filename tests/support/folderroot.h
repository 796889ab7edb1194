#pragma once
// The process root of a test process (a crash test's parent or its child) that reads the
// kolu.cfg of the test's folder, and the configuration those tests write there.
#include <cstdio>
#include <string>

#include "kocore/kobase.h"
#include "kocore/koroot.h"

namespace kolutest {

// Starts the library under the given program name and points it at folder's kolu.cfg; ok tells
// whether the library started. The library is closed again at the end of the scope.
struct FolderRoot {
  FolderRoot(const char* program, const std::string& folder) {
    ok = InitKOLU(program, nullptr) > 0;
    if (ok) KoBase::KOLU()->SetConfigFile(KoString((folder + "/kolu.cfg").c_str()));
  }
  ~FolderRoot() { DeinitKOLU(); }
  FolderRoot(const FolderRoot&) = delete;
  FolderRoot& operator=(const FolderRoot&) = delete;
  bool ok = false;
};

// Writes folder's kolu.cfg with the redo log on; false when the file cannot be written.
inline bool WriteRecoveryConfig(const std::string& folder) {
  std::FILE* f = std::fopen((folder + "/kolu.cfg").c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "RecoveryFile = 1\n");
  return std::fclose(f) == 0;
}

}  // namespace kolutest
