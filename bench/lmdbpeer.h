#pragma once
// What every LMDB peer of the benchmarks does the same way: stop on an error, begin a
// transaction, and measure the file by its last used page.
#include <lmdb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace lmdbpeer {

inline void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

inline MDB_txn* begin(MDB_env* env, unsigned flags) {
  MDB_txn* txn = nullptr;
  check(mdb_txn_begin(env, nullptr, flags, &txn), "mdb_txn_begin");
  return txn;
}

inline uint64_t usedBytes(MDB_env* env) {
  MDB_envinfo info;
  MDB_stat st;
  mdb_env_info(env, &info);
  mdb_env_stat(env, &st);
  return uint64_t(info.me_last_pgno + 1) * st.ms_psize;
}

}  // namespace lmdbpeer
