#pragma once
// Index plans and the context of query preparation and optimisation.
//
// A prepared tree hands the key ranges of its index-usable leaves to a KoIndexPlan: one entry
// per index slot, each with the ranges to scan in it. The executor and the cursors read
// candidates through the entries instead of scanning the extent. The plan copies the leaves'
// range records; their key bytes stay owned by the leaves, so a plan never outlives its tree.
//
// KoQueryOptimizer is the context in which a tree is prepared and reshaped: it knows the base
// and its type manager and keeps every node taken out of the tree until it is destroyed, so a
// caller may still test a removed node's type for 0 while the optimisation runs.
//
// A tree's cost is an estimate used to order children and pick indexes, never a proof of an
// empty result: only the FALSE constant is.
#include <cstdint>
#include <memory>
#include <vector>

#include "kocore/kocore_export.h"
#include "kocore/koqtree.h"
#include "kotypes/koclassid.h"

class KoBase;
class KoBucket;
class KoClassDict;
class KoIndexMPCompound;
class KoMetaClass;
class KoMgr;
class KoTypeMgr;
class CList;

// The plan's combining operator: none yet, the node types KoQN_AND / KoQN_OR, or mixed.
constexpr int16_t KoQPLAN_OP_NONE = 0;
constexpr int16_t KoQPLAN_OP_MIXED = -1;
// The plan's index slot: none yet, or several indexes in use.
constexpr int16_t KoQPLAN_SLOT_NONE = -1;
constexpr int16_t KoQPLAN_SLOT_SEVERAL = -2;
// An entry's flag: its index is over a set member (an object may come more than once).
constexpr uint16_t KoQPLAN_OVER_SET = 0x0001;
// CollectPlan's result when an OR took part: the ranges of the entries are alternatives.
constexpr int KoRES_Q_PLAN_OR = 2000;
// Internal result of AbsorbConjunction: a leaf was moved into the group.
constexpr int KoRES_Q_ABSORBED = 2990;

// One index of a plan and the key ranges to read in it.
class KOCORE_API KoIndexPlanEntry {
 public:
  KoIndexPlanEntry(KoBucket* bucket, int16_t slot, KoTypeId keyType, int32_t count);
  KoIndexPlanEntry(const KoIndexPlanEntry&) = delete;
  KoIndexPlanEntry& operator=(const KoIndexPlanEntry&) = delete;

  // The range at position, null past the end.
  const KoQKeyRange* GetRange(int32_t position) const;
  int32_t GetNumRanges() const { return static_cast<int32_t>(ranges.size()); }
  // Under AND only the first range of an entry is kept (the others are checked as filters);
  // under any other operator the range is appended. 0 or -2030.
  int AddRange(const KoQKeyRange& range, int16_t op);

  KoBucket* bucket;                 // the store of the indexed class
  int16_t slot;                     // the runtime index's slot in that store
  KoTypeId keyType;                 // type code of the leaf's values
  int32_t count;                    // number of values of the leaf
  std::vector<KoQKeyRange> ranges;  // copies; the key bytes belong to the leaves
  uint16_t flags = 0;               // KoQPLAN_OVER_SET
};

class KOCORE_API KoIndexPlan {
 public:
  // context is the caller's and is not used by the plan.
  KoIndexPlan(void* context, KoMgr* mgr);
  ~KoIndexPlan();
  KoIndexPlan(const KoIndexPlan&) = delete;
  KoIndexPlan& operator=(const KoIndexPlan&) = delete;

  // Adds a leaf's range under the operator parentType (a node type: KoQN_AND, KoQN_OR,
  // KoQN_GROUP counting as AND, or 0). Tracks the slot (-2 and mixed once a second index
  // appears) and the operator (mixed when they differ; a mixed AND range is dropped). Answers
  // 0 or the error of finding the class's store.
  int AddRange(const KoClassId* indexedClass, int16_t slot, KoTypeId keyType, int32_t count, uint32_t parentType,
               const KoQKeyRange* range, int16_t overSet);
  // The entry at position, null past the end.
  KoIndexPlanEntry* GetEntry(int32_t position) const;
  // The entry of a slot, searched from the last one; null when there is none.
  KoIndexPlanEntry* FindEntry(int16_t slot) const;
  int32_t GetNumEntries() const { return static_cast<int32_t>(entries.size()); }

  void* context;
  KoMgr* mgr;
  std::vector<std::unique_ptr<KoIndexPlanEntry>> entries;
  int16_t op = KoQPLAN_OP_NONE;
  int16_t slot = KoQPLAN_SLOT_NONE;
  KoClassId slotClass;  // the class whose store holds that slot
};

// One sort slot while sort members in OR branches are paired.
constexpr uint16_t KoQSORTSLOT_PAIRED = 0x0002;
struct KOCORE_API KoSortSlotEntry {
  KoQTreeSort* sortLeaf = nullptr;
  KoQTree* branchPoint = nullptr;  // nearest enclosing boolean node other than AND; null at the root
  int16_t representative = 0;
  int16_t newSlot = 0;
  uint16_t flags = 0;  // KoQSORTSLOT_PAIRED
};

// A class and every class derived from it, for accepting objects of derived classes.
class KOCORE_API KoClassList {
 public:
  KoClassList();
  ~KoClassList();
  KoClassList(const KoClassList&) = delete;
  KoClassList& operator=(const KoClassList&) = delete;

  // Appends the class and its derived classes, depth first. 0 or the dictionary's error.
  int AddWithDerived(KoMetaClass* cls);
  // 1 when a class of that number is listed (the version is not compared). A class not yet
  // loaded from an on-demand dictionary is loaded, and the list rebuilt from its root class.
  short Contains(const KoClassId& id);
  int32_t GetNum() const { return static_cast<int32_t>(entries.size()); }
  void Clear();

  std::vector<KoClassId> entries;
  KoClassDict* dict = nullptr;  // where the entries come from; null until the first insertion
};

// Preparation modes of KoQTree::Prepare and KoQueryOptimizer::Optimize.
constexpr short KoQPREP_MEMORY = 0;  // objects in memory: memory-form values, batch slots
constexpr short KoQPREP_INDEX = 1;   // stored objects: indexes, estimates, key ranges

class KOCORE_API KoQueryOptimizer {
 public:
  KoQueryOptimizer(KoBase* base, KoTypeMgr* typeMgr);
  // Deletes every retired node.
  ~KoQueryOptimizer();
  KoQueryOptimizer(const KoQueryOptimizer&) = delete;
  KoQueryOptimizer& operator=(const KoQueryOptimizer&) = delete;

  // Takes a node out of the tree and keeps it until the context is destroyed: it leaves the
  // parent that still holds it, its children are cleared (those that still hang under it are
  // retired with it), parent cleared, type 0, cost 0, index-usable and satisfied cleared, key
  // position -1. The node must not be owned by anyone else (a retired root has been replaced in
  // the caller's pointer).
  void Retire(KoQTree* node);
  int32_t GetNumRetired() const { return static_cast<int32_t>(retired.size()); }

  // The caller hands ownership of root in and takes it back: the root may be replaced (the old
  // one then belongs to this context or hangs in the new tree).
  //
  // Prepare in mode 1, index choice, optimisation in mode 1: local execution, extent filters.
  int Prepare(KoQTree*& root);
  // Prepare in mode 1, optimisation in mode 1: sub-queries, sub-reference queries, rights.
  int BindAndOptimize(KoQTree*& root);
  // Prepare in mode 0 with the batch counter, optimisation in mode 0: object-set queries.
  int PrepareInMemory(KoQTree*& root, short* batchCounter);

  // Folds and reorders a subtree in place; node may be replaced.
  int Optimize(KoQTree*& node, short mode);
  // Forms groups for compound indexes; 0 or a negative status; node may be replaced.
  int ChooseIndexes(KoQTree*& node);
  // With collect, gathers the leaves of the conjunction around node into it; without, moves
  // the leaves that the compound's components serve into group (KoRES_Q_ABSORBED when one
  // moved).
  int AbsorbConjunction(KoQTree* node, KoIndexMPCompound* compound, short& covered, KoQTreeGroup* group,
                        KoQTree* from, CList* collect);
  // Completes a group: placeholders, key advance, cost, compound key range.
  int BuildCompoundRange(KoQTreeGroup* group, KoIndexMPCompound* compound);
  // Pairs sort members across OR branches and renumbers the sort slots; -2104 when they do
  // not pair up.
  int MergeSortSlots(KoQTree* tree, uint16_t& sortCount);
  // Fills table (count entries, one per slot) with each sort leaf and its branch point.
  int CollectSortLeaves(KoQTree* tree, KoSortSlotEntry* table, uint16_t count);

  KoBase* base;
  KoTypeMgr* typeMgr;
  std::vector<std::unique_ptr<KoQTree>> retired;
};
