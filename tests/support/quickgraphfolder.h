#pragma once
// A test fixture around a new folder that holds the quickstart's small object graph, stored by the
// compiled program: tests then reopen it as a program that knows none of its classes.
#include <gtest/gtest.h>

#include "quickstart/quickdb.h"
#include "support/quickgraph.h"
#include "support/tmpdir.h"

namespace kolutest {

// The factory table of an application that knows none of the classes: the empty one.
inline KoFactoryTab noClasses[] = {{nullptr, nullptr, nullptr, 0, nullptr}};

// Starts the library under the given program name and stores the graph into folder.
class QuickGraphFolder : public ::testing::Test {
 protected:
  explicit QuickGraphFolder(const char* program) : program_(program) {}
  void SetUp() override {
    ASSERT_GT(InitKOLU(program_, nullptr), 0);
    folder = KoString(dir.file("db").c_str());
    ASSERT_EQ(quickstart::CreateFolder(folder), 0);
    quickstart::Database db;
    ASSERT_EQ(db.Open(folder), 0);
    ASSERT_EQ(StoreQuickGraph(db.Base()), 0);
    ASSERT_EQ(db.Close(), 0);
  }
  void TearDown() override { DeinitKOLU(); }

  TempDir dir;
  KoString folder;

 private:
  const char* program_;
};

}  // namespace kolutest
