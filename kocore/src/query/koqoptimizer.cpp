// The context of query preparation and optimisation: the base, its type manager and the nodes
// taken out of the tree, kept until the context goes so that pointers to them stay valid while
// the optimisation runs.
#include <cassert>
#include <new>

#include "kocore/koqplan.h"
#include "kocore/koqtree.h"
#include "query/koqstatus.h"

namespace {

// Any child still linked under a node, null when it has none.
KoQTree* FirstChild(KoQTree* node) {
  if (node->IsBool()) {
    auto* b = static_cast<KoQTreeBool*>(node);
    return b->First() != nullptr ? b->First() : b->Second();
  }
  if (node->GetQTreeType() == KoQN_SUBQUERY) return static_cast<KoQTreeSubQuery*>(node)->SubTree();
  if (node->GetQTreeType() == KoQN_GROUP) {
    auto& children = static_cast<KoQTreeGroup*>(node)->Children();
    return children.empty() ? nullptr : children.front().get();
  }
  return nullptr;
}

}  // namespace

KoQueryOptimizer::KoQueryOptimizer(KoBase* base, KoTypeMgr* typeMgr) : base(base), typeMgr(typeMgr) {}

KoQueryOptimizer::~KoQueryOptimizer() = default;

void KoQueryOptimizer::Retire(KoQTree* node) {
  if (node == nullptr || node->type_ == 0) return;
  std::vector<KoQTree*> work{node};
  while (!work.empty()) {
    KoQTree* n = work.back();
    work.pop_back();
    if (n->parent != nullptr) (void)n->parent->ReleaseChild(n);
    // The children still hanging under the node go with it; those already moved stay where
    // they are and only lose the link.
    KoQTree* child = nullptr;
    while ((child = FirstChild(n)) != nullptr) {
      (void)n->ReleaseChild(child);
      if (child->parent == n) {
        child->parent = nullptr;
        work.push_back(child);
      }
    }
    n->parent = nullptr;
    n->type_ = 0;
    n->cost = 0;
    n->indexUsable = 0;
    n->satisfied = 0;
    n->keyPosition = KoQKEYPOS_NONE;
    try {
      retired.emplace_back(n);
    } catch (const std::bad_alloc&) {
      // Without room to keep it the node is left allocated: a holder may still read its type.
    }
  }
}

int KoQueryOptimizer::Prepare(KoQTree*& root) {
  if (root == nullptr) return 0;
  int status = root->Prepare(base, KoQPREP_INDEX, nullptr, nullptr);
  if (status < 0) return status;
  status = KoQMergeStatus(status, ChooseIndexes(root));
  if (status < 0 || root == nullptr) return status;
  return KoQMergeStatus(status, Optimize(root, KoQPREP_INDEX));
}

int KoQueryOptimizer::BindAndOptimize(KoQTree*& root) {
  if (root == nullptr) return 0;
  const int status = root->Prepare(base, KoQPREP_INDEX, nullptr, nullptr);
  if (status < 0) return status;
  return KoQMergeStatus(status, Optimize(root, KoQPREP_INDEX));
}

int KoQueryOptimizer::PrepareInMemory(KoQTree*& root, short* batchCounter) {
  if (root == nullptr) return 0;
  const int status = root->Prepare(base, KoQPREP_MEMORY, nullptr, batchCounter);
  if (status < 0) return status;
  return KoQMergeStatus(status, Optimize(root, KoQPREP_MEMORY));
}
