#pragma once
// Node overflow and underflow of one B+-tree: a walk from the root down to the leaf of an entry
// applies the change there and repairs, on the way back up, every node it left too full or
// too empty. The root keeps its block id: it grows and shrinks in place.
#include <cstdint>

#include "index/idxkey.h"
#include "index/idxnode.h"

// What the walk applies at a node: at the leaf the caller's change, above it what the level
// below asks for (a split's new separator, a merged child's removal, moved separators).
enum class IdxChange { insert, remove, separators };

class IdxBalancer {
 public:
  IdxBalancer(IdxTreeDesc* desc, IdxNodeEntry& spill, IdxNodeEntry& scratch)
      : desc_(desc), spill_(spill), scratch_(scratch) {}
  // Inserts or removes the entry (its key finds the leaf) and rebalances; answers 0 or an error,
  // after which the tree's nodes may be only partly repaired.
  int rebalance(IdxNodeEntry& entry, IdxChange kind);

 private:
  int walk(IdxNode* parent, int a, uint32_t block, int expectLevel, IdxNodeEntry& entry, IdxNodeEntry& spill,
           IdxChange kind);
  int repair(IdxNodeRef& node, IdxNode* parent, int a, bool underflow);
  // The sibling whose entries all move when two siblings merge.
  enum class Side { left, right };
  int balance(IdxNode* left, IdxNode* right, IdxNodeEntry& sep, Side source);
  int removeEmpty(IdxNodeRef& node, IdxNode* left, IdxNode* right);
  int split(IdxNodeRef& node, IdxNodeEntry& spill);
  int grow(const IdxNodeEntry& spill);
  int shrink();

  IdxTreeDesc* desc_;
  // The tree's buffers: an entry is too large for the stack.
  IdxNodeEntry& spill_;
  IdxNodeEntry& scratch_;
};
