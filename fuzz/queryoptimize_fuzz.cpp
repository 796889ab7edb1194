// Compiles a chain of query streams from untrusted bytes (layout in querychain.h) for a class
// with simple and compound runtime indexes, some through an embedded class, and runs the
// optimiser on the tree as the local executor and the object-set query do: sort slots paired
// across OR branches, preparation with index choice, and preparation for objects in memory.
// Every status must leave a well-formed tree: a root without parent, every child linked back
// to its parent, no removed node reachable, sort slots below the sort count.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/komember.h"
#include "dict/kometatype.h"
#include "kocore/koqplan.h"
#include "kocore/koqtree.h"
#include "querychain.h"
#include "support/indexentries.h"

namespace {

// The class ids the chain gives its first two queries: the class queried and the embedded class.
const KoClassId kRowId(1, 1);
const KoClassId kPartId(2, 1);
constexpr int16_t kTextSignificance = 4;
constexpr int kSortPairsFail = -2104;
constexpr int kSortUnderOr = 2104;

KoTypeMember* TypeMember(const char* name, KoTypeId type) {
  auto* m = new KoTypeMember();
  m->membername = name;
  m->typeId = type;
  m->accmeth = KoACC_EMBEDDED;
  return m;
}

// Row: s (short), l (long), t (text), p (embedded Part: a short, t text); indexes on s, the
// compound (s, l, t) and the compound (p.a, s).
struct Classes : kolutest::IndexEntries {
  Classes() {
    part = new KoMetaNonPersClass();
    part->descid = kPartId;
    part->typeName = "Part";
    part->Assign(&dict);
    part->AppendMember(TypeMember("a", 1));
    part->AppendMember(TypeMember("t", 11));
    row = new KoMetaPersClass();
    row->descid = kRowId;
    row->typeName = "Row";
    row->Assign(&dict);
    indexed = row;
    row->AppendMember(TypeMember("s", 1));
    row->AppendMember(TypeMember("l", 2));
    row->AppendMember(TypeMember("t", 11));
    auto* pm = new KoNonPersClassMember();
    pm->membername = "p";
    pm->linkname = "Part";
    pm->accmeth = KoACC_EMBEDDED;
    row->AppendMember(pm);
    Index("RowS", Member("s"));
    KoIdxCompoundEntry* slt = Compound();
    slt->Append(Member("s"));
    slt->Append(Member("l"));
    slt->Append(Member("t", kTextSignificance));
    Index("RowSLT", slt);
    KoIdxCompoundEntry* pas = Compound();
    pas->Append(Through("p", Member("a")));
    pas->Append(Member("s"));
    Index("RowPaS", pas);
    dict.AddClass(part);
    dict.AddClass(row);
    KoMetaType* t = nullptr;
    queryfuzz_check(dict.Get(&t, uint32_t(kRowId.classNumber)) == 0);
  }

  KoClassDict dict;
  KoMetaNonPersClass* part = nullptr;
  KoMetaPersClass* row = nullptr;
};

Classes& TheClasses() {
  static Classes* classes = new Classes();  // lives for the whole run
  return *classes;
}

// Walks the tree: links, live nodes, sort slots.
void CheckTree(KoQTree* n, KoQTree* expectedParent, uint16_t sortCount, uint32_t depth) {
  queryfuzz_check(n != nullptr && n->GetQTreeType() != 0 && n->parent == expectedParent);
  queryfuzz_check(depth < 4 * KoQUERY_MAX_DEPTH);
  if (n->IsBool()) {
    auto* b = static_cast<KoQTreeBool*>(n);
    CheckTree(b->First(), n, sortCount, depth + 1);
    CheckTree(b->Second(), n, sortCount, depth + 1);
  } else if (n->GetQTreeType() == KoQN_SUBQUERY) {
    KoQTree* sub = static_cast<KoQTreeSubQuery*>(n)->SubTree();
    if (sub != nullptr) CheckTree(sub, n, sortCount, depth + 1);
  } else if (n->GetQTreeType() == KoQN_GROUP) {
    for (const auto& c : static_cast<KoQTreeGroup*>(n)->Children()) CheckTree(c.get(), n, sortCount, depth + 1);
  } else if (n->GetQTreeType() == KoQN_SORT) {
    queryfuzz_check(static_cast<KoQTreeSort*>(n)->sortSlot < sortCount);
  }
}

// Compiles the head query and runs one preparation on it; indexChoice selects the stored-object
// path, else the in-memory one.
void CompileAndOptimize(KoQuery& q, bool indexChoice) {
  Classes& c = TheClasses();
  uint16_t sortCount = 0;
  KoQTree* tree = nullptr;
  int status = q.Compile(c.row, sortCount, tree);
  std::unique_ptr<KoQTree> owned(tree);
  if (status < 0) return;
  KoQueryOptimizer opt(nullptr, nullptr);
  if (status == kSortUnderOr) {
    const uint16_t before = sortCount;
    status = opt.MergeSortSlots(tree, sortCount);
    queryfuzz_check(status == 0 || status == kSortPairsFail);
    queryfuzz_check(sortCount <= before);
    if (status < 0) return;
  }
  (void)owned.release();
  short batches = 0;
  status = indexChoice ? opt.Prepare(tree) : opt.PrepareInMemory(tree, &batches);
  owned.reset(tree);
  if (status < 0 || tree == nullptr) return;
  CheckTree(tree, nullptr, sortCount, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  queryfuzz::Chain chain = queryfuzz::MakeChain(data, size, false);
  if (chain.queries.empty()) return 0;
  CompileAndOptimize(chain.Head(), true);
  CompileAndOptimize(chain.Head(), false);
  return 0;
}
