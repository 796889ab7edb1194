// A database folder used by two processes one after the other and at the same time: what one
// process stored, a new process finds whole; a second process opening a folder that another
// holds is admitted or refused as the two open modes' share modes say; a folder made as an older
// version made it, with one index file per class, works as a new one does.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "data/kodatafile.h"
#include "kopf/fault.h"
#include "kopf/process.h"
#include "object/kodbmgrlocal.h"
#include "object/komgr.h"
#include "quickstart/quickdb.h"
#include "support/blkbytes.h"
#include "support/tmpdir.h"

namespace {

// Object-id order: by the high, then the low surrogate.
bool idBefore(const KoObjId& a, const KoObjId& b) { return a.H != b.H ? a.H < b.H : a.L < b.L; }

using quickstart::C;
using quickstart::CAllSet;
using quickstart::D;
using quickstart::DAllSet;

struct Library {
  Library() { ok = InitKOLU("endtoend", nullptr) > 0; }
  ~Library() { DeinitKOLU(); }
  bool ok = false;
};

struct Plan {
  std::string folder;
  unsigned short mode = quickstart::kExclusive;
  int expect = 0;                  // 0: the open must succeed; 1: it must fail
  bool indexFilePerClass = false;  // the folder is made as an older version made it
};

// Makes a new folder's database what an older version made: header flag bit 0 clear, so every
// class keeps its own "%05d.idx" index file, and no shared index file; 0 or the failed step.
int keepIndexFilePerClass(const KoString& folder) {
  {
    quickstart::Database db;
    if (db.Open(folder) != 0) return 1;
    auto* manager = dynamic_cast<KoDbManagerLocal*>(db.Base().GetDbManager());
    KoDataFile* data = manager ? manager->GetDataFile() : nullptr;
    if (!data || !(data->Flags() & kHeaderSharedIndex)) return 2;
    if (data->SetFlags(static_cast<uint16_t>(data->Flags() & ~kHeaderSharedIndex)) != 0) return 3;
    if (db.Close() != 0) return 4;
  }
  std::error_code ignored;
  return std::filesystem::remove(std::string(folder.StrGet()) + "/objects.idx", ignored) ? 0 : 5;
}

// C 3 -> D 2 -> C 1 stored in an outer level, D 4 -> C 3 in a committed inner level, C 99 -> C 1
// in an aborted inner level.
int storeGraph(void* arg) {
  const auto& plan = *static_cast<const Plan*>(arg);
  Library library;
  if (!library.ok) return 10;
  const KoString folder(plan.folder.c_str());
  if (quickstart::CreateFolder(folder) != 0) return 11;
  if (int step = plan.indexFilePerClass ? keepIndexFilePerClass(folder) : 0) return 30 + step;
  quickstart::Database db;
  if (db.Open(folder) != 0) return 12;
  KoBase& base = db.Base();
  C* one = new C(&base);
  D* two = new D(&base);
  C* three = new C(&base);
  one->number = 1, one->count = 10, one->name = "one";
  two->number = 2, two->count = 20, two->name = "two", two->note = "a D", two->SetNext(one);
  three->number = 3, three->count = 30, three->name = "three", three->SetNext(two);
  if (base.BeginTransaction() != 1 || three->Store(KoDM_ALL) != 0) return 13;
  if (base.BeginTransaction() != 2) return 14;
  D* four = new D(&base);
  four->number = 4, four->count = 40, four->name = "four", four->note = "inner", four->SetNext(three);
  if (four->Store(KoDM_OBJECT) != 0 || base.CommitTransaction() != 1) return 15;
  if (base.BeginTransaction() != 2) return 16;
  C* lost = new C(&base);
  lost->number = 99, lost->name = "aborted", lost->SetNext(one);
  if (lost->Store(KoDM_OBJECT) != 0 || base.AbortTransaction() != 1) return 17;
  if (base.CommitTransaction() != 0) return 18;
  for (KoObject* o : {static_cast<KoObject*>(one), static_cast<KoObject*>(two), static_cast<KoObject*>(three),
                      static_cast<KoObject*>(four), static_cast<KoObject*>(lost)})
    o->Forget();
  return db.Close() == 0 ? 0 : 19;
}

// What storeGraph stored, found by a new process; exit codes name the check that failed.
int findGraph(void* arg) {
  const auto& plan = *static_cast<const Plan*>(arg);
  Library library;
  if (!library.ok) return 10;
  quickstart::Database db;
  if (db.Open(KoString(plan.folder.c_str())) != 0) return 11;
  KoBase& base = db.Base();
  CAllSet extent(&base);
  if (extent.GetNum() != 4) return 12;
  DAllSet ds(&base);
  if (ds.GetNum() != 2) return 13;
  std::vector<C*> found;
  C* c = nullptr;
  int rc = extent.Get(c, 0, KoSM_START);
  for (; rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) found.push_back(c);
  if (rc != KoSET_END || found.size() != 4) return 14;
  // In id order, which is the order of making.
  const int16_t numbers[] = {1, 2, 3, 4};
  const bool isD[] = {false, true, false, true};
  const int16_t next[] = {0, 1, 2, 3};
  const char* const names[] = {"one", "two", "three", "four"};
  for (size_t i = 0; i < found.size(); ++i) {
    C* o = found[i];
    if (i > 0 && !idBefore(found[i - 1]->GetObjId(), o->GetObjId())) return 20;
    if (o->number != numbers[i] || o->count != numbers[i] * 10) return 21;
    if ((dynamic_cast<D*>(o) != nullptr) != isD[i]) return 22;
    if (std::string(o->name.StrGet()) != names[i]) return 23;
    if ((o->next ? o->next->number : 0) != next[i]) return 24;
  }
  // The pointers lead to the same instances the extent gave.
  if (found[1]->next != found[0] || found[2]->next != found[1] || found[3]->next != found[2]) return 25;
  if (std::string(static_cast<D*>(found[1])->note.StrGet()) != "a D") return 26;
  for (C* o : found) extent.Unget(o, nullptr, nullptr);
  // The runtime index on C's number leads to C 3.
  CAllSet byNumber(&base);
  KoString index(quickstart::kNumberIndex);
  int16_t three = 3;
  if (byNumber.SortByIndex(index, KoSO_ASCENDING) != 0 || byNumber.GetNum() != 4) return 28;
  const char numberType = static_cast<char>(quickstart::mNumber.typeId);
  if (byNumber.FindKey(numberType, &three, 1) != 0 || byNumber.Get(c, 0, KoSM_CURRENT) != 0) return 29;
  rc = c->number == 3 && std::string(c->name.StrGet()) == "three" ? 0 : 30;
  byNumber.Unget(c, nullptr, nullptr);
  if (rc != 0) return rc;
  return db.Close() == 0 ? 0 : 27;
}

// Opens the folder (while the parent holds it) as the plan says and reports whether that went as
// expected.
int openAsPlanned(void* arg) {
  const auto& plan = *static_cast<const Plan*>(arg);
  Library library;
  if (!library.ok) return 10;
  quickstart::Database db;
  int rc = db.Open(KoString(plan.folder.c_str()), plan.mode);
  bool opened = rc == 0;
  if (opened != (plan.expect == 0)) std::fprintf(stderr, "open with mode %u answered %d\n", plan.mode, rc);
  // An admitted opener sees what the holder's folder holds.
  if (opened && CAllSet(&db.Base()).GetNum() != 4) return 13;
  if (opened && db.Close() != 0) return 11;
  return opened == (plan.expect == 0) ? 0 : 12;
}

// Opens the folder as a shared writer (while the parent reads it) and stores C 5 -> C 1.
int storeBesideReader(void* arg) {
  const auto& plan = *static_cast<const Plan*>(arg);
  Library library;
  if (!library.ok) return 10;
  quickstart::Database db;
  if (db.Open(KoString(plan.folder.c_str()), plan.mode) != 0) return 11;
  KoBase& base = db.Base();
  CAllSet extent(&base);
  C* first = nullptr;
  if (extent.Get(first, 0, KoSM_START) != 0 || first->number != 1) return 12;
  C* five = new C(&base);
  five->number = 5, five->count = 50, five->name = "five", five->SetNext(first);
  extent.Unget(first, nullptr, nullptr);
  int rc =
      base.BeginTransaction() == 1 && five->Store(KoDM_OBJECT) == 0 && base.CommitTransaction() == 0 ? 0 : 13;
  five->Forget();
  return db.Close() == 0 ? rc : 14;
}

// Deletes D 4 and stores three new D objects, which may take its block.
int replaceFourBesideReader(void* arg) {
  const auto& plan = *static_cast<const Plan*>(arg);
  Library library;
  if (!library.ok) return 10;
  quickstart::Database db;
  if (db.Open(KoString(plan.folder.c_str()), plan.mode) != 0) return 11;
  KoBase& base = db.Base();
  DAllSet extent(&base);
  D* four = nullptr;
  if (extent.Get(four, 0, KoSM_END) != 0 || four->number != 4) return 12;
  KoRef ref = four->GetRef();
  extent.Unget(four, nullptr, nullptr);
  if (base.GetKoMgr()->Delete(ref, KoDM_OBJECT, &base) != 0) return 13;
  for (int16_t n = 6; n <= 8; ++n) {
    D* d = new D(&base);
    d->number = n, d->count = int32_t(n * 10), d->name = "four", d->note = "inner";
    int rc = d->Store(KoDM_OBJECT);
    d->Forget();
    if (rc != 0) return 14;
  }
  return db.Close() == 0 ? 0 : 15;
}

int inChild(kopf::ChildFunction fn, Plan& plan) {
  kopf::ChildProcess child;
  if (!child.start(fn, &plan)) return -1;
  return child.wait();
}

TEST(TwoProcesses, ASecondProcessFindsWhatTheFirstStored) {
  kolutest::TempDir dir;
  Plan plan{dir.file("db")};
  ASSERT_EQ(inChild(storeGraph, plan), 0);
  ASSERT_EQ(inChild(findGraph, plan), 0);
  // A new database keeps one index file for all its classes; its dictionary keeps its own.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(plan.folder))
    files.insert(e.path().filename().string());
  for (const char* name : {"objects.dat", "objects.idx", "_objects.dat", "_objects.idx"})
    EXPECT_TRUE(files.count(name)) << name;
  for (const std::string& name : files) EXPECT_FALSE(name.size() == 9 && name.substr(5) == ".idx") << name;
}

// Opening a folder only to read, and reading every object of it, writes nothing: each of its
// files stays as it was, byte for byte.
TEST(TwoProcesses, AReadOnlyOpenLeavesEveryFileAsItWas) {
  kolutest::TempDir dir;
  Plan plan{dir.file("db")};
  ASSERT_EQ(inChild(storeGraph, plan), 0);
  Library library;
  ASSERT_TRUE(library.ok);
  auto snapshot = [&plan]() {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : std::filesystem::directory_iterator(plan.folder))
      if (e.is_regular_file()) files[e.path().filename().string()] = kolutest::fileBytes(e.path().string());
    return files;
  };
  const auto before = snapshot();
  ASSERT_TRUE(before.count("objects.idx") && before.count("objects.dat"));
  for (unsigned short mode : {KoOPEN_READONLY, static_cast<unsigned short>(KoOPEN_READONLY | KoOPEN_SHARED_WRITE)}) {
    SCOPED_TRACE(mode);
    // A plan that fails nothing counts the writes the file layer is asked for.
    kopf::FaultPlan::arm(kopf::FaultPlan{});
    quickstart::Database reader;
    ASSERT_EQ(reader.Open(KoString(plan.folder.c_str()), mode), 0);
    CAllSet extent(&reader.Base());
    EXPECT_EQ(extent.GetNum(), 4);
    C* c = nullptr;
    int rc = extent.Get(c, 0, KoSM_START);
    for (; rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) extent.Unget(c, nullptr, nullptr);
    EXPECT_EQ(rc, KoSET_END);
    ASSERT_EQ(reader.Close(), 0);
    EXPECT_EQ(kopf::FaultPlan::writesSeen(), 0);
    EXPECT_EQ(kopf::FaultPlan::growsSeen(), 0);
    kopf::FaultPlan::disarm();
    const auto after = snapshot();
    for (const auto& [name, bytes] : before) {
      auto it = after.find(name);
      ASSERT_NE(it, after.end()) << name;
      EXPECT_TRUE(it->second == bytes) << name << " changed";
    }
  }
}

TEST(TwoProcesses, ASecondOpenIsAdmittedAsTheShareModesSay) {
  kolutest::TempDir dir;
  Plan plan{dir.file("db")};
  ASSERT_EQ(inChild(storeGraph, plan), 0);
  Library library;
  ASSERT_TRUE(library.ok);
  struct Case {
    unsigned short held, asked;
    int expect;
  };
  // Shared access needs both bits: 0x04 alone still opens the data file exclusively. A shared
  // writer lets others read only, so a second shared writer is refused; a shared reader lets
  // others read and write.
  constexpr unsigned short kExclusive = quickstart::kExclusive;
  constexpr unsigned short kWriter = KoOPEN_SHARED | KoOPEN_SHARED_WRITE;
  constexpr unsigned short kReader = KoOPEN_READONLY | KoOPEN_SHARED_WRITE;
  const Case cases[] = {
      {kExclusive, kExclusive, 1}, {kExclusive, kWriter, 1}, {kExclusive, kReader, 1},
      {kWriter, kExclusive, 1},    {kReader, kExclusive, 1}, {KoOPEN_SHARED, KoOPEN_SHARED, 1},
      {kWriter, kWriter, 1},       {kWriter, kReader, 0},    {kReader, kWriter, 0},
      {kReader, kReader, 0},
  };
  for (const Case& c : cases) {
    quickstart::Database held;
    ASSERT_EQ(held.Open(KoString(plan.folder.c_str()), c.held), 0);
    Plan second{plan.folder, c.asked, c.expect};
    EXPECT_EQ(inChild(openAsPlanned, second), 0)
        << "held with mode " << c.held << ", asked with mode " << c.asked << ": expected "
        << (c.expect ? "a refusal" : "an open");
    EXPECT_EQ(held.Close(), 0);
  }
}

// A folder holding the graph, made by a child, and this process reading it while a writer in
// another process may change it.
struct ReaderBesideWriter : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(inChild(storeGraph, plan), 0);
    ASSERT_TRUE(library.ok);
    ASSERT_EQ(reader.Open(KoString(plan.folder.c_str()), KoOPEN_READONLY | KoOPEN_SHARED_WRITE), 0);
  }
  void TearDown() override { EXPECT_EQ(reader.Close(), 0); }
  // Runs the writer's step in a child that opens the folder shared beside the reader.
  int besideReader(kopf::ChildFunction step) {
    Plan writer{plan.folder, KoOPEN_SHARED | KoOPEN_SHARED_WRITE, 0};
    return inChild(step, writer);
  }
  // The numbers of C's extent in its order, each object shown to the visitor first.
  std::vector<int16_t> walk(const std::function<void(C*)>& visit = nullptr) {
    std::vector<int16_t> numbers;
    CAllSet extent(&reader.Base());
    C* c = nullptr;
    int rc = extent.Get(c, 0, KoSM_START);
    for (; rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) {
      numbers.push_back(c->number);
      if (visit) visit(c);
      extent.Unget(c, nullptr, nullptr);
    }
    EXPECT_EQ(rc, KoSET_END);
    return numbers;
  }

  kolutest::TempDir dir;
  Plan plan{dir.file("db")};
  Library library;
  quickstart::Database reader;
};

TEST_F(ReaderBesideWriter, AReaderSeesWhatASharedWriterBesideItStored) {
  CAllSet extent(&reader.Base());
  ASSERT_EQ(extent.GetNum(), 4);
  ASSERT_EQ(besideReader(storeBesideReader), 0);
  EXPECT_EQ(extent.GetNum(), 5);
  const std::vector<int16_t> numbers = walk([](C* c) {
    if (c->number == 5) {
      EXPECT_EQ(c->next ? c->next->number : 0, 1);
    }
  });
  EXPECT_EQ(numbers, (std::vector<int16_t>{1, 2, 3, 4, 5}));
}

// The reader found the objects' records once; a writer beside it then deletes one and stores
// others that may take its block. Loads by references without block ids still answer what the
// object-id index says, not what the reader found before.
TEST_F(ReaderBesideWriter, AReaderLoadsWhatTheIndexSaysAfterAWriterReusedABlock) {
  KoMgr* mgr = reader.Base().GetKoMgr();
  std::vector<KoRef> refs;
  ASSERT_EQ(walk([&](C* c) { refs.push_back(c->GetRef()); }), (std::vector<int16_t>{1, 2, 3, 4}));
  auto unplaced = [&](size_t i) {
    KoRef ref = refs[i];
    ref.objId.B = 0;
    return ref;
  };
  for (size_t i = 0; i < refs.size(); ++i) {
    KoRef ref = unplaced(i);
    KoObject* object = nullptr;
    ASSERT_EQ(mgr->Get(object, ref, &reader.Base(), nullptr, nullptr), 0);
    object->Forget();
  }
  ASSERT_EQ(besideReader(replaceFourBesideReader), 0);
  // The load asks the object-id index before anything else brought the reader up to the
  // writer's changes: the index still answers that the object is gone.
  KoRef four = unplaced(3);
  KoObject* object = nullptr;
  EXPECT_EQ(mgr->Get(object, four, &reader.Base(), nullptr, nullptr), kKoMgrNotStored);
  EXPECT_EQ(walk(), (std::vector<int16_t>{1, 2, 3, 6, 7, 8}));
  for (size_t i = 0; i < 3; ++i) {
    KoRef ref = unplaced(i);
    ASSERT_EQ(mgr->Get(object, ref, &reader.Base(), nullptr, nullptr), 0) << i;
    EXPECT_EQ(dynamic_cast<C*>(object)->number, int16_t(i + 1));
    object->Forget();
  }
}

TEST(TwoProcesses, AnOlderFolderWithAnIndexFilePerClassWorks) {
  kolutest::TempDir dir;
  Plan plan{dir.file("db")};
  plan.indexFilePerClass = true;
  ASSERT_EQ(inChild(storeGraph, plan), 0);
  ASSERT_EQ(inChild(findGraph, plan), 0);
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(plan.folder))
    files.insert(e.path().filename().string());
  for (const char* name : {"objects.dat", "00100.idx", "00101.idx", "_objects.dat", "_objects.idx"})
    EXPECT_TRUE(files.count(name)) << name;
  EXPECT_FALSE(files.count("objects.idx"));
}

}  // namespace
