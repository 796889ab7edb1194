// Following references on demand, side by side with SQLite and LMDB in one run. N nodes of two
// ints, a 20-character text and two references (left, right) form a chain (node i -> i + 1) or a
// binary tree (node i -> 2i + 1, 2i + 2); a pass starts at node 0 and follows every reference
// (the tree depth-first with an explicit stack), reading each node's fields. The set case stores
// the chain's nodes and reads them in order through a set of lazy references with a read-ahead
// count (--read-ahead K, default 50), as an application walks a lazy-reference set member; the
// peers read the same nodes in the same order (the chain).
//   ours     each step is a lazy reference (one KoOnDemand bound to the database, set to the
//            node's stored KoRef as a loaded lazy member would be) whose Get loads the node
//            through the object manager and whose Unget gives it back;
//   sqlite   SELECT data FROM nodes WHERE id = ? (rowid, prepared, WAL, one read transaction per
//            pass) and deserialisation;
//   lmdb     mdb_get by integer key in one read transaction and deserialisation.
// cold: the first pass after the database was opened (nothing in the engine's own caches; the
// operating system's page cache is not dropped, for no engine). warm: a pass after a first one;
// for ours the application holds the graph in memory during it (one link per node taken before
// the pass, as an application that keeps what it loaded), so following a reference is a cache
// lookup; the peers read from their page caches. No fsync anywhere (KoFLUSH_BUFFER=0,
// synchronous=OFF, MDB_NOSYNC): the passes only read. Figures are medians of interleaved rounds.
// Options: --nodes N (default 100000), --rounds R (default 5), --folder F, --repeat K (the warm
// pass runs K times and its time is the mean, for profiling), --only ENGINE, --read-ahead K,
// --shape chain|tree|set (only that case, for profiling).
#include <lmdb.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kocore/koondemand.h"
#include "kocore/koondemandset.h"
#include "lmdbpeer.h"
#include "object/komgr.h"
#include "peerrun.h"
#include "sqlitepeer.h"
#include "quickstart/quickdb.h"

namespace {

using peer::die;
using peer::Stopwatch;

constexpr uint32_t kTextLength = 20;
constexpr int32_t kNodeClass = 100;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kCacheMb = 32;  // SQLite's page cache, the object benchmark's budget; LMDB maps the file
constexpr size_t kMapSize = size_t(1) << 32;

enum Shape { kChain, kTree, kSet };
const char* const kShapeNames[] = {"chain", "tree", "set"};

struct Plain {
  int32_t a = 0;
  int32_t b = 0;
  char text[kTextLength + 1] = {};
  uint32_t left = kNone;
  uint32_t right = kNone;
};

Plain plainOf(uint32_t i, uint32_t n, Shape shape) {
  Plain p;
  uint64_t x = (uint64_t(i) + 1) * 0x9E3779B97F4A7C15ull;
  p.a = int32_t(i);
  p.b = int32_t(x >> 33);
  for (uint32_t k = 0; k < kTextLength; ++k) p.text[k] = char('a' + (x >> (k % 16 * 4)) % 26);
  if (shape != kTree) {
    if (i + 1 < n) p.left = i + 1;
  } else {
    if (2 * uint64_t(i) + 1 < n) p.left = 2 * i + 1;
    if (2 * uint64_t(i) + 2 < n) p.right = 2 * i + 2;
  }
  return p;
}

// a, b, the text's length and bytes, left and right (node numbers, kNone for none).
uint32_t serialise(const Plain& p, uint8_t* out) {
  uint32_t n = 0;
  auto put = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) out[n++] = uint8_t(v >> (8 * k));
  };
  put(uint32_t(p.a));
  put(uint32_t(p.b));
  uint8_t length = uint8_t(std::strlen(p.text));
  out[n++] = length;
  std::memcpy(out + n, p.text, length);
  n += length;
  put(p.left);
  put(p.right);
  return n;
}

bool deserialise(const uint8_t* in, uint32_t size, Plain& p) {
  auto get = [&](uint32_t at) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t(in[at + k]) << (8 * k);
    return v;
  };
  if (size < 9) return false;
  uint32_t length = in[8];
  if (length > kTextLength || 9 + length + 8 != size) return false;
  p.a = int32_t(get(0));
  p.b = int32_t(get(4));
  std::memcpy(p.text, in + 9, length);
  p.text[length] = 0;
  p.left = get(9 + length);
  p.right = get(13 + length);
  return true;
}

// What a pass saw: the nodes visited and the sum of their fields, checked after the pass.
struct Seen {
  uint64_t nodes = 0;
  uint64_t sum = 0;
  void add(const Plain& p) {
    ++nodes;
    sum += uint32_t(p.a) + uint32_t(p.b) + uint8_t(p.text[0]);
  }
};

Seen expected(uint32_t n, Shape shape) {
  Seen s;
  for (uint32_t i = 0; i < n; ++i) s.add(plainOf(i, n, shape));
  return s;
}

// The pass every engine makes: from node 0, each reference followed through fetch(node, out).
template <class Fetch>
Seen follow(Fetch fetch) {
  Seen seen;
  std::vector<uint32_t> stack{0};
  Plain p;
  while (!stack.empty()) {
    uint32_t at = stack.back();
    stack.pop_back();
    fetch(at, p);
    seen.add(p);
    if (p.right != kNone) stack.push_back(p.right);
    if (p.left != kNone) stack.push_back(p.left);
  }
  return seen;
}

class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  virtual void open() = 0;
  virtual void close() = 0;
  virtual void build(uint32_t n, Shape shape) = 0;
  virtual Seen pass() = 0;
  // After open, before the cold pass, untimed.
  virtual void ready() {}
  // Before a warm pass, untimed.
  virtual void warm() { pass(); }
  virtual void cool() {}
};

// ---- ours ----

class Node : public KoObject {
 public:
  static inline KoClassId classId{uint16_t(kNodeClass), 0};
  explicit Node(KoBase* base = nullptr) : KoObject(base) {}
  Node(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return classId; }
  static int Offsets(KoClassId& cls, int i) {
    static const int offsets[] = {KO_MEMBER_OFFSET(Node, a), KO_MEMBER_OFFSET(Node, b), KO_MEMBER_OFFSET(Node, text),
                                  KO_MEMBER_OFFSET(Node, left), KO_MEMBER_OFFSET(Node, right)};
    return cls == classId && i >= 0 && i < 5 ? offsets[i] : 0;
  }
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new Node(base, id, tuple));
  }
  int32_t a = 0;
  int32_t b = 0;
  KoString text;
  KoRef left;
  KoRef right;
};

const KoStaticMember mA{&KoTypeMemberFactory, "a", 1, 1, 1, 0, nullptr, 2, 1};
const KoStaticMember mB{&KoTypeMemberFactory, "b", 1, 1, 1, 0, nullptr, 2, 1};
const KoStaticMember mText{&KoTypeMemberFactory, "text", 1, 1, 1, 0, nullptr, 11, 1};
const KoStaticMember mLeft{&KoTypeMemberFactory, "left", 1, 1, 1, 0, nullptr, 17, 1};
const KoStaticMember mRight{&KoTypeMemberFactory, "right", 1, 1, 1, 0, nullptr, 17, 1};
const KoStaticMember* const kNodeMembers[] = {&mA, &mB, &mText, &mLeft, &mRight};
const KoStaticSystemClass sNode{&KoMetaPersClassFactory, nullptr, nullptr, 0, &Node::classId, "Node", 1, 3, 5,
                                kNodeMembers, {1, "KoObject"}};
KoFactoryTab nodeTable[] = {
    {&Node::classId, &Node::Factory, &Node::Offsets, sizeof(Node), nullptr},
    {nullptr, nullptr, nullptr, 0, nullptr},
};
const KoStaticSystemClass* const kNodeClasses[] = {&sNode, nullptr};

// The set of lazy references to nodes, as the class compiler would generate it.
class NodeOnDemandSet : public KoOnDemandSet {
 public:
  using KoOnDemandSet::KoOnDemandSet;
  KoClassId GetClassId() const override { return Node::classId; }
  KoClassId GetDescId() const override { return Node::classId; }
};

class Ours : public Engine {
 public:
  Ours(const std::string& folder, uint16_t readAhead) : folder_(folder), readAhead_(readAhead) {
    const char* step = "";
    if (int rc = KoCreateClassDatabase(KoString(folder.c_str()), kNodeClasses, nullptr, &step); rc != 0)
      die(step, rc);
  }
  ~Ours() override { close(); }
  const char* name() const override { return "ours"; }
  void open() override {
    db_ = std::make_unique<quickstart::Database>(nodeTable);
    if (int rc = db_->Open(KoString(folder_.c_str())); rc != 0) die("open", rc);
  }
  void close() override {
    cool();
    set_.reset();
    if (!db_) return;
    if (int rc = db_->Close(); rc != 0) die("close", rc);
    db_.reset();
  }
  // Children first, each stored on its own, so that every stored reference carries its block.
  void build(uint32_t n, Shape shape) override {
    shape_ = shape;
    refs_.assign(n, KoRef());
    for (uint32_t i = n; i-- > 0;) {
      Plain p = plainOf(i, n, shape);
      Node* node = new Node(&base());
      node->a = p.a;
      node->b = p.b;
      node->text = p.text;
      if (p.left != kNone) node->left = refs_[p.left];
      if (p.right != kNone) node->right = refs_[p.right];
      if (int rc = node->Store(KoDM_OBJECT); rc != 0) die("Store", rc);
      refs_[i] = node->GetRef();
      node->Forget();
    }
  }
  // The set holds every node's reference in order, as a loaded lazy-reference set member would.
  void ready() override {
    if (shape_ != kSet) return;
    set_ = std::make_unique<NodeOnDemandSet>(KoST_LSET, &base());
    for (const KoRef& ref : refs_) {
      KoOnDemand element(ref, &base());
      if (int rc = set_->Append(element); rc != 0) die("Append", rc);
    }
    if (int rc = set_->SetReadAhead(readAhead_); rc != 0) die("SetReadAhead", rc);
  }
  Seen pass() override {
    if (shape_ == kSet) return setPass();
    // Each node's reference is followed as the lazy reference an application holds.
    Seen seen;
    std::vector<KoRef> stack{refs_[0]};
    KoOnDemand lazy(&base());
    while (!stack.empty()) {
      lazy.SetRef(stack.back());
      stack.pop_back();
      KoObject* object = nullptr;
      if (int rc = lazy.Get(object); rc != 0) die("KoOnDemand::Get", rc);
      const Node* node = static_cast<const Node*>(object);
      seen.add(fieldsOf(*node));
      if (node->right.objId.L != 0 || node->right.objId.H != 0) stack.push_back(node->right);
      if (node->left.objId.L != 0 || node->left.objId.H != 0) stack.push_back(node->left);
      lazy.Unget(object);
    }
    return seen;
  }
  // The application keeps the graph: one link on every node while the warm pass runs.
  void warm() override {
    KoMgr* mgr = base().GetKoMgr();
    for (KoRef ref : refs_) {
      KoObject* object = nullptr;
      if (int rc = mgr->Get(object, ref, &base(), nullptr, nullptr); rc != 0) die("Get", rc);
      held_.push_back(object);
    }
  }
  void cool() override {
    for (KoObject* object : held_) object->Forget();
    held_.clear();
  }

 private:
  // The fields a pass reads of a node.
  static Plain fieldsOf(const Node& node) {
    Plain p;
    p.a = node.a;
    p.b = node.b;
    p.text[0] = node.text.StrGet()[0];
    return p;
  }
  Seen setPass() {
    Seen seen;
    const int32_t n = set_->GetNum();
    for (int32_t i = 0; i < n; ++i) {
      KoObject* object = nullptr;
      if (int rc = set_->Get(object, i, KoSM_START, nullptr, nullptr); rc != 0) die("KoOnDemandSet::Get", rc);
      seen.add(fieldsOf(*static_cast<const Node*>(object)));
      set_->Unget(object, nullptr, nullptr);
    }
    return seen;
  }
  KoBase& base() { return db_->Base(); }
  std::string folder_;
  uint16_t readAhead_;
  Shape shape_ = kChain;
  std::unique_ptr<NodeOnDemandSet> set_;
  std::unique_ptr<quickstart::Database> db_;
  std::vector<KoRef> refs_;
  std::vector<KoObject*> held_;
};

// ---- SQLite ----

class Sqlite : public Engine {
 public:
  explicit Sqlite(const std::string& folder) : path_(folder + "/peer.sqlite") {}
  ~Sqlite() override { close(); }
  const char* name() const override { return "sqlite"; }
  void open() override {
    bool fresh = peer::fileBytes(path_) == 0;
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) die("sqlite3_open", 0);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=OFF");
    exec(("PRAGMA cache_size=-" + std::to_string(kCacheMb * 1024)).c_str());
    if (fresh) exec("CREATE TABLE nodes(id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
    if (sqlite3_prepare_v2(db_, "SELECT data FROM nodes WHERE id = ?", -1, &select_, nullptr) != SQLITE_OK)
      die("prepare", 0);
  }
  void close() override {
    if (!db_) return;
    sqlite3_finalize(select_);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  void build(uint32_t n, Shape shape) override {
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT INTO nodes(id, data) VALUES(?, ?)", -1, &insert, nullptr) != SQLITE_OK)
      die("prepare", 0);
    exec("BEGIN");
    uint8_t bytes[64];
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t size = serialise(plainOf(i, n, shape), bytes);
      sqlite3_bind_int64(insert, 1, int64_t(i) + 1);
      sqlite3_bind_blob(insert, 2, bytes, int(size), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) die("insert", i);
      sqlite3_reset(insert);
    }
    exec("COMMIT");
    sqlite3_finalize(insert);
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // One read transaction for the pass, as LMDB's: no file lock per statement.
  Seen pass() override {
    exec("BEGIN");
    Seen seen = follow([&](uint32_t at, Plain& p) {
      sqlite3_bind_int64(select_, 1, int64_t(at) + 1);
      if (sqlite3_step(select_) != SQLITE_ROW) die("select", at);
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(select_, 0));
      if (!deserialise(data, uint32_t(sqlite3_column_bytes(select_, 0)), p)) die("deserialise", at);
      sqlite3_reset(select_);
    });
    exec("COMMIT");
    return seen;
  }

 private:
  void exec(const char* sql) { sqlitepeer::exec(db_, sql); }
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

// ---- LMDB ----

class Lmdb : public Engine {
 public:
  explicit Lmdb(const std::string& folder) : path_(folder + "/peer.lmdb") {}
  ~Lmdb() override { close(); }
  const char* name() const override { return "lmdb"; }
  void open() override {
    lmdbpeer::check(mdb_env_create(&env_), "mdb_env_create");
    lmdbpeer::check(mdb_env_set_mapsize(env_, kMapSize), "mdb_env_set_mapsize");
    lmdbpeer::check(mdb_env_open(env_, path_.c_str(), MDB_NOSUBDIR | MDB_NORDAHEAD | MDB_NOSYNC, 0644), "mdb_env_open");
    MDB_txn* txn = lmdbpeer::begin(env_, 0);
    lmdbpeer::check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi_), "mdb_dbi_open");
    lmdbpeer::check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  void close() override {
    if (!env_) return;
    mdb_env_close(env_);
    env_ = nullptr;
  }
  void build(uint32_t n, Shape shape) override {
    MDB_txn* txn = lmdbpeer::begin(env_, 0);
    uint8_t bytes[64];
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t key = uint64_t(i) + 1;
      uint32_t size = serialise(plainOf(i, n, shape), bytes);
      MDB_val k{sizeof key, &key}, v{size, bytes};
      lmdbpeer::check(mdb_put(txn, dbi_, &k, &v, MDB_APPEND), "mdb_put");
    }
    lmdbpeer::check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  Seen pass() override {
    MDB_txn* txn = lmdbpeer::begin(env_, MDB_RDONLY);
    Seen seen = follow([&](uint32_t at, Plain& p) {
      uint64_t key = uint64_t(at) + 1;
      MDB_val k{sizeof key, &key}, v;
      lmdbpeer::check(mdb_get(txn, dbi_, &k, &v), "mdb_get");
      if (!deserialise(static_cast<const uint8_t*>(v.mv_data), uint32_t(v.mv_size), p)) die("deserialise", at);
    });
    mdb_txn_abort(txn);
    return seen;
  }

 private:
  std::string path_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

struct Config {
  uint32_t nodes = 100000;
  int rounds = 5;
  int repeat = 1;
  uint16_t readAhead = 50;
  std::string folder;
  std::string only;
  std::string shape;
};

Config parse(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) die(arg.c_str(), 0);
      return argv[++i];
    };
    if (arg == "--nodes") {
      c.nodes = uint32_t(std::strtoul(value(), nullptr, 10));
    } else if (arg == "--rounds") {
      c.rounds = std::atoi(value());
    } else if (arg == "--only") {
      c.only = value();
    } else if (arg == "--repeat") {
      c.repeat = std::atoi(value());
    } else if (arg == "--read-ahead") {
      c.readAhead = uint16_t(std::strtoul(value(), nullptr, 10));
    } else if (arg == "--shape") {
      c.shape = value();
    } else if (arg == "--folder") {
      c.folder = value();
    } else {
      std::fprintf(stderr, "usage: bench_lazyref [--nodes N] [--rounds R] [--folder F] [--repeat K] [--only ENGINE] [--read-ahead K] [--shape S]\n");
      std::exit(2);
    }
  }
  if (c.nodes == 0 || c.rounds < 1 || c.repeat < 1) die("options", 0);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Config config = parse(argc, argv);
  setenv("KoFLUSH_BUFFER", "0", 1);
  if (InitKOLU("lazyref_bench", nullptr) <= 0) die("InitKOLU", 0);
  std::printf("following %u references on demand, medians of %d interleaved rounds\n", config.nodes, config.rounds);
  for (Shape shape : {kChain, kTree, kSet}) {
    if (!config.shape.empty() && config.shape != kShapeNames[shape]) continue;
    const Seen want = expected(config.nodes, shape);
    std::vector<std::string> folders;
    std::vector<std::unique_ptr<Engine>> engines;
    for (int e = 0; e < 3; ++e) {
      folders.push_back(peer::scratchFolder(config.folder));
      std::string dbFolder = folders.back() + "/db";
      if (e == 0) engines.push_back(std::make_unique<Ours>(dbFolder, config.readAhead));
      if (e == 1) engines.push_back(std::make_unique<Sqlite>(folders.back()));
      if (e == 2) engines.push_back(std::make_unique<Lmdb>(folders.back()));
      engines.back()->open();
      engines.back()->build(config.nodes, shape);
      engines.back()->close();
    }
    std::map<std::string, std::vector<double>> cold, warm;
    for (int round = 0; round < config.rounds; ++round) {
      for (size_t k = 0; k < engines.size(); ++k) {
        Engine& e = *engines[(k + size_t(round)) % engines.size()];
        if (!config.only.empty() && config.only != e.name()) continue;
        peer::syncAll();
        e.open();
        e.ready();
        Stopwatch coldWatch;
        coldWatch.start();
        Seen seen = e.pass();
        coldWatch.stop();
        if (seen.nodes != want.nodes || seen.sum != want.sum) die("cold pass", long(seen.nodes));
        e.warm();
        Stopwatch warmWatch;
        for (int k = 0; k < config.repeat; ++k) {
          warmWatch.start();
          seen = e.pass();
          warmWatch.stop();
          if (seen.nodes != want.nodes || seen.sum != want.sum) die("warm pass", long(seen.nodes));
        }
        e.close();
        cold[e.name()].push_back(coldWatch.seconds());
        warm[e.name()].push_back(warmWatch.seconds() / config.repeat);
      }
    }
    std::printf("\n%s of %u nodes       cold ms   warm ms   (references followed per second, warm)\n",
                kShapeNames[shape], config.nodes);
    if (shape == kSet) std::printf("  (ours: a lazy-reference set read in order with read-ahead %u)\n", config.readAhead);
    for (const char* name : {"ours", "sqlite", "lmdb"}) {
      if (cold[name].empty()) continue;
      double c = peer::median(cold[name]) * 1e3;
      double w = peer::median(warm[name]) * 1e3;
      std::printf("  %-8s %14.1f %9.1f   %.0f\n", name, c, w, config.nodes / (w / 1e3));
    }
    double oursCold = peer::median(cold["ours"]), oursWarm = peer::median(warm["ours"]);
    if (config.only.empty())
      std::printf("  ours vs sqlite: cold %.2fx, warm %.2fx; ours vs lmdb: cold %.2fx, warm %.2fx\n",
                peer::median(cold["sqlite"]) / oursCold, peer::median(warm["sqlite"]) / oursWarm,
                peer::median(cold["lmdb"]) / oursCold, peer::median(warm["lmdb"]) / oursWarm);
    engines.clear();
    for (const std::string& f : folders) std::filesystem::remove_all(f);
  }
  DeinitKOLU();
  return 0;
}
