// Crash safety of objects: a child stores graphs of C and D objects that point to each other and
// deletes older graphs, inside nested application transactions (one inner level committed, one
// aborted) with the redo log on. It is killed with SIGKILL at random moments, and ended at every
// write of two outermost commits (a database's first, and a later one that deletes a graph too).
// After each end the parent reopens the folder and checks that exactly the committed
// transactions are there: every object loads whole, through the object-id index and through the
// runtime index on C's number, nothing of an aborted level or of an unfinished commit is
// visible, and the blocks and free lists of the data file and of the index file account for
// every granule.
//
// 200 kills (KOLU_CRASH_ROUNDS raises the count) take about half a minute under the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "block/blkfile.h"
#include "block/blkformat.h"
#include "file/granfile.h"
#include "kopf/process.h"
#include "quickstart/quickdb.h"
#include "support/blkcheck.h"
#include "support/crashprogress.h"
#include "support/crashrounds.h"
#include "support/folderroot.h"
#include "support/tmpdir.h"

namespace {

// Object-id order: by the high, then the low surrogate.
bool idBefore(const KoObjId& a, const KoObjId& b) { return a.H != b.H ? a.H < b.H : a.L < b.L; }

using quickstart::C;
using quickstart::CAllSet;
using quickstart::D;

constexpr int32_t kPerTxn = 100;        // count of object j of transaction t: t * 100 + j
constexpr int32_t kAbortedJ = 50;       // the object of the aborted inner level
constexpr uint32_t kDeleteBack = 2;     // a transaction deletes the graph stored this far back
constexpr uint32_t kKeptEvery = 5;      // ... unless that transaction's number is a multiple of this
constexpr int kChildDone = 0;
constexpr int kChildKilled = 128 + 9;
constexpr int64_t kMaxWrites = 10000;  // a commit of a few objects makes far fewer

uint32_t graphSize(uint32_t txn) { return 1 + txn % 4; }
bool deletedLater(uint32_t txn, uint32_t last) { return txn % kKeptEvery != 0 && txn + kDeleteBack <= last; }

// The objects after the first n transactions: count -> (number, is a D, count of next or 0).
struct Expected {
  int16_t number;
  bool isD;
  int32_t next;
};
std::map<int32_t, Expected> modelAfter(uint32_t n) {
  std::map<int32_t, Expected> model;
  for (uint32_t t = 1; t <= n; ++t) {
    if (deletedLater(t, n)) continue;
    for (uint32_t j = 0; j < graphSize(t); ++j) {
      int32_t count = int32_t(t) * kPerTxn + int32_t(j);
      model[count] = {int16_t(j), j % 2 == 1, j == 0 ? 0 : count - 1};
    }
  }
  return model;
}

// Appended rather than concatenated: gcc 12 at -O2 warns wrongly on a literal + std::string.
std::string nameOf(int32_t count) { return std::string("o").append(std::to_string(count)); }

// The root of a process, reading the folder's configuration.
struct Library : kolutest::FolderRoot {
  explicit Library(const std::string& folder) : FolderRoot("objcrash", folder) {}
};

struct ChildArgs {
  std::string folder;
  uint32_t stopAfter;  // the child ends after committing this transaction (0: never)
};

// What the child keeps of the graphs it may still delete.
using Graphs = std::map<uint32_t, std::vector<C*>>;

int runTxn(KoBase& base, uint32_t t, Graphs& graphs) {
  if (base.BeginTransaction() != 1) return 20;
  if (t > kDeleteBack && (t - kDeleteBack) % kKeptEvery != 0) {
    auto old = graphs.find(t - kDeleteBack);
    if (old == graphs.end()) return 21;
    for (C* c : old->second)
      if (int rc = c->Delete(KoDM_OBJECT); rc != 0) {
        std::fprintf(stderr, "delete of object %d (block %u) answered %d\n", c->count, c->GetObjId().B, rc);
        return 22;
      }
  }
  if (base.BeginTransaction() != 2) return 23;
  std::vector<C*>& made = graphs[t];
  for (uint32_t j = 0; j < graphSize(t); ++j) {
    C* c = j % 2 ? new D(&base) : new C(&base);
    c->count = int32_t(t) * kPerTxn + int32_t(j);
    c->number = int16_t(j);
    c->name = nameOf(c->count).c_str();
    c->SetNext(j == 0 ? nullptr : made.back());
    made.push_back(c);
  }
  // The last object reaches the whole chain.
  if (made.back()->Store(KoDM_ALL) != 0) return 24;
  if (base.CommitTransaction() != 1) return 25;
  if (base.BeginTransaction() != 2) return 26;
  C* lost = new C(&base);
  lost->count = int32_t(t) * kPerTxn + kAbortedJ;
  lost->name = "aborted";
  lost->SetNext(made.front());
  if (lost->Store(KoDM_OBJECT) != 0) return 27;
  if (base.AbortTransaction() != 1) return 28;
  lost->Forget();
  if (base.CommitTransaction() != 0) return 29;
  auto gone = graphs.find(t - kDeleteBack);
  if (gone != graphs.end() && (t - kDeleteBack) % kKeptEvery != 0) {
    for (C* c : gone->second) c->Forget();
    graphs.erase(gone);
  }
  return 0;
}

// Runs transactions until stopAfter (or forever), reporting each once it is committed.
int childMain(void* arg) {
  const auto& args = *static_cast<const ChildArgs*>(arg);
  Library library(args.folder);
  if (!library.ok) return 10;
  quickstart::Database db;
  if (db.Open(KoString((args.folder + "/db").c_str())) != 0) return 11;
  KoBase& base = db.Base();
  // The last committed transaction's objects are never deleted yet: the highest count names it.
  Graphs graphs;
  uint32_t last = 0;
  {
    CAllSet extent(&base);
    C* c = nullptr;
    int rc = extent.Get(c, 0, KoSM_START);
    for (; rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) {
      uint32_t t = uint32_t(c->count / kPerTxn);
      last = std::max(last, t);
      graphs[t].push_back(c);
    }
    if (rc != KoSET_END) return 12;
  }
  for (auto& [t, objects] : graphs) std::sort(objects.begin(), objects.end(), [](C* a, C* b) { return a->count < b->count; });
  if (last > kolutest::lastProgress(args.folder)) kolutest::appendProgress(args.folder, last);
  for (uint32_t t = last + 1; args.stopAfter == 0 || t <= args.stopAfter; ++t) {
    if (int rc = runTxn(base, t, graphs); rc != 0) return rc;
    kolutest::appendProgress(args.folder, t);
  }
  for (auto& [t, objects] : graphs)
    for (C* c : objects) c->Forget();
  return db.Close() == 0 ? kChildDone : 13;
}

// Reopens the folder and checks it holds exactly the first n transactions, n being one of
// committed and committed + 1 (a commit that was durable before the child could report it).
// Answers n.
uint32_t verify(const std::string& folder, uint32_t committed, const std::set<uint32_t>& otherBlocks) {
  Library library(folder);
  EXPECT_TRUE(library.ok);
  std::set<uint32_t> objectBlocks;
  std::map<int32_t, KoObjId> ids;
  uint32_t n = 0;
  {
    quickstart::Database db;
    int opened = db.Open(KoString((folder + "/db").c_str()));
    EXPECT_EQ(opened, 0);
    if (opened != 0) return committed;
    KoBase& base = db.Base();
    std::map<int32_t, C*> found;
    CAllSet extent(&base);
    C* c = nullptr;
    KoObjId previous;
    int rc = extent.Get(c, 0, KoSM_START);
    for (; rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) {
      EXPECT_TRUE(found.emplace(c->count, c).second) << "object " << c->count << " twice in the extent";
      EXPECT_TRUE(idBefore(previous, c->GetObjId())) << "object " << c->count << " out of id order";
      previous = c->GetObjId();
      n = std::max(n, uint32_t(c->count / kPerTxn));
    }
    EXPECT_EQ(rc, KoSET_END);
    EXPECT_TRUE(n == committed || n == committed + 1) << "the folder holds transaction " << n << ", the child reported "
                                                      << committed;
    std::map<int32_t, Expected> model = modelAfter(n);
    EXPECT_EQ(extent.GetNum(), int32_t(model.size()));
    for (const auto& [count, want] : model) {
      auto it = found.find(count);
      if (it == found.end()) {
        ADD_FAILURE() << "committed object " << count << " is missing";
        continue;
      }
      C* o = it->second;
      EXPECT_EQ(o->number, want.number) << count;
      EXPECT_EQ(dynamic_cast<D*>(o) != nullptr, want.isD) << count;
      EXPECT_STREQ(o->name.StrGet(), nameOf(count).c_str());
      EXPECT_EQ(o->next ? o->next->count : 0, want.next) << count;
      objectBlocks.insert(o->GetObjId().B);
      ids[count] = o->GetObjId();
    }
    for (const auto& [count, o] : found)
      EXPECT_TRUE(model.count(count)) << "object " << count << " is there but was never committed";

    // The runtime index holds one entry per object, each leading to it.
    CAllSet byNumber(&base);
    KoString index(quickstart::kNumberIndex);
    EXPECT_EQ(byNumber.SortByIndex(index, KoSO_ASCENDING), 0);
    EXPECT_EQ(byNumber.GetNum(), int32_t(model.size()));
    std::set<int32_t> indexed;
    int16_t lastNumber = -1;
    for (rc = byNumber.Get(c, 0, KoSM_START); rc == 0; rc = byNumber.Get(c, 1, KoSM_CURRENT)) {
      EXPECT_TRUE(indexed.insert(c->count).second);
      EXPECT_LE(lastNumber, c->number);
      lastNumber = c->number;
      byNumber.Unget(c, nullptr, nullptr);
    }
    EXPECT_EQ(rc, KoSET_END);
    EXPECT_EQ(indexed.size(), model.size());
    for (auto& [count, o] : found) extent.Unget(o, nullptr, nullptr);
    EXPECT_EQ(db.Close(), 0);
  }
  BlkFile* f = nullptr;
  int rc = blkopen(&f, (folder + "/db/objects.dat").c_str(), blk::kModeRead, 0, nullptr);
  EXPECT_GE(rc, 0);
  if (rc < 0) return n;
  std::set<uint32_t> live = kolutest::dataBlockIds(f);
  for (uint32_t b : objectBlocks) EXPECT_TRUE(live.count(b)) << "object block " << b << " is not live";
  std::set<uint32_t> rest;
  for (uint32_t b : live)
    if (!objectBlocks.count(b)) rest.insert(b);
  if (!otherBlocks.empty()) {
    EXPECT_EQ(rest, otherBlocks) << "blocks beside the objects changed";
  }
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(f, live);
  EXPECT_TRUE(report.ok) << report.problem;
  blkclose(&f);
  // The index file shared by the classes, whose runtime index tree the first store makes.
  if (blkopen(&f, (folder + "/db/objects.idx").c_str(), blk::kModeRead, 0, nullptr) >= 0) {
    report = kolutest::checkBlockFile(f, kolutest::dataBlockIds(f));
    EXPECT_TRUE(report.ok) << "objects.idx: " << report.problem;
    blkclose(&f);
  } else {
    ADD_FAILURE() << "objects.idx does not open";
  }
  return n;
}

// A folder with a fresh database, and the blocks of its data file that hold no object.
std::set<uint32_t> createFolder(const std::string& folder) {
  EXPECT_TRUE(kolutest::WriteRecoveryConfig(folder));
  {
    Library library(folder);
    const char* step = "";
    int rc = quickstart::CreateFolder(KoString((folder + "/db").c_str()), &step);
    EXPECT_EQ(rc, 0) << step;
  }
  BlkFile* f = nullptr;
  std::set<uint32_t> blocks;
  if (blkopen(&f, (folder + "/db/objects.dat").c_str(), blk::kModeRead, 0, nullptr) >= 0) {
    blocks = kolutest::dataBlockIds(f);
    blkclose(&f);
  }
  return blocks;
}

TEST(ObjectCrashTest, KilledAtRandomMomentsKeepsExactlyTheCommittedObjects) {
  kolutest::TempDir dir;
  std::set<uint32_t> otherBlocks = createFolder(dir.path());
  ASSERT_FALSE(HasFailure());
  ChildArgs args{dir.path(), 0};
  const int rounds = kolutest::crashRounds(200);
  const kolutest::KillReport report = kolutest::killAtRandomMoments(
      dir.path(), rounds, 20, 20261227, childMain, &args, nullptr, [&](int status, uint32_t reported) -> int64_t {
        EXPECT_EQ(status, kChildKilled) << "the child ended on its own with " << status;
        const uint32_t held = verify(dir.path(), reported, otherBlocks);
        return ::testing::Test::HasFailure() ? -1 : int64_t(held);
      });
  ASSERT_FALSE(HasFailure()) << "round " << report.rounds;
  EXPECT_GT(report.withProgress, rounds / 4);
  RecordProperty("transactions", int(report.held));
}

// The outermost commit of a database's first transaction, which makes the runtime index's tree,
// and one after ten transactions, which deletes a graph too.
TEST(ObjectCrashTest, EndingAtEveryWriteOfAnOutermostCommitKeepsItAllOrNothing) {
  for (uint32_t before : {0u, 2 * kKeptEvery + 1}) {
    SCOPED_TRACE("after " + std::to_string(before) + " transactions");
    kolutest::TempDir dir;
    std::set<uint32_t> otherBlocks = createFolder(dir.path());
    ASSERT_FALSE(HasFailure());
    if (before == 0) {
      kolutest::appendProgress(dir.path(), 0);
    } else {
      ChildArgs setup{dir.path(), before};
      kopf::ChildProcess child;
      ASSERT_TRUE(child.start(childMain, &setup));
      ASSERT_EQ(child.wait(), kChildDone);
    }
    ChildArgs args{dir.path(), before + 1};
    const int64_t n = kolutest::endAtEveryWrite(
        dir, "db", childMain, &args,
        kolutest::checkEachEndedWrite([&] { verify(dir.path(), before, otherBlocks); }),
        kMaxWrites);
    ASSERT_FALSE(HasFailure());
    EXPECT_LT(n, kMaxWrites) << "the run never got through";
    EXPECT_GT(n, 4);
    RecordProperty("crash_points_after_" + std::to_string(before), int(n));
  }
}

// The first granule of the folder's data file that the block checker cannot account for; "" when
// every granule is a live block's, a free-list page's or a listed free run's.
std::string granuleProblem(const std::string& folder) {
  BlkFile* f = nullptr;
  if (blkopen(&f, (folder + "/db/objects.dat").c_str(), blk::kModeRead, 0, nullptr) < 0) return "no data file";
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(f, kolutest::dataBlockIds(f));
  blkclose(&f);
  return report.ok ? "" : report.problem;
}

// Without a kill the space of deleted objects is accounted for: stores and deletes with and
// without application transactions, and the crash test's transactions run by two processes one
// after the other.
TEST(ObjectSpaceTest, StoresAndDeletesLeaveEveryGranuleAccounted) {
  kolutest::TempDir dir;
  createFolder(dir.path());
  for (int variant = 0; variant < 4; ++variant) {
    Library library(dir.path());
    quickstart::Database db;
    ASSERT_EQ(db.Open(KoString((dir.path() + "/db").c_str())), 0);
    KoBase& base = db.Base();
    std::vector<C*> made;
    const bool nested = (variant & 1) != 0, deleteNested = (variant & 2) != 0;
    if (nested) base.BeginTransaction();
    for (int i = 0; i < 10; ++i) {
      C* c = new C(&base);
      c->count = 1000 * variant + i;
      c->name = "x";
      ASSERT_EQ(c->Store(KoDM_OBJECT), 0);
      made.push_back(c);
    }
    if (nested) base.CommitTransaction();
    if (deleteNested) base.BeginTransaction();
    for (C* c : made) ASSERT_EQ(c->Delete(KoDM_OBJECT), 0);
    if (deleteNested) base.CommitTransaction();
    for (C* c : made) c->Forget();
    ASSERT_EQ(db.Close(), 0);
    EXPECT_EQ(granuleProblem(dir.path()), "") << "variant " << variant;
  }
}

TEST(ObjectSpaceTest, GraphsStoredAndDeletedByTwoProcessesLeaveEveryGranuleAccounted) {
  for (uint32_t upto : {8u, 11u}) {
    kolutest::TempDir d2;
    createFolder(d2.path());
    ChildArgs args{d2.path(), upto};
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(childMain, &args));
    ASSERT_EQ(child.wait(), 0);
    ChildArgs more{d2.path(), upto + 1};
    kopf::ChildProcess second;
    ASSERT_TRUE(second.start(childMain, &more));
    ASSERT_EQ(second.wait(), 0);
    EXPECT_EQ(granuleProblem(d2.path()), "") << "after " << upto + 1 << " transactions";
  }
}
}  // namespace
