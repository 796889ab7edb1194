#pragma once
// One B+-tree of an index file: fixed-width keys ordered segment by segment, a value per key or,
// with duplicate keys, a sorted set of values per key (idxchain.h). The root node keeps its block
// id for the life of the tree: it grows by moving its contents to a new block and shrinks by
// taking over its only child's contents.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "index/idxbalance.h"
#include "index/idxchain.h"
#include "index/idxkey.h"
#include "index/idxnode.h"

// A position in a tree. State 0: on the pair whose key is in the key buffer, or, after a seek
// that did not find its key, just before the entry at index; 1501 before the first pair, 1502
// after the last. Cursors keep no hold on cached nodes: every relative operation re-finds the
// key, through the cache, so a node freed or reused meanwhile is never trusted. The one shortcut:
// a step within the leaf of a position taken at the tree's current epoch, while the cache has
// freed no object since (drops), reads the leaf object the cursor remembers.
// IdxFile::CopyCursor copies each field by name: a field added here is added there too.
struct IdxCursor {
  IdxValuePos val;
  uint32_t leaf = 0;
  std::vector<uint8_t> key;
  uint16_t index = 0;
  int16_t state = 0;
  uint8_t keyLen = 0;
  int16_t tree = -1;
  bool onEntry = false;  // state 0 on the entry at index, not between keys
  uint64_t epoch = 0;    // the tree's epoch when the position was taken
  const IdxNode* node = nullptr;  // the cached object of leaf when the position was taken
  uint64_t drops = 0;             // the cache's drop count then
};

// The cursor invariants: one of the three states, and a key buffer that holds the key kept in it.
inline bool cursorSound(const IdxCursor& c) {
  bool knownState = c.state == 0 || c.state == idx::kBeforeFirst || c.state == idx::kAfterLast;
  return knownState && c.keyLen <= c.key.size();
}

// Takes one pair of a run of forward steps; answers false to end the run after it.
using IdxRunSink = std::function<bool(const uint8_t* key, uint8_t keyLength, const uint8_t* value, uint8_t valueLength)>;

// The pairs a caller has to insert next, in ascending key order: Peek shows the next one without
// taking it (false when there is none), Take moves past the pair last shown.
class IdxPairFeed {
 public:
  virtual bool Peek(uint8_t* keyLength, const uint8_t** key, uint8_t* valueLength, const uint8_t** value) = 0;
  virtual void Take() = 0;

 protected:
  ~IdxPairFeed() = default;
};

// Delete mode: the key under the cursor with all its values.
inline constexpr int kDeleteWholeKey = 3;

struct IdxTreeParams {
  uint16_t treeId = 0;
  uint16_t nodeSize = 498;
  uint16_t chainSize = 498;
  uint8_t flags = 0;
  uint8_t valueSize = 0;
  uint32_t root = 0;
  uint16_t generation = 0;
  int16_t cacheCapacity = 10;
  std::vector<IdxKeySeg> segs;
};

class IdxTree {
 public:
  // Builds the tree object; with root 0 an empty tree is written (an empty leaf under a root
  // inner node), else the root is loaded. Answers 0 or an error.
  static int Make(BlkFile* file, uint8_t byteOrder, const IdxTreeParams& params,
                  std::unique_ptr<IdxTree>* out);
  ~IdxTree();

  int Seek(IdxCursor* c, uint32_t keyLength, const uint8_t* key, uint8_t* value, int mode, int* removed);
  int First(IdxCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength, uint8_t* value);
  int Last(IdxCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength, uint8_t* value);
  int Move(IdxCursor* c, bool byKey, int16_t* n, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
           uint8_t* value);
  // Steps forward by values as Move by 1 would, up to max times, handing sink each pair reached
  // until it answers false; *taken = pairs handed. 0, kAfterLast when the tree ended first (a
  // cursor that stood on a pair then stands on the last pair again), or an error. Within a key's
  // chain of values the page stays held from one value to the next.
  int MoveRun(IdxCursor* c, int max, const IdxRunSink& sink, int* taken);
  int Insert(IdxCursor* c, uint32_t keyLength, const uint8_t* key, uint32_t valueLength,
             const uint8_t* value);
  // kDeleteWholeKey: the key with all its values; otherwise the value under the cursor.
  // *removed: pairs gone.
  int Delete(IdxCursor* c, int mode, int* removed);
  // Right after a delete through c in a tree without duplicate keys: deletes the pairs that
  // follow in the cursor's leaf for as long as wanted accepts their keys, one by one in order,
  // and the leaf stays more than a quarter full (the bound below which a delete rebalances), then
  // writes the leaf once. The tree ends as deletes of each pair through the cursor would leave
  // it; the cursor as the last of them leaves it. *removed: pairs gone.
  int DeleteNeighbours(IdxCursor* c, const std::function<bool(const uint8_t* key)>& wanted, int* removed);
  // Writes a full key's bytes over the pair whose key equals it in the tree's order (for keys
  // whose order ignores some bytes, as an object id's block number): a change of those bytes
  // needs no removal and insertion. The cursor is left on the pair; kNotFound when there is none.
  int Rekey(IdxCursor* c, uint32_t keyLength, const uint8_t* key);
  // Right after an insert through c in a tree without duplicate keys: inserts the pairs the feed
  // shows next into the cursor's leaf, one by one in order, for as long as each belongs in that
  // leaf (between two of its keys, or past the end of the tree's last leaf) and fits, then writes
  // the leaf once. A pair it stops at is left in the feed for the general insert, which splits.
  // The tree ends as inserts of each pair through the cursor would leave it; the cursor as the
  // last of them leaves it. *added: pairs inserted.
  int InsertNeighbours(IdxCursor* c, IdxPairFeed& feed, int* added);
  int CountPairs(int64_t* count);
  // Hands visit the key of every entry of the leaf the cursor's last search found its key in,
  // while that leaf is cached unchanged since; answers how many keys were visited (0 when the
  // leaf is no longer known). Keys only: a duplicate key's values are not walked.
  int VisitPlacedLeaf(const IdxCursor* c, const std::function<void(const uint8_t* key)>& visit) const;
  int CompareCursors(const IdxCursor& a, const IdxCursor& b) const;
  // Binds a cursor to this tree (tree number n), releasing its old position.
  void Bind(IdxCursor* c, int16_t n) const;
  // The tree's generation, set in its cache too (all cached objects then read again).
  void SetGeneration(uint16_t g);
  IdxTreeDesc& desc() { return *desc_; }
  const IdxTreeDesc& desc() const { return *desc_; }
  int32_t keyCount = 0;
  // Height of the tree (root level + 1), for checks.
  int Height();

 private:
  IdxTree() = default;
  int descend(uint32_t keyLength, const uint8_t* key, IdxNodeRef& leaf, int* pos);
  // Descends to the key and places the cursor there: 0 on its pair, kNotFound beside it.
  int placeOn(IdxCursor* c, uint32_t keyLength, const uint8_t* key, IdxNodeRef& leaf, int* pos);
  const IdxNode* heldRoot() const;
  int edgeLeaf(bool last, IdxNodeRef& leaf);
  int refind(IdxCursor* c, IdxNodeRef& leaf, int* pos);
  bool onlyEmptyBeyond(const IdxNode* leaf, bool forward);
  bool pastLast(const IdxNode* leaf, int pos);
  void place(IdxCursor* c, IdxNode* leaf, int pos, bool found, uint32_t keyLength, const uint8_t* key);
  int moveKeys(IdxCursor* c, int n, int* done, IdxNodeRef& leaf);
  // The values after the cursor's in its key's chain, from its remembered leaf: false when the
  // run ended there (sink or max), true when the chain ended or the shortcut does not apply.
  bool chainRun(IdxCursor* c, int max, const IdxRunSink& sink, int* taken);
  int enterValue(IdxCursor* c, const IdxNode* leaf, bool last);
  bool slotValue(IdxCursor* c, const uint8_t* slot) const;
  const IdxNode* rememberedLeaf(const IdxCursor* c) const;
  const IdxNode* placedLeaf(const IdxCursor* c) const;
  void restamp(IdxCursor* c) const;
  int copyOut(IdxCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength, uint8_t* value);
  int insertPair(IdxNodeEntry& entry, IdxCursor* c);
  // The entry of a pair of a tree without duplicate keys, its value in the slot.
  void makeEntry(IdxNodeEntry& e, uint32_t keyLength, const uint8_t* key, uint32_t valueLength,
                 const uint8_t* value) const;
  int replaceSlot(IdxCursor* c, const uint8_t* slot, uint8_t slotLen);
  int deleteKey(IdxCursor* c);
  uint8_t slotLengthOf(const uint8_t* slot) const;
  void invalidate();

  // Applies an insert or removal that overflows or underflows its leaf (idxbalance.h); a
  // failure leaves the tree invalidated.
  int rebalance(IdxNodeEntry& entry, IdxChange kind);

  std::unique_ptr<IdxTreeDesc> desc_;
  std::unique_ptr<IdxNodeRef> rootHold_;  // the root stays cached while the tree is open
  // The cache generation at which the held root object was last found current: a search at
  // that generation starts from it without a cache lookup.
  int32_t rootStamp_ = 0;
  bool rootStamped_ = false;
  IdxNodeEntry entry_, spill_, scratch_;
};
