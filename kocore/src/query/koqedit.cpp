// Structure edits of query trees, used by the optimiser to move nodes without deleting them:
// a node taken out of a link is owned by whoever took it.
#include <cassert>

#include "kocore/koqtree.h"

// A node type that does not override these has no link to edit: null or false tells the caller
// that nothing moved and ownership is unchanged.
KoQTree* KoQTree::ReleaseChild(KoQTree*) { return nullptr; }
bool KoQTree::ReplaceChild(KoQTree*, KoQTree*) { return false; }

// The emptied link stays in place as null, and the released node's parent still points here until
// it is linked elsewhere.
KoQTree* KoQTreeBool::ReleaseChild(KoQTree* child) {
  if (child == nullptr) return nullptr;
  if (first_.get() == child) return first_.release();
  if (second_.get() == child) return second_.release();
  return nullptr;
}

bool KoQTreeBool::ReplaceChild(KoQTree* old, KoQTree* node) {
  assert(node != nullptr);
  std::unique_ptr<KoQTree>* link = nullptr;
  // Without the null test, a null old would match an empty link.
  if (old != nullptr && first_.get() == old) link = &first_;
  if (old != nullptr && second_.get() == old) link = &second_;
  if (link == nullptr) return false;
  (void)link->release();
  // The old node was released first because reset alone would delete it, along with anything below
  // it.
  link->reset(node);
  node->parent = this;
  return true;
}

KoQTree* KoQTreeSubQuery::ReleaseChild(KoQTree* child) {
  if (child == nullptr || sub_.get() != child) return nullptr;
  return sub_.release();
}

bool KoQTreeSubQuery::ReplaceChild(KoQTree* old, KoQTree* node) {
  assert(node != nullptr);
  // On false, node has not been taken and still belongs to the caller.
  if (old == nullptr || sub_.get() != old) return false;
  (void)sub_.release();
  sub_.reset(node);
  node->parent = this;
  return true;
}

KoQTree* KoQTreeGroup::ReleaseChild(KoQTree* child) {
  for (auto at = children_.begin(); at != children_.end(); ++at) {
    if (at->get() != child || child == nullptr) continue;
    KoQTree* out = at->release();
    // Unlike the two-link node, a group keeps no empty link: later children move down one place.
    children_.erase(at);
    return out;
  }
  return nullptr;
}

bool KoQTreeGroup::ReplaceChild(KoQTree* old, KoQTree* node) {
  assert(node != nullptr);
  for (auto& link : children_) {
    if (link.get() != old || old == nullptr) continue;
    (void)link.release();
    // The new node takes the old one's position, so the order of the children is kept.
    link.reset(node);
    node->parent = this;
    return true;
  }
  return false;
}
