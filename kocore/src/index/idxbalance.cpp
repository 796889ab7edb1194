// Node overflow and underflow: moving entries to and from a sibling through the parent's
// separator, merging into a sibling, splitting off one entry, and growing or shrinking the root
// in place so that its block id never changes.
#include <cstring>

#include "index/idxbalance.h"

using namespace idx;

int IdxBalancer::rebalance(IdxNodeEntry& entry, IdxChange kind) {
  int r = walk(nullptr, 0, desc_->root, -1, entry, spill_, kind);
  if (r == kSplit)
    r = grow(spill_);
  else if (r == kUnderflow)
    r = shrink();
  return r < 0 ? r : 0;
}

int IdxBalancer::walk(IdxNode* parent, int a, uint32_t block, int expectLevel, IdxNodeEntry& entry,
                  IdxNodeEntry& spill, IdxChange kind) {
  IdxNodeRef node(desc_);
  int rc = node.load(block);
  if (rc < 0) return rc;
  if (expectLevel >= 0 && node->level() != expectLevel) return kBadNode;
  int pos = 0;
  int found = node->Search(entry.keyLen, entry.key, &pos);
  if (!node->leaf()) {
    if (found != 0) --pos;
    if (pos < 0 || pos >= node->count()) return kBadNode;
    int r = walk(node.get(), pos, node->childAt(pos), node->level() - 1, entry, spill, kind);
    if (r < 0) return r;
    if (r == kMerged) {
      kind = IdxChange::remove;
    } else if (r == kSplit) {
      entry = spill;
      ++pos;
      kind = IdxChange::insert;
    } else if (r == kMoved) {
      kind = IdxChange::separators;
    } else {
      return 0;
    }
  } else {
    if (found == 0 && kind == IdxChange::insert) return kKeyExists;
    if (found != 0 && kind == IdxChange::remove) return kNotFound;
  }
  if (kind == IdxChange::insert)
    rc = node->InsertEntry(pos, entry, true);
  else if (kind == IdxChange::remove)
    rc = node->RemoveEntry(pos);
  if (rc < 0) return rc;
  bool over = node->used() > desc_->nodeSize;
  bool under = false;
  if (!over) {
    if (parent)
      under = kind == IdxChange::remove && node->used() < desc_->nodeSize / 4;
    else
      under = node->level() > 1 && node->count() == 1;
  }
  if (!over && !(under && parent)) {
    rc = node->Write();
    if (rc < 0) return rc;
    return under ? kUnderflow : 0;
  }
  return repair(node, parent, a, !over);
}

int IdxBalancer::repair(IdxNodeRef& node, IdxNode* parent, int a, bool underflow) {
  IdxNode* n = node.get();
  auto needsRepair = [&] {
    return n->used() > desc_->nodeSize || (underflow && n->used() < desc_->nodeSize / 4);
  };
  bool parentChanged = false;
  IdxNodeEntry& sep = scratch_;
  IdxNodeRef left(desc_), right(desc_);
  if (parent && a > 0) {
    int rc = left.load(parent->childAt(a - 1));
    if (rc < 0) return rc;
    // Positions a - 1 .. a + 1 lie inside the parent: these entry calls cannot fail.
    (void)parent->ReadEntry(a, &sep);
    int moved = balance(left.get(), n, sep, Side::right);
    if (moved < 0) return moved;
    if (moved == kMerged) return removeEmpty(node, left.get(), nullptr);
    if (moved > 0) {
      rc = n->Write();
      if (rc >= 0) rc = left->Write();
      if (rc < 0) return rc;
      (void)parent->ReplaceEntry(a, sep);
      parentChanged = true;
    }
  }
  // A balance may move nothing (the sibling was full): test again before trusting it.
  if (parent && needsRepair() && a < parent->count() - 1) {
    int rc = right.load(parent->childAt(a + 1));
    if (rc < 0) return rc;
    (void)parent->ReadEntry(a + 1, &sep);
    uint32_t rightBlock = sep.child;
    int moved = balance(n, right.get(), sep, Side::left);
    if (moved < 0) return moved;
    if (moved == kMerged) {
      // The node emptied into its right sibling, which takes over the node's separator.
      IdxNodeEntry own;
      (void)parent->ReadEntry(a, &own);
      own.child = rightBlock;
      (void)parent->ReplaceEntry(a + 1, own);
      return removeEmpty(node, nullptr, right.get());
    }
    if (moved > 0) {
      rc = n->Write();
      if (rc >= 0) rc = right->Write();
      if (rc < 0) return rc;
      (void)parent->ReplaceEntry(a + 1, sep);
      parentChanged = true;
    }
  }
  if (n->used() > desc_->nodeSize) return split(node, spill_);
  int rc = n->Write();
  if (rc < 0) return rc;
  return parentChanged ? kMoved : 0;
}

// Moves entries between adjacent siblings: everything from the source when both fit in one
// node, else from the fuller to the emptier until they are about even. Answers the number of
// entries moved, 1504 when a node is left empty, or an error.
int IdxBalancer::balance(IdxNode* l, IdxNode* r, IdxNodeEntry& sep, Side sourceSide) {
  bool fromRight = sourceSide == Side::right;
  // Siblings are two nodes of one level. A parent that names one node twice, or nodes of two
  // levels, is a damaged file: moving entries within one node would never end.
  if (l == r || l->level() != r->level()) return kBadNode;
  uint32_t k = desc_->keyWidth();
  bool inner = !l->leaf();
  uint32_t extra = 0;
  if (inner && r->count() > 0) extra = k + ((desc_->flags & kTreeVariable) ? 1 : 0);
  IdxNode* source = fromRight ? r : l;
  IdxNode* dest = fromRight ? l : r;
  bool merge = desc_->nodeSize >= dest->used() + source->used() + extra - dest->headerSize();
  bool moveLeft;
  if (merge)
    moveLeft = fromRight;
  else if (l->used() != r->used())
    moveLeft = r->used() > l->used();
  else
    moveLeft = fromRight;
  IdxNode* from = moveLeft ? r : l;
  IdxNode* to = moveLeft ? l : r;
  // The separator comes down as the key of the right node's leftmost child.
  if (inner && r->count() > 0) r->setLeftKey(sep.key, k);
  int moves = 0;
  bool failed = false;
  IdxNodeEntry e;
  for (;;) {
    if (from->count() == 0) break;
    if (!merge && to->used() >= from->used()) break;
    int rc;
    if (moveLeft) {
      // Positions 0 and count - 1 of a non-empty node: the reads and removals cannot fail.
      (void)r->ReadEntry(0, &e);
      rc = l->InsertEntry(l->count(), e, false);
      if (rc == 0) (void)r->RemoveEntry(0);
    } else {
      (void)l->ReadEntry(l->count() - 1, &e);
      rc = r->InsertEntry(0, e, false);
      if (rc == 0) (void)l->RemoveEntry(l->count() - 1);
    }
    if (rc == kOverflow) {
      failed = true;
      break;
    }
    if (rc < 0) return rc;
    ++moves;
  }
  if (failed && (l->used() > desc_->nodeSize || r->used() > desc_->nodeSize)) {
    for (; moves > 0; --moves) {
      if (moveLeft) {
        // Undoing moves that succeeded: forced inserts at the ends cannot fail.
        (void)l->ReadEntry(l->count() - 1, &e);
        (void)r->InsertEntry(0, e, true);
        (void)l->RemoveEntry(l->count() - 1);
      } else {
        (void)r->ReadEntry(0, &e);
        (void)l->InsertEntry(l->count(), e, true);
        (void)r->RemoveEntry(0);
      }
    }
    if (inner && r->count() > 0) r->setLeftKey(nullptr, 0);
    return 0;
  }
  if (r->count() == 0 || l->count() == 0) return kMerged;
  std::memcpy(sep.key, inner ? r->leftKey() : r->keyAt(0), k);
  sep.keyLen = static_cast<uint8_t>(k);
  if (inner) r->setLeftKey(nullptr, 0);
  return moves;
}

// The node emptied into a sibling: write the sibling, unlink a leaf from the leaf chain, free it.
int IdxBalancer::removeEmpty(IdxNodeRef& node, IdxNode* left, IdxNode* right) {
  IdxNode* n = node.get();
  int rc = 0;
  if (n->leaf()) {
    uint32_t prev = n->prev(), next = n->next();
    IdxNodeRef before(desc_), after(desc_);
    IdxNode* p = left;
    IdxNode* q = right;
    if (prev && !p) {
      rc = before.load(prev);
      if (rc < 0) return rc;
      p = before.get();
    }
    if (next && !q) {
      rc = after.load(next);
      if (rc < 0) return rc;
      q = after.get();
    }
    if (p) p->setNext(next);
    if (q) q->setPrev(prev);
    if (p) rc = p->Write();
    if (rc >= 0 && q) rc = q->Write();
    if (rc < 0) return rc;
  } else {
    rc = left ? left->Write() : right->Write();
    if (rc < 0) return rc;
  }
  rc = n->Free();
  return rc < 0 ? rc : kMerged;
}

// Splits off the last entry into a new right sibling; the spill entry carries its separator up.
int IdxBalancer::split(IdxNodeRef& node, IdxNodeEntry& spill) {
  IdxNode* n = node.get();
  IdxNodeRef fresh(desc_, new IdxNode(desc_, n->level()));
  IdxNodeEntry moved;
  // The last entry of a full node moves into an empty one: nothing here can fail.
  (void)n->ReadEntry(n->count() - 1, &moved);
  (void)n->RemoveEntry(n->count() - 1);
  (void)fresh->InsertEntry(0, moved, false);
  uint32_t oldNext = n->next();
  if (n->leaf()) {
    fresh->setPrev(n->block());
    fresh->setNext(oldNext);
  }
  int rc = fresh->Write();
  if (rc < 0) return rc;
  if (n->leaf()) {
    n->setNext(fresh->block());
    if (oldNext) {
      IdxNodeRef after(desc_);
      rc = after.load(oldNext);
      if (rc >= 0) {
        after->setPrev(fresh->block());
        rc = after->Write();
      }
      if (rc < 0) {
        n->setNext(oldNext);
        // Already failing: the first failure is the answer; a block that cannot be freed stays allocated.
        (void)fresh->Free();
        return rc;
      }
    }
  }
  rc = n->Write();
  if (rc < 0) return rc;
  spill = moved;
  spill.child = fresh->block();
  return kSplit;
}

// The root split: its contents move to a new block, and the root block becomes the new top.
int IdxBalancer::grow(const IdxNodeEntry& spill) {
  IdxNodeRef root(desc_);
  int rc = root.load(desc_->root);
  if (rc < 0) return rc;
  IdxNodeRef moved(desc_, new IdxNode(desc_, root->level()));
  moved->CopyContents(*root.get());
  rc = moved->Write();
  if (rc < 0) return rc;
  IdxNode saved(desc_, root->level());
  saved.CopyContents(*root.get());
  root->Reset(static_cast<uint8_t>(saved.level() + 1));
  IdxNodeEntry leftmost;
  leftmost.child = moved->block();
  // Two entries in an emptied root always fit.
  (void)root->InsertEntry(0, leftmost, false);
  (void)root->InsertEntry(1, spill, false);
  rc = root->Write();
  if (rc < 0) {
    root->CopyContents(saved);
    // Already failing: the first failure is the answer; a block that cannot be freed stays allocated.
    (void)moved->Free();
  }
  return rc;
}

// An inner root above level 1 with a single child takes over the child's contents.
int IdxBalancer::shrink() {
  for (;;) {
    IdxNodeRef root(desc_);
    int rc = root.load(desc_->root);
    if (rc < 0) return rc;
    if (root->level() <= 1 || root->count() != 1) return 0;
    IdxNodeRef child(desc_);
    rc = child.load(root->childAt(0));
    if (rc < 0) return rc;
    if (child->level() + 1 != root->level()) return kBadNode;
    IdxNode saved(desc_, root->level());
    saved.CopyContents(*root.get());
    root->CopyContents(*child.get());
    rc = root->Write();
    if (rc < 0) {
      root->CopyContents(saved);
      return rc;
    }
    rc = child->Free();
    if (rc < 0) return rc;
  }
}
