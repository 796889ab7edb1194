// Byte storage: 1 MB written in 512-byte pieces in one transaction, against SQLite's incremental
// blob I/O, in one run.
//   kolu    a new KoStorage in a folder made as the quickstart makes its own (dictionary and
//           database side by side), redo log and flushes on (the defaults); 2048 WriteAt calls
//           at consecutive offsets inside its collecting storage transaction, then Flush, which
//           stores the storage object and commits.
//   SQLite  journal_mode=WAL, synchronous=FULL, its default page cache; BEGIN, an INSERT of a
//           zeroblob of 1 MB, sqlite3_blob_open on its row, 2048 sqlite3_blob_write calls of 512
//           bytes, sqlite3_blob_close, COMMIT (prepared statements).
// Then both read the bytes back in the same pieces after opening anew (their caches empty, the
// files in the OS's cache):
//   kolu    the folder closed and opened again, the storage loaded by its reference, ReadAt.
//   SQLite  the connection closed and opened again, sqlite3_blob_open read-only, sqlite3_blob_read.
// Every round runs both engines one after the other, alternating which goes first; the figures
// are the medians of the rounds. The payload is made before the timed stretch and read back and
// compared after it.
// Options: --rounds R (default 7), --piece N (default 512), --total BYTES (default 1048576).
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kocore/kostorage.h"
#include "object/komgr.h"
#include "peerrun.h"
#include "quickstart/quickdb.h"

namespace {

struct Config {
  uint32_t rounds = 7;
  uint32_t piece = 512;
  uint32_t total = 1u << 20;
};

std::vector<uint8_t> payloadOf(uint32_t total, uint32_t round) {
  std::vector<uint8_t> bytes(total);
  uint64_t x = 0x9E3779B97F4A7C15ull * (round + 1);
  for (uint8_t& b : bytes) {
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    b = static_cast<uint8_t>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return bytes;
}

struct Timing {
  double write = 0;
  double read = 0;
};

class Ours {
 public:
  explicit Ours(const std::string& folder) : folder_(folder.c_str()) {
    if (InitKOLU("storage_blob_bench", nullptr) <= 0) peer::die("InitKOLU", 0);
    int rc = quickstart::CreateFolder(folder_);
    if (rc != 0) peer::die("CreateFolder", rc);
    rc = db_->Open(folder_);
    if (rc != 0) peer::die("Open", rc);
  }
  ~Ours() {
    db_->Close();
    DeinitKOLU();
  }
  // The seconds of the writes and the flush, then of the reads after a reopen; the bytes are
  // compared after.
  Timing Run(const std::vector<uint8_t>& bytes, uint32_t piece) {
    auto* storage = new KoStorage();
    if (storage->Assign(&db_->Base()) != 0) peer::die("Assign", 0);
    peer::Stopwatch watch;
    watch.start();
    for (uint32_t at = 0; at < bytes.size(); at += piece) {
      uint32_t done = 0;
      int rc = storage->WriteAt(at, bytes.data() + at, piece, &done);
      if (rc != 0 || done != piece) peer::die("WriteAt", rc);
    }
    int rc = storage->Flush();
    watch.stop();
    if (rc != 0) peer::die("Flush", rc);
    Timing t;
    t.write = watch.seconds();
    KoRef ref = storage->GetRef();
    storage->Forget();
    rc = db_->Close();
    if (rc != 0) peer::die("Close", rc);
    db_ = std::make_unique<quickstart::Database>();
    rc = db_->Open(folder_);
    if (rc != 0) peer::die("Open again", rc);
    std::vector<uint8_t> back(bytes.size());
    // The load by reference is timed, as SQLite's sqlite3_blob_open is.
    watch.start();
    KoObject* loaded = nullptr;
    rc = db_->Base().GetKoMgr()->Get(loaded, ref, &db_->Base(), nullptr, nullptr);
    if (rc != 0 || loaded == nullptr) peer::die("Get", rc);
    storage = static_cast<KoStorage*>(loaded);
    for (uint32_t at = 0; at < back.size(); at += piece) {
      uint32_t done = 0;
      rc = storage->ReadAt(at, back.data() + at, piece, &done);
      if (rc != 0 || done != piece) peer::die("ReadAt", rc);
    }
    watch.stop();
    t.read = watch.seconds();
    if (back != bytes) peer::die("ReadAt compare", 0);
    storage->Forget();
    return t;
  }

 private:
  KoString folder_;
  std::unique_ptr<quickstart::Database> db_ = std::make_unique<quickstart::Database>();
};

class Sqlite {
 public:
  explicit Sqlite(const std::string& path) : path_(path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) peer::die("sqlite3_open", 0);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB)");
    prepare("BEGIN", &begin_);
    prepare("COMMIT", &commit_);
    prepare("INSERT INTO blobs(data) VALUES(zeroblob(?))", &insert_);
  }
  ~Sqlite() { close(); }
  Timing Run(const std::vector<uint8_t>& bytes, uint32_t piece) {
    peer::Stopwatch watch;
    watch.start();
    step(begin_);
    sqlite3_bind_int(insert_, 1, static_cast<int>(bytes.size()));
    step(insert_);
    const sqlite3_int64 row = sqlite3_last_insert_rowid(db_);
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db_, "main", "blobs", "data", row, 1, &blob) != SQLITE_OK) peer::die("blob_open", 0);
    for (uint32_t at = 0; at < bytes.size(); at += piece) {
      if (sqlite3_blob_write(blob, bytes.data() + at, static_cast<int>(piece), static_cast<int>(at)) != SQLITE_OK)
        peer::die("blob_write", at);
    }
    sqlite3_blob_close(blob);
    step(commit_);
    watch.stop();
    Timing t;
    t.write = watch.seconds();
    close();
    open();
    std::vector<uint8_t> back(bytes.size());
    watch.start();
    if (sqlite3_blob_open(db_, "main", "blobs", "data", row, 0, &blob) != SQLITE_OK) peer::die("blob_open", 1);
    for (uint32_t at = 0; at < back.size(); at += piece) {
      if (sqlite3_blob_read(blob, back.data() + at, static_cast<int>(piece), static_cast<int>(at)) != SQLITE_OK)
        peer::die("blob_read", at);
    }
    sqlite3_blob_close(blob);
    watch.stop();
    t.read = watch.seconds();
    if (back != bytes) peer::die("blob_read compare", 0);
    return t;
  }

 private:
  void open() {
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) peer::die("sqlite3_open", 0);
    exec("PRAGMA synchronous=FULL");
    prepare("BEGIN", &begin_);
    prepare("COMMIT", &commit_);
    prepare("INSERT INTO blobs(data) VALUES(zeroblob(?))", &insert_);
  }
  void close() {
    for (sqlite3_stmt* s : {begin_, commit_, insert_}) sqlite3_finalize(s);
    begin_ = commit_ = insert_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) peer::die(sql, 0);
  }
  void prepare(const char* sql, sqlite3_stmt** out) {
    if (sqlite3_prepare_v2(db_, sql, -1, out, nullptr) != SQLITE_OK) peer::die(sql, 0);
  }
  void step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) peer::die("sqlite3_step", rc);
    sqlite3_reset(s);
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

Config parse(int argc, char** argv) {
  Config c;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const uint32_t value = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    if (key == "--rounds") c.rounds = value;
    if (key == "--piece") c.piece = value;
    if (key == "--total") c.total = value;
  }
  if (c.piece == 0 || c.total % c.piece != 0) peer::die("--total must be a multiple of --piece", c.piece);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const Config config = parse(argc, argv);
  const std::string scratch = peer::scratchFolder("");
  std::vector<Timing> ours;
  std::vector<Timing> theirs;
  {
    Ours kolu(scratch + "/kolu");
    Sqlite sqlite(scratch + "/blobs.sqlite");
    for (uint32_t round = 0; round < config.rounds; ++round) {
      const std::vector<uint8_t> bytes = payloadOf(config.total, round);
      peer::syncAll();
      if (round % 2 == 0) {
        ours.push_back(kolu.Run(bytes, config.piece));
        theirs.push_back(sqlite.Run(bytes, config.piece));
      } else {
        theirs.push_back(sqlite.Run(bytes, config.piece));
        ours.push_back(kolu.Run(bytes, config.piece));
      }
    }
  }
  std::filesystem::remove_all(scratch);
  auto pick = [](const std::vector<Timing>& runs, double Timing::*field) {
    std::vector<double> out;
    for (const Timing& t : runs) out.push_back(t.*field);
    return peer::median(out);
  };
  const double k = pick(ours, &Timing::write);
  const double s = pick(theirs, &Timing::write);
  const double kr = pick(ours, &Timing::read);
  const double sr = pick(theirs, &Timing::read);
  std::printf("byte storage: %u bytes in %u-byte pieces, one transaction, median of %u rounds\n", config.total,
              config.piece, config.rounds);
  std::printf("  write  kolu KoStorage       %9.3f ms\n", k * 1e3);
  std::printf("  write  SQLite blob I/O      %9.3f ms\n", s * 1e3);
  std::printf("  write  speed vs SQLite      %9.2fx (target >= 1x)\n", k > 0 ? s / k : 0.0);
  std::printf("  read after reopen  kolu     %9.3f ms\n", kr * 1e3);
  std::printf("  read after reopen  SQLite   %9.3f ms\n", sr * 1e3);
  std::printf("  read speed vs SQLite        %9.2fx\n", kr > 0 ? sr / kr : 0.0);
  return 0;
}
