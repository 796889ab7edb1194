// Queries on 10^5 objects side by side with SQLite. Our class Item carries runtime indexes on
// n, k, t, d and the compound (k, d), and a member v without index; SQLite keeps the same columns
// beside the serialised object (a blob) in one table, with the same columns indexed, in WAL mode,
// with prepared statements and a page cache as large as what our engine may cache. Every query
// hands back the ids of the objects it selects (ours: the lazy references of the result set read
// out; SQLite: the rowids stepped out of its statement). Queries, per round:
//   equality   k = X                          (100 matches, indexed)
//   range      X <= n < X + 1000              (1% of the objects, indexed)
//   or         k = X OR t = Y                 (two indexes)
//   compound   k = X AND d = D                (the compound index)
//   unindexed  v < 10000                      (1%; every object loaded and decoded; SQLite decodes
//                                             each blob and tests v, as it would a stored object)
//   sort       n < 10000 sorted by v          (10^4 results; SQLite decodes each candidate's blob
//                                             and sorts by the decoded v)
//   cursor     a filtered cursor on k = X walking every match, each object loaded (SQLite:
//              stepping its statement and decoding each blob)
// The queries are written before each timed stretch and the results checked after it against
// the other engine's; figures are medians over interleaved rounds (each round starts with the
// other engine), in microseconds per query, with SQLite's time over ours.
// Options: --objects N (default 100000), --rounds R (default 5), --folder F, --only QUERY (one
// query kind by its name's first word, for profiling).
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kocore/kobyname.h"
#include "kocore/koquery.h"
#include "kocore/koroot.h"
#include "peerrun.h"
#include "quickstart/quickdb.h"
#include "sqlitepeer.h"
#include "support/queryfolder.h"

namespace {

using peer::die;
using peer::Stopwatch;
using qfolder::Item;

// Our engine may cache 16 MB of each of its data and index files and, with kIndexCacheNodes,
// about 16 MB of decoded index nodes: SQLite's page cache gets the same 48 MB.
constexpr int kIndexCacheNodes = 16000;
constexpr uint32_t kCacheMb = 48;
constexpr uint32_t kCommitEvery = 10000;
constexpr int32_t kKValues = 1000;
constexpr int32_t kTextValues = 2000;
constexpr int32_t kMonths = 12;
constexpr int32_t kVRange = 1000000;
constexpr int32_t kVLimit = 10000;
constexpr int32_t kRangeWidth = 1000;
constexpr int32_t kSortLimit = 10000;

struct Row {
  int32_t n, k, u, v;
  int8_t month;
  std::string t;
};

// Built by appending: gcc 12 at -O2 misreads a literal plus a string as an overlapping copy.
std::string textOf(uint32_t i) {
  std::string s("w");
  return s.append(std::to_string(i));
}

Row rowOf(uint32_t i) {
  const uint64_t x = (uint64_t(i) + 1) * 0x9E3779B97F4A7C15ull;
  Row r;
  r.n = int32_t(i);
  r.k = int32_t((uint64_t(i) * 7919) % kKValues);
  r.u = int32_t(x >> 40);
  r.v = int32_t((x >> 20) % kVRange);
  r.month = int8_t(1 + (x >> 8) % kMonths);
  r.t = textOf(uint32_t((x >> 28) % kTextValues));
  return r;
}

// The serialised object SQLite keeps beside the columns: the fields, then the text.
std::vector<uint8_t> blobOf(const Row& r) {
  std::vector<uint8_t> b(4 * sizeof(int32_t) + 1 + r.t.size());
  std::memcpy(b.data(), &r.n, 4);
  std::memcpy(b.data() + 4, &r.k, 4);
  std::memcpy(b.data() + 8, &r.u, 4);
  std::memcpy(b.data() + 12, &r.v, 4);
  b[16] = uint8_t(r.month);
  std::memcpy(b.data() + 17, r.t.data(), r.t.size());
  return b;
}

// One query of a kind, as both engines are given it.
struct Params {
  int32_t a = 0, b = 0;
  std::string text;
};

enum Kind { kEquality, kRange, kOr, kCompound, kUnindexed, kSort, kCursor, kKinds };
const char* const kKindNames[] = {"equality", "range 1%", "or of two", "compound", "unindexed", "sort 10^4",
                                  "cursor"};
// Queries per timed stretch of each kind.
const int kPerRound[] = {200, 20, 100, 200, 3, 3, 100};

Params paramsOf(Kind kind, int i) {
  Params p;
  const uint32_t h = uint32_t(i + 1) * 2654435761u;
  p.a = int32_t(h % kKValues);
  p.b = int32_t(1 + (h >> 12) % kMonths);
  p.text = textOf((h >> 8) % kTextValues);
  if (kind == kRange) p.a = int32_t(h % 90000);
  return p;
}

class Ours {
 public:
  explicit Ours(const std::string& folder) : folder_(folder) {
    if (int rc = qfolder::CreateFolder(folder); rc != 0) die("create folder", rc);
    db_ = std::make_unique<quickstart::Database>(qfolder::factoryTable);
    if (int rc = db_->Open(KoString(folder.c_str())); rc != 0) die("open", rc);
  }
  ~Ours() {
    if (db_) db_->Close();
  }
  KoBase& base() { return db_->Base(); }

  void store(uint32_t count) {
    if (base().BeginTransaction() != 1) die("begin", 0);
    for (uint32_t i = 0; i < count; ++i) {
      const Row r = rowOf(i);
      auto* item = new Item(&base());
      item->n = r.n;
      item->k = int16_t(r.k);
      item->u = r.u;
      item->v = r.v;
      item->t = r.t.c_str();
      item->d = KoDate(2000, r.month, 1);
      if (int rc = item->Store(KoDM_OBJECT); rc != 0) die("store", rc);
      rowOfId_[key(item->GetObjId())] = r.n;
      item->Forget();
      if ((i + 1) % kCommitEvery == 0) {
        if (int rc = base().CommitTransaction(); rc != 0) die("commit", rc);
        if (base().BeginTransaction() != 1) die("begin", 0);
      }
    }
    if (int rc = base().CommitTransaction(); rc != 0) die("commit", rc);
    cls_ = GetClassId(&base(), KoString("Item"));
    refDesc_ = GetClassId(&base(), KoString("ItemOnDemand"));
  }

  // The query of that kind, written as tokens.
  std::unique_ptr<KoQuery> write(Kind kind, const Params& p) {
    auto q = std::make_unique<KoGenQuery>(cls_, KoQT_PREFIX, 0);
    int16_t k = int16_t(p.a);
    KoString text(p.text.c_str());
    KoDate date(2000, int8_t(p.b), 1);
    int32_t lo = p.a, hi = p.a + kRangeWidth, vLimit = kVLimit, sortLimit = kSortLimit;
    int rc = 0;
    auto put = [&](uint16_t pos, char type, void* value, uint8_t mask) {
      if (rc == 0) rc = q->PutMember(cls_, pos, type, 1, value, mask, 0, 0);
    };
    auto op = [&](uint8_t o) {
      if (rc == 0) rc = q->SetBoolOp(o);
    };
    switch (kind) {
      case kEquality:
      case kCursor: put(qfolder::kK, qfolder::kShortType, &k, KoCO_EQUAL); break;
      case kRange:
        op(KoBO_AND);
        put(qfolder::kN, qfolder::kLongType, &lo, KoCO_GREATER | KoCO_EQUAL);
        put(qfolder::kN, qfolder::kLongType, &hi, KoCO_LESS);
        break;
      case kOr:
        op(KoBO_OR);
        put(qfolder::kK, qfolder::kShortType, &k, KoCO_EQUAL);
        put(qfolder::kT, qfolder::kTextType, &text, KoCO_EQUAL);
        break;
      case kCompound:
        op(KoBO_AND);
        put(qfolder::kK, qfolder::kShortType, &k, KoCO_EQUAL);
        put(qfolder::kD, qfolder::kDateType, &date, KoCO_EQUAL);
        break;
      case kUnindexed: put(qfolder::kV, qfolder::kLongType, &vLimit, KoCO_LESS); break;
      case kSort:
        op(KoBO_AND);
        put(qfolder::kN, qfolder::kLongType, &sortLimit, KoCO_LESS);
        if (rc == 0) rc = q->PutSortMember(cls_, qfolder::kV, qfolder::kLongType, 1, KoSO_ASCENDING);
        break;
      case kKinds: break;
    }
    if (rc != 0) die("writing a query", rc);
    return q;
  }

  // The ids the query selects, in its order (kept out of line for profiles).
  __attribute__((noinline)) std::vector<int64_t> run(KoQuery& q) {
    std::vector<int64_t> ids;
    qfolder::ItemAllSet extent(&base());
    qfolder::RefSet result(&base(), cls_, refDesc_);
    if (int rc = extent.Query(&q, &result, nullptr, nullptr); rc != 0) die("query", rc);
    ids.reserve(size_t(result.GetNum()));
    KoOnDemand ref;
    int rc = result.Get(ref, 0, KoSM_START);
    for (; rc == 0; rc = result.Get(ref, 1, KoSM_CURRENT)) ids.push_back(int64_t(key(ref.GetRef().objId)));
    if (rc != KoSET_END) die("reading the result", rc);
    return ids;
  }

  // The v of every object the filtered cursor walks to (kept out of line for profiles).
  __attribute__((noinline)) std::vector<int64_t> walk(KoQuery& q) {
    std::vector<int64_t> values;
    qfolder::ItemAllSet extent(&base());
    if (int rc = extent.SetFilter(&q, 0); rc != 0) die("set filter", rc);
    Item* item = nullptr;
    for (int rc = extent.Get(item, 0, KoSM_START); rc == 0; rc = extent.Get(item, 1, KoSM_CURRENT)) {
      values.push_back(item->v);
      extent.Unget(item, nullptr, nullptr);
    }
    return values;
  }

  // The object numbers of ids (for the checks).
  std::vector<int64_t> rows(const std::vector<int64_t>& ids) const {
    std::vector<int64_t> out;
    for (int64_t id : ids) {
      auto it = rowOfId_.find(uint64_t(id));
      out.push_back(it == rowOfId_.end() ? -1 : it->second);
    }
    return out;
  }

 private:
  static uint64_t key(const KoObjId& id) { return (uint64_t(id.H) << 32) | id.L; }

  std::string folder_;
  std::unique_ptr<quickstart::Database> db_;
  std::map<uint64_t, int32_t> rowOfId_;
  KoClassId cls_;
  KoClassId refDesc_;
};

class Sqlite {
 public:
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("sqlite3_open", 0);
    sqlitepeer::exec(db_, "PRAGMA journal_mode=WAL");
    sqlitepeer::exec(db_, "PRAGMA synchronous=OFF");
    sqlitepeer::exec(db_, ("PRAGMA cache_size=-" + std::to_string(kCacheMb * 1024)).c_str());
    sqlitepeer::exec(db_,
                     "CREATE TABLE items(id INTEGER PRIMARY KEY, n INTEGER, k INTEGER, t TEXT, d INTEGER, "
                     "v INTEGER, body BLOB)");
  }
  ~Sqlite() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void store(uint32_t count) {
    sqlite3_stmt* insert = prepare("INSERT INTO items(id, n, k, t, d, v, body) VALUES(?, ?, ?, ?, ?, ?, ?)");
    sqlitepeer::exec(db_, "BEGIN");
    for (uint32_t i = 0; i < count; ++i) {
      const Row r = rowOf(i);
      const std::vector<uint8_t> blob = blobOf(r);
      sqlite3_bind_int64(insert, 1, r.n);
      sqlite3_bind_int(insert, 2, r.n);
      sqlite3_bind_int(insert, 3, r.k);
      sqlite3_bind_text(insert, 4, r.t.c_str(), int(r.t.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 5, r.month);
      sqlite3_bind_int(insert, 6, r.v);
      sqlite3_bind_blob(insert, 7, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) die("sqlite insert", i);
      sqlite3_reset(insert);
    }
    sqlitepeer::exec(db_, "COMMIT");
    for (const char* sql : {"CREATE INDEX items_n ON items(n)", "CREATE INDEX items_k ON items(k)",
                            "CREATE INDEX items_t ON items(t)", "CREATE INDEX items_d ON items(d)",
                            "CREATE INDEX items_kd ON items(k, d)", "ANALYZE"}) {
      sqlitepeer::exec(db_, sql);
    }
    const char* const sql[] = {
        "SELECT id FROM items WHERE k = ?1",
        "SELECT id FROM items WHERE n >= ?1 AND n < ?1 + 1000",
        "SELECT id FROM items WHERE k = ?1 OR t = ?3",
        "SELECT id FROM items WHERE k = ?1 AND d = ?2",
        "SELECT id, body FROM items",
        "SELECT id, body FROM items WHERE n < 10000",
        "SELECT body FROM items WHERE k = ?1",
    };
    for (const char* s : sql) queries_.push_back(prepare(s));
  }

  std::vector<int64_t> run(Kind kind, const Params& p) {
    sqlite3_stmt* s = queries_[size_t(kind)];
    sqlite3_bind_int(s, 1, p.a);
    if (kind == kCompound) sqlite3_bind_int(s, 2, p.b);
    if (kind == kOr) sqlite3_bind_text(s, 3, p.text.c_str(), int(p.text.size()), SQLITE_STATIC);
    std::vector<int64_t> out;
    int rc = 0;
    // The unindexed query and the sort decide on v as the object holds it: each candidate's blob
    // is decoded, as our engine decodes each record it reads.
    std::vector<std::pair<int32_t, int64_t>> byV;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (kind == kCursor) {
        out.push_back(decode(s, 0).v);
      } else if (kind == kUnindexed) {
        if (decode(s, 1).v < kVLimit) out.push_back(sqlite3_column_int64(s, 0));
      } else if (kind == kSort) {
        byV.emplace_back(decode(s, 1).v, sqlite3_column_int64(s, 0));
      } else {
        out.push_back(sqlite3_column_int64(s, 0));
      }
    }
    if (rc != SQLITE_DONE) die("sqlite step", rc);
    sqlite3_reset(s);
    if (kind == kSort) {
      std::sort(byV.begin(), byV.end());
      for (const auto& [v, id] : byV) out.push_back(id);
    }
    return out;
  }

 private:
  // The object, decoded from the blob in column `column`.
  static Row decode(sqlite3_stmt* s, int column) {
    const auto* body = static_cast<const uint8_t*>(sqlite3_column_blob(s, column));
    const int length = sqlite3_column_bytes(s, column);
    if (body == nullptr || length < 17) die("sqlite blob", length);
    Row r;
    std::memcpy(&r.n, body, 4);
    std::memcpy(&r.k, body + 4, 4);
    std::memcpy(&r.u, body + 8, 4);
    std::memcpy(&r.v, body + 12, 4);
    r.month = int8_t(body[16]);
    r.t.assign(reinterpret_cast<const char*>(body + 17), size_t(length - 17));
    return r;
  }

  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(sql, 0);
    statements_.push_back(s);
    return s;
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  std::vector<sqlite3_stmt*> queries_;
};

struct Config {
  uint32_t objects = 100000;
  int rounds = 5;
  std::string folder;
  std::string only;
};

std::vector<int64_t> sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--objects") {
      config.objects = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (option == "--rounds") {
      config.rounds = std::atoi(argv[i + 1]);
    } else if (option == "--folder") {
      config.folder = argv[i + 1];
    } else if (option == "--only") {
      config.only = argv[i + 1];
    } else {
      die(argv[i], 0);
    }
  }
  const std::string folder = peer::scratchFolder(config.folder);
  // Each of our five runtime index trees may keep kIndexCacheNodes nodes of about 600 bytes in
  // memory (all five together at most about 16 MB here, as their nodes number about 26,000 at
  // 10^5 objects); SQLite's page cache counts them in (kCacheMb).
  {
    const std::string cfg = folder + "/kolu.cfg";
    std::FILE* f = std::fopen(cfg.c_str(), "w");
    if (f == nullptr || std::fprintf(f, "IndexCacheCount = %d\n", kIndexCacheNodes) < 0 || std::fclose(f) != 0)
      die("writing kolu.cfg", 0);
    setenv("KOINIFILE", cfg.c_str(), 1);
  }
  if (InitKOLU("query_bench", nullptr) <= 0) die("InitKOLU", 0);
  {
    Ours ours(folder + "/ours");
    Sqlite sqlite(folder + "/sqlite.db");
    ours.store(config.objects);
    sqlite.store(config.objects);
    peer::syncAll();

    std::vector<double> times[2][kKinds];
    for (int round = 0; round < config.rounds; ++round) {
      for (int k = 0; k < kKinds; ++k) {
        if (!config.only.empty() && std::string(kKindNames[k]).rfind(config.only, 0) != 0) continue;
        const Kind kind = Kind(k);
        const int count = kPerRound[k];
        std::vector<std::vector<int64_t>> got[2];
        for (int turn = 0; turn < 2; ++turn) {
          const int engine = (turn + round) % 2;
          std::vector<std::unique_ptr<KoQuery>> written;
          std::vector<Params> params;
          for (int i = 0; i < count; ++i) {
            params.push_back(paramsOf(kind, round * count + i));
            if (engine == 0) written.push_back(ours.write(kind, params.back()));
          }
          std::vector<std::vector<int64_t>>& out = got[engine];
          Stopwatch watch;
          watch.start();
          for (int i = 0; i < count; ++i) {
            if (engine == 1) {
              out.push_back(sqlite.run(kind, params[size_t(i)]));
            } else if (kind == kCursor) {
              out.push_back(ours.walk(*written[size_t(i)]));
            } else {
              out.push_back(ours.run(*written[size_t(i)]));
            }
          }
          watch.stop();
          times[engine][k].push_back(watch.seconds() * 1e6 / count);
        }
        for (int i = 0; i < count; ++i) {
          std::vector<int64_t> mine = kind == kCursor ? got[0][size_t(i)] : ours.rows(got[0][size_t(i)]);
          const std::vector<int64_t>& theirs = got[1][size_t(i)];
          if (kind == kSort) {
            // Both in v order: the v of each position must agree (ties may differ).
            for (size_t j = 0; j < mine.size() && j < theirs.size(); ++j) {
              if (rowOf(uint32_t(mine[j])).v != rowOf(uint32_t(theirs[j])).v) die("sort order differs", long(j));
            }
          }
          if (sorted(mine) != sorted(theirs)) die(kKindNames[k], long(mine.size()) - long(theirs.size()));
        }
      }
    }
    std::printf("%u objects, %d rounds, medians in microseconds per query\n", config.objects, config.rounds);
    std::printf("%-12s %12s %12s %10s\n", "query", "ours", "sqlite", "sqlite/ours");
    for (int k = 0; k < kKinds; ++k) {
      const double mine = peer::median(times[0][k]);
      const double theirs = peer::median(times[1][k]);
      std::printf("%-12s %12.1f %12.1f %10.2f\n", kKindNames[k], mine, theirs, mine > 0 ? theirs / mine : 0);
    }
  }
  DeinitKOLU();
  std::filesystem::remove_all(folder);
  return 0;
}
