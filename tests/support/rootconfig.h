#pragma once
// A test with the process root of its own: a kolu.cfg in a fresh folder that the root reads,
// and every use of the root given back at the end.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kocore/kobase.h"
#include "kocore/koroot.h"
#include "support/tmpdir.h"

namespace kolutest {

class RootConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { configure(""); }
  void TearDown() override {
    while (DeinitKOLU() > 0) {
    }
  }
  // Writes the test's kolu.cfg and reads it (the root is made on first use).
  void configure(const std::string& lines) {
    if (KoBase::KOLU() == nullptr) {
      InitKOLU(nullptr, nullptr);
      rootMade();
    }
    std::string cfg = dir_.file("kolu.cfg");
    std::ofstream(cfg) << lines << "\n";
    KoBase::KOLU()->SetConfigFile(KoString(cfg.c_str()));
  }
  // Called once the root is made, before it reads the configuration.
  virtual void rootMade() {}
  std::string dictFolder() const { return dir_.file("dict"); }
  std::string dbFolder() const { return dir_.file("db"); }

  TempDir dir_;
};

}  // namespace kolutest
