// The lock model's hot paths: a shared lock and its unlock on each of 10^5 distinct objects
// (target: 2 million pairs per second on one core), the release of a client that holds 10^4
// locks (target: under 2 ms), and a deep lock over a stored tree of 10^4 objects (target: under
// 10 ms), with the objects held by the application and with every record read by the lock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lock/kodesctab.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"
#include "peerrun.h"
#include "quickstart/quickdb.h"
#include "support/fakelocksite.h"

namespace {

constexpr uint32_t kObjects = 100000;
constexpr uint32_t kHeld = 10000;

std::vector<KoRef> objectRefs(uint32_t count, bool shuffled) {
  std::vector<KoRef> refs;
  refs.reserve(count);
  for (uint32_t i = 1; i <= count; ++i) refs.push_back(kolutest::fakeLockRef(i));
  if (shuffled) std::shuffle(refs.begin(), refs.end(), std::mt19937(7));
  return refs;
}

int lockShared(KoObjectDescTable& table, KoClientRef client, const KoRef& ref) {
  KoLockDesc lock(KoLM_SHARED, KoDM_OBJECT, client);
  KoAcquireRequest request;
  request.ref = &ref;
  request.client = client;
  request.lock = &lock;
  return table.Acquire(request);
}

// Every object locked, then every object unlocked; one pair per object.
void BM_LockUnlockShared(benchmark::State& state) {
  kolutest::FakeLockSite site;
  KoClientSession client(1, "bench");
  site.client = &client;
  KoObjectDescTable table(&site);
  std::vector<KoRef> refs = objectRefs(kObjects, state.range(0) != 0);
  KoLockSpec spec(KoLM_SHARED, KoDM_OBJECT);
  for (auto _ : state) {
    for (const KoRef& ref : refs) benchmark::DoNotOptimize(lockShared(table, &client, ref));
    for (const KoRef& ref : refs) benchmark::DoNotOptimize(table.Unlock(&ref, &spec, nullptr));
  }
  if (table.Count() != 0) state.SkipWithError("descriptors left behind");
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_LockUnlockShared)->Arg(0)->Arg(1)->ArgName("shuffled")->Unit(benchmark::kMillisecond);

// One object locked and unlocked at a time, so the table stays small.
void BM_LockUnlockSharedOneByOne(benchmark::State& state) {
  kolutest::FakeLockSite site;
  KoClientSession client(1, "bench");
  site.client = &client;
  KoObjectDescTable table(&site);
  std::vector<KoRef> refs = objectRefs(kObjects, true);
  KoLockSpec spec(KoLM_SHARED, KoDM_OBJECT);
  for (auto _ : state) {
    for (const KoRef& ref : refs) {
      benchmark::DoNotOptimize(lockShared(table, &client, ref));
      benchmark::DoNotOptimize(table.Unlock(&ref, &spec, nullptr));
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_LockUnlockSharedOneByOne)->Unit(benchmark::kMillisecond);

// A client holding 10^4 locks leaves, alone or beside another client's 10^4 locks on other
// objects.
void BM_ReleaseClient(benchmark::State& state) {
  kolutest::FakeLockSite site;
  KoClientSession leaving(1, "leaving");
  KoClientSession staying(2, "staying");
  KoObjectDescTable table(&site);
  uint32_t others = static_cast<uint32_t>(state.range(0));
  std::vector<KoRef> refs = objectRefs(kHeld + others, true);
  for (uint32_t i = kHeld; i < kHeld + others; ++i) lockShared(table, &staying, refs[i]);
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t i = 0; i < kHeld; ++i) lockShared(table, &leaving, refs[i]);
    state.ResumeTiming();
    benchmark::DoNotOptimize(table.ReleaseClient(&leaving));
  }
  if (table.Count() != static_cast<int>(others)) state.SkipWithError("wrong descriptors left");
}
BENCHMARK(BM_ReleaseClient)->Arg(0)->Arg(kHeld)->ArgName("others")->Unit(benchmark::kMicrosecond);

// A node of the tree: two pointers to its children.
class Node : public KoObject {
 public:
  // The first application class of a new dictionary takes number 100.
  static inline KoClassId classId{uint16_t(100), 0};
  explicit Node(KoBase* base = nullptr) : KoObject(base) {}
  Node(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  ~Node() override {
    if (left) left->Forget();
    if (right) right->Forget();
  }
  KoClassId GetClassId() const override { return classId; }
  static int Offsets(KoClassId& cls, int i) {
    static const int offsets[] = {KO_MEMBER_OFFSET(Node, number), KO_MEMBER_OFFSET(Node, left),
                                  KO_MEMBER_OFFSET(Node, right)};
    return cls == classId && i >= 0 && i < 3 ? offsets[i] : 0;
  }
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new Node(base, id, tuple));
  }
  int32_t number = 0;
  Node* left = nullptr;
  Node* right = nullptr;
};

const KoStaticMember mNumber{&KoTypeMemberFactory, "number", 1, 1, 1, 0, nullptr, 2, 1};
const KoStaticMember mLeft{&KoPersClassMemberFactory, "left", 2, 1, 1, 0x8, "Node", 100, 1};
const KoStaticMember mRight{&KoPersClassMemberFactory, "right", 2, 1, 1, 0x8, "Node", 100, 1};
const KoStaticMember* const kNodeMembers[] = {&mNumber, &mLeft, &mRight};
const KoStaticSystemClass sNode{&KoMetaPersClassFactory, nullptr, nullptr, 0, &Node::classId, "Node", 1, 3, 3,
                                kNodeMembers, {1, "KoObject"}};
KoFactoryTab nodeTable[] = {
    {&Node::classId, &Node::Factory, &Node::Offsets, sizeof(Node), nullptr, &sNode},
    {nullptr, nullptr, nullptr, 0, nullptr},
};
const KoStaticSystemClass* const kNodeClasses[] = {&sNode, nullptr};

constexpr uint32_t kTreeNodes = 10000;

[[noreturn]] void fail(const char* step, int rc) {
  std::fprintf(stderr, "deep lock bench: %s failed (%d)\n", step, rc);
  std::exit(1);
}

// A folder holding a binary tree of kTreeNodes nodes (node i has children 2i+1 and 2i+2).
class TreeFolder {
 public:
  TreeFolder() {
    folder_ = peer::scratchFolder("");
    const char* step = "";
    if (int rc = KoCreateClassDatabase(KoString(folder_.c_str()), kNodeClasses, nullptr, &step); rc != 0)
      fail(step, rc);
    Open();
    std::vector<Node*> nodes;
    for (uint32_t i = 0; i < kTreeNodes; ++i) {
      nodes.push_back(new Node(&Base()));
      nodes.back()->number = static_cast<int32_t>(i);
    }
    for (uint32_t i = 0; i < kTreeNodes; ++i) {
      for (uint32_t child : {2 * i + 1, 2 * i + 2}) {
        if (child >= kTreeNodes) continue;
        nodes[child]->Remember();
        (child % 2 == 1 ? nodes[i]->left : nodes[i]->right) = nodes[child];
      }
    }
    if (Base().BeginTransaction() != 1) fail("BeginTransaction", 0);
    for (Node* node : nodes)
      if (int rc = node->Store(KoDM_OBJECT); rc != 0) fail("Store", rc);
    if (int rc = Base().CommitTransaction(); rc != 0) fail("CommitTransaction", rc);
    root_ = nodes[0]->GetRef();
    for (Node* node : nodes) node->Forget();
    Close();
  }
  ~TreeFolder() {
    Close();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  void Open() {
    db_ = std::make_unique<quickstart::Database>(nodeTable);
    if (int rc = db_->Open(KoString(folder_.c_str())); rc != 0) fail("open", rc);
  }
  void Close() {
    if (db_) db_->Close();
    db_.reset();
  }
  KoBase& Base() { return db_->Base(); }
  const KoRef& Root() const { return root_; }

 private:
  std::string folder_;
  std::unique_ptr<quickstart::Database> db_;
  KoRef root_;
};

// Deep lock and unlock of the whole tree from its root. held: the application holds every node
// (their descriptors know the references); otherwise each lock reads every record.
void BM_DeepLockTree(benchmark::State& state) {
  if (InitKOLU("lock_bench", nullptr) < 0) fail("InitKOLU", -1);
  {
    TreeFolder tree;
    tree.Open();
    KoMgr* mgr = tree.Base().GetKoMgr();
    KoDbManager* manager = tree.Base().GetDbManager();
    std::vector<KoObject*> held;
    if (state.range(0) != 0) {
      KoObject* first = nullptr;
      KoRef ref = tree.Root();
      if (int rc = mgr->Get(first, ref, &tree.Base(), nullptr, nullptr); rc != 0) fail("Get", rc);
      held.push_back(first);
    }
    KoLockSpec spec(KoLM_UPDATE, KoDM_ALL);
    for (auto _ : state) {
      if (int rc = manager->Lock(tree.Root(), &spec); rc != 0) fail("Lock", rc);
      state.PauseTiming();
      if (manager->GetObjectDescTable()->Count() < static_cast<int>(kTreeNodes)) fail("lock count", 0);
      state.ResumeTiming();
      if (int rc = manager->Unlock(tree.Root(), &spec); rc != 0) fail("Unlock", rc);
    }
    for (KoObject* object : held) object->Forget();
    state.SetItemsProcessed(state.iterations() * kTreeNodes);
  }
  DeinitKOLU();
}
BENCHMARK(BM_DeepLockTree)->Arg(0)->Arg(1)->ArgName("held")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
