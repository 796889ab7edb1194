// Query trees from prefix tokens, and the one entry that compiles a query.
#include "query/koqbuild.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <vector>
#include <new>

#include "dict/koclassdict.h"
#include "dict/komember.h"
#include "dict/kometatype.h"
#include "kocore/kocritsect.h"
#include "query/koqstatus.h"

namespace {

// Bounds the walk over derived classes: a class list longer than this is a broken dictionary.
constexpr size_t kMaxDerivedClasses = 65536;

// The class description of id in the dictionary of the class the query is compiled for; null
// without a dictionary (a description that lives outside a database, which binds nothing).
int FindClass(KoMetaClass* classDesc, const KoClassId& id, bool exactVersion, KoMetaClass*& out) {
  out = nullptr;
  KoClassDict* dict = classDesc ? classDesc->GetDict() : nullptr;
  if (!dict) return 0;
  KoMetaType* found = nullptr;
  const int status = exactVersion ? dict->GetWithVersion(&found, id) : dict->Get(&found, id);
  if (status != 0) return status;
  out = dynamic_cast<KoMetaClass*>(found);
  return out ? 0 : KoERR_DESC_NOT_FOUND;
}

// The leaf refers to the member at its position in the declaring class's version; a position
// that class does not have is a malformed token.
int BindLeafMember(KoMetaClass* classDesc, KoQTreeLeaf& leaf, bool exactVersion) {
  KoMetaClass* declaring = nullptr;
  const int status = FindClass(classDesc, leaf.declaringClass, exactVersion, declaring);
  if (status != 0 || !declaring) return status;
  if (leaf.memberPosition >= declaring->GetNumMember()) return KoQERR_STREAM;
  leaf.memberId = declaring->GetMemberId(leaf.memberPosition);
  return 0;
}

// Whether the condition's member is a set. A set may hold no element, and a condition on it
// without count test answers FALSE then, as its complement mask would: its negation stays the
// node's flag.
bool OnSet(KoMetaClass* classDesc, const KoQTreeLeaf& leaf) {
  KoMetaClass* declaring = nullptr;
  if (FindClass(classDesc, leaf.declaringClass, true, declaring) != 0 || !declaring) return false;
  KoMember* m = nullptr;
  if (declaring->GetMember(m, leaf.memberPosition, 0) != 0 || !m) return false;
  return m->AsContainerMember() != nullptr;
}

// The sub-query's class and every class derived from it, each once.
int FillClassList(KoMetaClass* classDesc, KoQTreeSubQuery& node) {
  KoClassDict* dict = classDesc ? classDesc->GetDict() : nullptr;
  if (!dict) return 0;
  KoMetaClass* top = nullptr;
  const int status = FindClass(classDesc, node.subQueryClass, false, top);
  if (status != 0) return KoERR_DESC_NOT_FOUND;
  std::vector<KoMetaClass*> pending{top};
  while (!pending.empty()) {
    KoMetaClass* c = pending.back();
    pending.pop_back();
    const uint16_t number = c->descid.classNumber;
    if (std::find(node.classList.begin(), node.classList.end(), number) != node.classList.end()) continue;
    if (node.classList.size() == kMaxDerivedClasses) return KoERR_DESC_NOT_FOUND;
    node.classList.push_back(number);
    for (long i = 0; i < c->GetNumDerived(); ++i) {
      KoMetaClass* d = nullptr;
      if (c->GetDerived(d, i, KoSM_START) == 0 && d) pending.push_back(d);
    }
  }
  return 0;
}

using TreePtr = std::unique_ptr<KoQTree>;

int BuildMember(KoMetaClass* classDesc, KoQuery& q, bool negate, TreePtr& out) {
  KoClassId cls;
  uint16_t position = 0, count = 0;
  char typeCode = 0;
  void* values = nullptr;
  uint8_t compareMask = 0, matchCountMask = 0;
  uint32_t matchCount = 0, length = 0;
  const int status = q.GetMember(cls, position, typeCode, count, values, compareMask, matchCount, matchCountMask,
                                 &length);
  if (status != 0) return status;
  auto* node = new (std::nothrow) KoQTreeCond(classDesc, cls, position, typeCode, count, values, length, compareMask,
                                              matchCount, matchCountMask);
  KoQuery::FreeValues(values);
  if (!node) return KoQERR_FRAMES;
  out.reset(node);
  const int bound = BindLeafMember(classDesc, *node, true);
  if (negate && bound == 0 && node->matchCountMask == 0 && OnSet(classDesc, *node)) {
    node->negated = static_cast<uint16_t>(node->negated == 0 ? 1 : 0);
  } else {
    node->ApplyNegation(negate);
  }
  return bound;
}

int BuildSort(KoMetaClass* classDesc, KoQuery& q, uint16_t& sortCount, TreePtr& out) {
  KoClassId cls;
  uint16_t position = 0, count = 0;
  char typeCode = 0;
  KoSortOp order = KoSO_ASCENDING;
  const int status = q.GetSortMember(cls, position, typeCode, count, order);
  if (status != 0) return status;
  if (sortCount == UINT16_MAX) return KoQERR_SYNTAX;
  // Negation does not apply to sort members.
  auto* node = new (std::nothrow) KoQTreeSort(classDesc, cls, position, typeCode, count, sortCount,
                                              static_cast<uint32_t>(order));
  if (!node) return KoQERR_FRAMES;
  ++sortCount;
  out.reset(node);
  return BindLeafMember(classDesc, *node, false);
}

int BuildSubQuery(KoMetaClass* classDesc, KoQuery& q, bool negate, uint16_t& sortCount, TreePtr& out) {
  KoClassId subClass, cls;
  uint16_t position = 0;
  KoQuery* sub = nullptr;
  uint32_t matchCount = 0;
  uint8_t matchCountMask = 0;
  int status = q.GetSubQuery(subClass, cls, position, sub, matchCount, matchCountMask);
  // A sub-query naming its own query, or nested too deep, stays a syntax fault; any other
  // failure to read the token is a stream fault.
  if (status != 0) return status == KoQERR_SYNTAX ? status : KoQERR_STREAM;
  // Only prefix streams become trees, and only they carry the reader's nesting cap.
  if (sub && sub->GetType() != KoQT_PREFIX) return KoQERR_SYNTAX;
  auto* made = new (std::nothrow) KoQTreeSubQuery(classDesc, cls, position, subClass, matchCount, matchCountMask);
  if (!made) return KoQERR_FRAMES;
  TreePtr node(made);
  status = BindLeafMember(classDesc, *made, true);
  if (status == 0) status = FillClassList(classDesc, *made);
  if (status != 0) return status;
  const bool subNegate = made->ApplyNegation(negate);
  if (sub) {
    KoQTree* subTree = nullptr;
    status = KoQTreeBuildFrom(classDesc, *sub, subNegate ? 1 : 0, sortCount, subTree, made);
    if (status < 0) return status;
    if (!subTree) return KoQERR_SYNTAX;
    made->SetSubTree(subTree);
  }
  out = std::move(node);
  return status;
}

int BuildBool(KoMetaClass* classDesc, KoQuery& q, uint8_t op, bool negate, uint16_t& sortCount, TreePtr& out) {
  uint32_t nodeType = 0;
  bool childNegate = false;
  int status = KoQTreeBoolTypeFor(op, negate, nodeType, childNegate);
  if (status != 0) return KoQERR_SYNTAX;
  const uint16_t before = sortCount;
  KoQTree* first = nullptr;
  KoQTree* second = nullptr;
  status = KoQTreeBuild(classDesc, q, childNegate ? 1 : 0, sortCount, first, nullptr);
  TreePtr firstOwned(first);
  if (status < 0) return status;
  if (!first) return KoQERR_SYNTAX;
  const uint16_t middle = sortCount;
  int warning = status;
  status = KoQTreeBuild(classDesc, q, childNegate ? 1 : 0, sortCount, second, nullptr);
  TreePtr secondOwned(second);
  if (status < 0) return status;
  if (!second) return KoQERR_SYNTAX;
  warning = KoQMergeStatus(warning, status);
  const int balance = KoQTreeSortBalance(nodeType, before, middle, sortCount);
  if (balance < 0) return balance;
  warning = KoQMergeStatus(warning, balance);
  KoQTreeBool* node = KoQTreeMakeBool(nodeType);
  if (!node) return KoQERR_FRAMES;
  node->Attach(firstOwned.release(), secondOwned.release());
  out.reset(node);
  return warning;
}

// Builds the whole of q as one tree and checks that no token follows it.
int BuildWhole(KoMetaClass* classDesc, KoQuery& q, uint16_t& sortCount, KoQTree*& out) {
  KoQTree* tree = nullptr;
  const int status = KoQTreeBuildFrom(classDesc, q, 0, sortCount, tree, nullptr);
  TreePtr owned(tree);
  if (status < 0) return status;
  if (!tree) return KoQERR_SYNTAX;
  out = owned.release();
  return status;
}

}  // namespace

int KoQTreeBuild(KoMetaClass* classDesc, KoQuery& q, short negate, uint16_t& sortCount, KoQTree*& out,
                 KoQTree* parent) {
  out = nullptr;
  uint32_t kind = 0;
  int status = q.NextToken(kind);
  if (status != 0) return status;
  TreePtr node;
  const bool negated = negate != 0;
  switch (kind) {
    case KoTK_MEMBER:
      status = BuildMember(classDesc, q, negated, node);
      break;
    case KoTK_SORT:
      status = BuildSort(classDesc, q, sortCount, node);
      break;
    case KoTK_SUBQUERY:
      status = BuildSubQuery(classDesc, q, negated, sortCount, node);
      break;
    case KoTK_BOOLOP: {
      uint8_t op = 0;
      status = q.GetBoolOp(op);
      if (status != 0) return status;
      // NOT builds nothing itself: the next subtree takes the inverted negation. The reader
      // caps how many operators may be open, so this recursion is bounded.
      if (op == KoBO_NOT) return KoQTreeBuild(classDesc, q, negated ? 0 : 1, sortCount, out, parent);
      status = BuildBool(classDesc, q, op, negated, sortCount, node);
      break;
    }
    case KoTK_CONST: {
      uint16_t value = 0;
      status = q.GetConstant(value);
      if (status != 0) return status;
      node.reset(KoQTreeConstant(value != 0, negated));
      if (!node) return KoQERR_FRAMES;
      break;
    }
    default:
      // End of the stream, or a bracket: no node; the caller decides whether one was due.
      return 0;
  }
  if (status < 0) return status;
  assert(node);
  node->parent = parent;
  out = node.release();
  return status;
}

int KoQTreeBuildFrom(KoMetaClass* classDesc, KoQuery& q, short negate, uint16_t& sortCount, KoQTree*& out,
                     KoQTree* parent) {
  out = nullptr;
  q.Rewind();
  KoQTree* tree = nullptr;
  int status = KoQTreeBuild(classDesc, q, negate, sortCount, tree, parent);
  TreePtr owned(tree);
  if (status < 0) return status;
  // A prefix stream holds exactly one tree: anything behind it is a malformed query.
  uint32_t kind = 0;
  const int trailing = q.NextToken(kind);
  if (trailing != 0) return trailing;
  if (kind != KoTK_END) return KoQERR_SYNTAX;
  out = owned.release();
  return status;
}

int KoQuery::Compile(KoMetaClass* classDesc, uint16_t& sortCount, KoQTree*& tree) {
  KoCritSectGuard lock(koApiLock);
  tree = nullptr;
  Rewind();
  if (type_ == KoQT_PREFIX) return BuildWhole(classDesc, *this, sortCount, tree);
  // The prefix form and the sub-query outputs it adopted live only for this compilation.
  KoGenQuery prefix(GetClassId(), KoQT_PREFIX, 0);
  const int status = Normalise(&prefix);
  if (status != 0) return status == KoQERR_SYNTAX ? status : KoQERR_STREAM;
  return BuildWhole(classDesc, prefix, sortCount, tree);
}
