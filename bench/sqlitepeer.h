#pragma once
// What every SQLite peer of the benchmarks does the same way: run a statement and stop the run
// with SQLite's message when it fails.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace sqlitepeer {

inline void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
    std::exit(1);
  }
}

}  // namespace sqlitepeer
