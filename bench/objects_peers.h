/*
 * Defines the interface through which the benchmark drives its engines, the record format the two
 * peers share, and the peers themselves. Callers name objects by index; store gives each one an
 * id, keeps it in ids and writes the referenced object's id into the record, and load and remove
 * translate indexes back through ids. store and remove run between begin and commit, whereas load
 * and walk open and end a transaction of their own and so must not be called inside that pair. An
 * error ends the process, so no method reports failure.
 */
#pragma once
// The peers of the object benchmark: the same small objects (two ints, a 20-character text, one
// reference) kept by SQLite (table id INTEGER PRIMARY KEY, class INT, data BLOB of the
// hand-serialised fields, an index on (class, id); WAL, prepared statements) and by LMDB (key the
// id, value the class and the hand-serialised fields), at the durability the run asks for.
#include <lmdb.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lmdbpeer.h"
#include "peerrun.h"

namespace objbench {

// The length is serialised in one byte, so this may not exceed 255.
constexpr uint32_t kTextLength = 20;
constexpr int32_t kClassNumber = 100;

// One object as every engine hands it back; ref is the engine's own id of the referenced object.
struct Plain {
  int32_t a = 0;
  int32_t b = 0;
  char text[kTextLength + 1] = {};
  uint64_t ref = 0;
};

// The hand-serialised fields: a, b (little-endian 32 bits), the text's length byte and bytes, the
// reference (64 bits).
constexpr uint32_t kSerialisedMax = 4 + 4 + 1 + kTextLength + 8;

// Writes byte by byte with shifts, so the layout does not depend on the host's byte order. out
// needs room for kSerialisedMax bytes: a 20-character text gives 4 + 4 + 1 + 20 + 8 = 37. Answers
// the bytes written.
inline uint32_t serialise(const Plain& p, uint8_t* out) {
  uint32_t n = 0;
  auto put = [&](uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out[n++] = uint8_t(v >> (8 * k));
  };
  put(uint32_t(p.a), 4);
  put(uint32_t(p.b), 4);
  uint8_t length = uint8_t(std::strlen(p.text));
  out[n++] = length;
  std::memcpy(out + n, p.text, length);
  n += length;
  put(p.ref, 8);
  return n;
}

inline bool deserialise(const uint8_t* in, uint32_t size, Plain& p) {
  // 17 is the record with an empty text: 4 + 4 + 1 + 0 + 8. Checked before the first read, so a
  // null pointer with size 0 is refused without being touched.
  if (size < 17) return false;
  auto get = [&](uint32_t at, int bytes) {
    uint64_t v = 0;
    // Widened before the shift: a byte promotes only to int, which cannot be shifted by the 32 to
    // 56 bits the reference needs.
    for (int k = 0; k < bytes; ++k) v |= uint64_t(in[at + k]) << (8 * k);
    return v;
  };
  p.a = int32_t(get(0, 4));
  p.b = int32_t(get(4, 4));
  uint32_t length = in[8];
  // The size must match exactly: length 20 asks for 9 + 20 + 8 = 37 bytes. On refusal a and b have
  // already been overwritten.
  if (length > kTextLength || 9 + length + 8 != size) return false;
  std::memcpy(p.text, in + 9, length);
  p.text[length] = 0;
  p.ref = get(9 + length, 8);
  return true;
}

// One engine. Objects are numbered 0..N-1 in store order; ids[i] is the engine's id of object i.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  virtual void open() = 0;
  virtual void close() = 0;
  virtual void begin() = 0;
  virtual void commit() = 0;
  // Stores objects first..first+count-1; plain[k].ref names an object index below first + k,
  // which the engine turns into its own id.
  virtual void store(uint32_t first, uint32_t count, const Plain* plain, const uint32_t* refIndex) = 0;
  // Loads the objects by their ids into out.
  virtual void load(const uint32_t* which, uint32_t count, Plain* out) = 0;
  // Visits every object of the class in id order; answers how many, the last into out. Engines
  // that can read ahead while they walk fetch readAhead objects with each one.
  virtual uint32_t walk(Plain* last, uint16_t readAhead) = 0;
  virtual void remove(const uint32_t* which, uint32_t count) = 0;
  // Outside the timed stretches: everything so far checkpointed and on disk.
  virtual void settle() { peer::syncAll(); }
  virtual uint64_t fileBytes() = 0;
  uint64_t id(uint32_t index) const { return ids[index]; }
  // Filled by store and kept across close and open, so a reopened database, or a forked child, can
  // still be asked for its objects by index.
  std::vector<uint64_t> ids;
};

class Sqlite : public Engine {
 public:
  Sqlite(const std::string& folder, bool durable, uint32_t cacheMb)
      : path_(folder + "/peer.sqlite"), durable_(durable), cacheMb_(cacheMb) {}
  ~Sqlite() override {
    close();
    for (const char* tail : {"", "-wal", "-shm"}) std::remove((path_ + tail).c_str());
  }
  const char* name() const override { return "sqlite"; }
  void open() override {
    // Asked before the database is opened, as switching a new file to WAL already writes to it.
    // Later opens find a size above 0 and keep the tables.
    bool fresh = peer::fileBytes(path_) == 0;
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) peer::die("sqlite3_open", 0);
    exec("PRAGMA journal_mode=WAL");
    exec(durable_ ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    // A negative cache_size counts KiB, so 32 MB becomes -32768; 0 leaves SQLite's default. The
    // setting belongs to the connection and is made at each open.
    if (cacheMb_) exec(("PRAGMA cache_size=-" + std::to_string(cacheMb_ * 1024)).c_str());
    if (fresh) {
      exec("CREATE TABLE objects(id INTEGER PRIMARY KEY, class INT NOT NULL, data BLOB NOT NULL)");
      exec("CREATE INDEX objects_class ON objects(class, id)");
    }
    // Prepared only now, because SQLite resolves the table names while preparing.
    insert_ = prepare("INSERT INTO objects(id, class, data) VALUES(?, ?, ?)");
    select_ = prepare("SELECT data FROM objects WHERE id = ?");
    // No ORDER BY: the table is scanned in rowid order, and id is the rowid, so walk ends on the
    // highest id.
    scan_ = prepare("SELECT id, class, data FROM objects");
    delete_ = prepare("DELETE FROM objects WHERE id = ?");
  }
  void close() override {
    if (!db_) return;
    // Statements go first: sqlite3_close refuses to close a connection that still has some.
    for (sqlite3_stmt* s : {insert_, select_, scan_, delete_}) sqlite3_finalize(s);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  void begin() override { exec("BEGIN"); }
  void commit() override { exec("COMMIT"); }
  void store(uint32_t first, uint32_t count, const Plain* plain, const uint32_t* refIndex) override {
    if (ids.size() < first + count) ids.resize(first + count);
    uint8_t bytes[kSerialisedMax];
    for (uint32_t k = 0; k < count; ++k) {
      // Ids are the index plus 1. Set before the lookup below, so that an object naming itself
      // finds its own id.
      ids[first + k] = first + k + 1;
      Plain p = plain[k];
      p.ref = ids[refIndex[k]];
      uint32_t n = serialise(p, bytes);
      sqlite3_bind_int64(insert_, 1, int64_t(first) + k + 1);
      sqlite3_bind_int(insert_, 2, kClassNumber);
      // SQLite takes its own copy, since the binding outlasts the local buffer: a reset does not
      // clear it.
      sqlite3_bind_blob(insert_, 3, bytes, int(n), SQLITE_TRANSIENT);
      step(insert_, SQLITE_DONE);
    }
  }
  void load(const uint32_t* which, uint32_t count, Plain* out) override {
    // One transaction for the batch spares each SELECT from starting and ending a read of its own.
    exec("BEGIN");
    for (uint32_t k = 0; k < count; ++k) {
      sqlite3_bind_int64(select_, 1, int64_t(ids[which[k]]));
      if (sqlite3_step(select_) != SQLITE_ROW) peer::die("sqlite select", which[k]);
      if (!deserialise(static_cast<const uint8_t*>(sqlite3_column_blob(select_, 0)),
                       uint32_t(sqlite3_column_bytes(select_, 0)), out[k]))
        peer::die("sqlite record", which[k]);
      // Comes after the decoding, because the blob pointer is valid only until the statement is
      // stepped or reset.
      sqlite3_reset(select_);
    }
    exec("COMMIT");
  }
  uint32_t walk(Plain* last, uint16_t /*readAhead*/) override {
    uint32_t n = 0;
    exec("BEGIN");
    while (sqlite3_step(scan_) == SQLITE_ROW) {
      if (sqlite3_column_int(scan_, 1) != kClassNumber) continue;
      if (!deserialise(static_cast<const uint8_t*>(sqlite3_column_blob(scan_, 2)),
                       uint32_t(sqlite3_column_bytes(scan_, 2)), *last))
        peer::die("sqlite scan", n);
      ++n;
    }
    // Rewinds the scan, so that the next walk starts at the first row, and ends its read before
    // the COMMIT.
    sqlite3_reset(scan_);
    exec("COMMIT");
    return n;
  }
  void remove(const uint32_t* which, uint32_t count) override {
    for (uint32_t k = 0; k < count; ++k) {
      sqlite3_bind_int64(delete_, 1, int64_t(ids[which[k]]));
      step(delete_, SQLITE_DONE);
    }
  }
  void settle() override {
    // Moves the log's pages into the database file and cuts the log to zero bytes, so fileBytes
    // does not count a page in both.
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    peer::syncAll();
  }
  uint64_t fileBytes() override { return peer::fileBytes(path_) + peer::fileBytes(path_ + "-wal"); }

 private:
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
      std::exit(1);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) peer::die("sqlite3_prepare_v2", 0);
    return s;
  }
  void step(sqlite3_stmt* s, int want) {
    if (int rc = sqlite3_step(s); rc != want) peer::die("sqlite3_step", rc);
    // A statement must be reset before new values can be bound to it.
    sqlite3_reset(s);
  }
  std::string path_;
  bool durable_;
  uint32_t cacheMb_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *select_ = nullptr, *scan_ = nullptr, *delete_ = nullptr;
};

class Lmdb : public Engine {
 public:
  // 64 GiB of address space, the limit the file may grow to and not its size on disk; size_t must
  // have 64 bits.
  static constexpr size_t kMapSize = size_t(64) << 30;
  Lmdb(const std::string& folder, bool durable) : path_(folder + "/peer.lmdb"), durable_(durable) {}
  ~Lmdb() override {
    close();
    std::remove(path_.c_str());
    std::remove((path_ + "-lock").c_str());
  }
  const char* name() const override { return "lmdb"; }
  void open() override {
    check(mdb_env_create(&env_), "mdb_env_create");
    // The map size is set between creating and opening the environment, so that the open already
    // maps the full range.
    check(mdb_env_set_mapsize(env_, kMapSize), "mdb_env_set_mapsize");
    // With MDB_NOSUBDIR the path is the data file itself and the lock file is that path plus
    // "-lock", the two names the destructor removes.
    check(mdb_env_open(env_, path_.c_str(), MDB_NOSUBDIR | MDB_NORDAHEAD | (durable_ ? 0 : MDB_NOSYNC), 0644),
          "mdb_env_open");
    MDB_txn* txn = start(0);
    // A null name selects the main database. MDB_INTEGERKEY compares keys as native integers, so
    // cursor order is id order. The handle stays usable after the commit below.
    check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi_), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  void close() override {
    if (!env_) return;
    mdb_env_close(env_);
    env_ = nullptr;
  }
  void begin() override { txn_ = start(0); }
  void commit() override {
    check(mdb_txn_commit(txn_), "mdb_txn_commit");
    txn_ = nullptr;
  }
  void store(uint32_t first, uint32_t count, const Plain* plain, const uint32_t* refIndex) override {
    if (ids.size() < first + count) ids.resize(first + count);
    uint8_t bytes[2 + kSerialisedMax];
    for (uint32_t k = 0; k < count; ++k) {
      uint64_t key = first + k + 1;
      ids[first + k] = key;
      Plain p = plain[k];
      p.ref = ids[refIndex[k]];
      // The class number goes low byte first: 100 is stored as 100, 0. walk puts it together
      // again, and load skips it.
      bytes[0] = uint8_t(kClassNumber), bytes[1] = uint8_t(kClassNumber >> 8);
      uint32_t n = 2 + serialise(p, bytes + 2);
      MDB_val k1{sizeof key, &key}, v{n, bytes};
      // MDB_APPEND skips the search for the place and demands a key above every key present, so
      // objects must be stored in ascending index order; otherwise the put fails and ends the run.
      check(mdb_put(txn_, dbi_, &k1, &v, MDB_APPEND), "mdb_put");
    }
  }
  void load(const uint32_t* which, uint32_t count, Plain* out) override {
    MDB_txn* txn = start(MDB_RDONLY);
    for (uint32_t k = 0; k < count; ++k) {
      uint64_t key = ids[which[k]];
      MDB_val k1{sizeof key, &key}, v;
      check(mdb_get(txn, dbi_, &k1, &v), "mdb_get");
      // The value points into the memory map and is valid only while the transaction lives, so it
      // is decoded before the abort. A 39-byte value leaves 37 bytes after the class.
      if (!deserialise(static_cast<const uint8_t*>(v.mv_data) + 2, uint32_t(v.mv_size) - 2, out[k]))
        peer::die("lmdb record", which[k]);
    }
    // Ends the read-only transaction; there is nothing to commit.
    mdb_txn_abort(txn);
  }
  uint32_t walk(Plain* last, uint16_t /*readAhead*/) override {
    MDB_txn* txn = start(MDB_RDONLY);
    MDB_cursor* cursor = nullptr;
    check(mdb_cursor_open(txn, dbi_, &cursor), "mdb_cursor_open");
    MDB_val k1, v;
    uint32_t n = 0;
    // On an empty database MDB_FIRST already answers MDB_NOTFOUND, so the walk gives 0 and leaves
    // last alone.
    for (int rc = mdb_cursor_get(cursor, &k1, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k1, &v, MDB_NEXT)) {
      const auto* bytes = static_cast<const uint8_t*>(v.mv_data);
      if ((bytes[0] | bytes[1] << 8) != kClassNumber) continue;
      if (!deserialise(bytes + 2, uint32_t(v.mv_size) - 2, *last)) peer::die("lmdb walk", n);
      ++n;
    }
    // A cursor of a read-only transaction is not freed with it and has to be closed by hand.
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return n;
  }
  void remove(const uint32_t* which, uint32_t count) override {
    for (uint32_t k = 0; k < count; ++k) {
      uint64_t key = ids[which[k]];
      MDB_val k1{sizeof key, &key};
      check(mdb_del(txn_, dbi_, &k1, nullptr), "mdb_del");
    }
  }
  void settle() override {
    // The 1 forces the flush even where MDB_NOSYNC is set.
    check(mdb_env_sync(env_, 1), "mdb_env_sync");
    peer::syncAll();
  }
  // Counts pages up to the last used one, not the map: last page 9 with 4096-byte pages gives
  // 40960.
  uint64_t fileBytes() override { return lmdbpeer::usedBytes(env_); }

 private:
  static void check(int rc, const char* what) { lmdbpeer::check(rc, what); }
  MDB_txn* start(unsigned flags) { return lmdbpeer::begin(env_, flags); }
  std::string path_;
  bool durable_;
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace objbench
