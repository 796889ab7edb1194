// Queries over the objects of an object set, decided in memory. Conditions are evaluated on the
// objects themselves; a sub-query over lazy references cannot be, unless each referenced object
// is loaded on its own, so its references are collected per sub-query into deferred lists and
// matched in one batch by the bucket of the sub-query's class (or its proxy), and a second pass
// over the survivors decides the tree again with the batch's answers. Sort members order the
// result last.
//
// The query is compiled and prepared before anything is copied, so a query that cannot run
// leaves this set and the result set as they were.
#include <algorithm>
#include <cassert>
#include <memory>
#include <unordered_set>
#include <vector>

#include "api/kosetquery.h"
#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "dict/norequests.h"
#include "kocore/kobase.h"
#include "kocore/kocritsect.h"
#include "kocore/koexcmgr.h"
#include "kocore/koobject.h"
#include "kocore/koobjectset.h"
#include "kocore/koqplan.h"
#include "kocore/koqreflist.h"
#include "kocore/koqtree.h"
#include "kocore/koquery.h"
#include "kocore/koqueryresultset.h"
#include "object/kobucket.h"
#include "object/kocomparemode.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"
#include "query/kosortrecord.h"

namespace {

constexpr uint16_t kScanSyncFlags = 7;  // the database manager's deferred synchronisation
constexpr int16_t kScanSyncHold = 3;
// A footprint chain longer than this (or a loop of footprints) leaves its entries unmatched.
constexpr int kMaxForwardPasses = 32;
constexpr int kPercent = 100;
constexpr int kHalves = 2;

// Holds the database manager's synchronisation for one walk over the set.
class ScanSync {
 public:
  explicit ScanSync(KoBase* base) : manager_(base != nullptr ? base->GetDbManager() : nullptr) {
    if (manager_ != nullptr) manager_->DeferSync(kScanSyncFlags, kScanSyncHold);
  }
  ~ScanSync() {
    if (manager_ != nullptr) manager_->DeferSync(kScanSyncFlags, -kScanSyncHold);
  }
  ScanSync(const ScanSync&) = delete;
  ScanSync& operator=(const ScanSync&) = delete;

 private:
  KoDbManager* manager_;
};

// The element class of a set: its description id names a persistent class.
KoMetaClass* ElementClass(KoBase* base, const KoClassId& descId) {
  KoClassDict* dict = base->GetDictionary();
  KoMetaType* type = nullptr;
  if (dict == nullptr || dict->Get(&type, descId) != 0 || type == nullptr) return nullptr;
  return type->AsMetaPersClass() != nullptr ? type->AsMetaClass() : nullptr;
}

// One list of the entries of a deferred slot that go to the same database.
struct BatchPart {
  KoBase* base = nullptr;
  std::unique_ptr<KoQueryRefList> list = std::make_unique<KoQueryRefList>();
};

struct SortedObject {
  KoSortRecord record;
  KoObject* object;
};

// Orders by the sort records, equal ones keeping the scan's order, under the value mode so that
// no text key acts as a pattern.
void SortByRecords(std::vector<SortedObject>& sorted) {
  KoCompareMode valueMode(kKoValueCompareMode);
  std::stable_sort(sorted.begin(), sorted.end(), [](const SortedObject& a, const SortedObject& b) {
    return KoSortCompare(a.record, b.record) < 0;
  });
}

}  // namespace

int KoObjectSet::Query(KoQuery* query, KoObjectSet* result, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  if (base_ == nullptr) return KoSET_NO_BASE;
  if (query == nullptr) return KoERR_Q_SYNTAX;
  if (result == this) result = nullptr;
  if (result != nullptr && result->GetBase() == nullptr) result->Assign(base_);
  if (GetNum() == 0) return 0;
  KoObjectSet& holder = result != nullptr ? *result : *this;
  KoSetQueryRun run(base_, holder, lock, watch);
  int rc = run.Start();
  if (rc != 0) return rc;
  KoMetaClass* desc = ElementClass(base_, GetDescId());
  if (desc == nullptr) return run.Terminate(KoQSET_NO_CLASS);

  KoCompareMode compareMode(kKoPatternCompareMode);
  uint16_t sortCount = 0;
  KoQTree* compiled = nullptr;
  rc = query->Compile(desc, sortCount, compiled);
  std::unique_ptr<KoQTree> tree(compiled);
  KoQueryOptimizer optimizer(base_, &base_->GetTypeMgr());
  // Sort members balanced under an OR are paired up, as every other query runner does.
  if (rc == KoWARN_Q_SORT_UNDER_OR && tree != nullptr) rc = optimizer.MergeSortSlots(tree.get(), sortCount);
  if (rc != 0 || tree == nullptr) return run.Terminate(rc != 0 ? rc : KoERR_Q_SYNTAX);
  short batchSlots = 0;
  KoQTree* root = tree.release();
  rc = optimizer.PrepareInMemory(root, &batchSlots);
  tree.reset(root);
  if (rc < 0) return run.Terminate(rc);
  if (batchSlots < 0) return run.Terminate(KoERR_Q_SYNTAX);

  // The working set: this set, an empty result set that takes the objects as they are, or a
  // temporary set handed over to the result set afterwards.
  std::unique_ptr<KoQueryResultSet> temporary;
  KoObjectSet* work = this;
  KoNoRequests none;
  if (result != nullptr) {
    if (result->GetNum() == 0 && result->GetAccMethod() == KoAM_POINTER && result->GetStore() != nullptr &&
        result->lockWord_ == 0 && result->watchWord_ == 0) {
      work = result;
    } else {
      temporary = std::make_unique<KoQueryResultSet>(result->GetClassId(), result->GetDescId(), KoAM_POINTER,
                                                     KoST_LSET, base_, GetNum());
      work = temporary.get();
    }
    const int32_t n = GetNum();
    for (int32_t i = 0; i < n && rc >= 0; ++i) {
      KoObject* object = nullptr;
      rc = baseGet(&object, i, KoSM_START, &none.lock, &none.watch);
      if (rc == 0) rc = work->Append(object, 0);
      if (object != nullptr) Unget(object, &none.lock, &none.watch);
    }
  }
  int scanned = rc < 0 ? rc : work->QueryScan(tree.get(), static_cast<uint16_t>(batchSlots), sortCount);
  if (temporary != nullptr) {
    const int32_t n = temporary->GetNum();
    for (int32_t i = 0; i < n; ++i) {
      KoObject* object = nullptr;
      rc = temporary->baseGet(&object, i, KoSM_START, &none.lock, &none.watch);
      if (rc == 0) rc = result->Append(object, 0);
      if (object != nullptr) temporary->Unget(object, &none.lock, &none.watch);
      if (rc < 0) {
        if (scanned >= 0) scanned = rc;
        break;
      }
    }
  }
  if (scanned == 0) {
    rc = run.Lock() != nullptr ? holder.Lock(run.Lock()) : 0;
    if (rc >= 0 && run.Watch() != nullptr) rc = holder.Watch(run.Watch());
    if (rc < 0) scanned = rc;
  }
  return run.Terminate(scanned);
}

int KoObjectSet::QueryScan(KoQTree* tree, uint16_t batchSlots, int16_t sortCount) {
  KoCritSectGuard guard(koApiLock);
  if (tree == nullptr) return KoERR_Q_SYNTAX;
  if (base_ == nullptr) return KoSET_NO_BASE;
  if (store_ == nullptr) return KoSET_NO_STORE;
  KoMgr* mgr = base_->GetKoMgr();
  if (mgr == nullptr) return KoSET_NO_BASE;
  KoNoRequests none;
  std::vector<std::unique_ptr<KoQueryRefList>> lists;
  std::vector<KoQueryRefList*> slots;
  for (uint16_t i = 0; i < batchSlots; ++i) {
    lists.push_back(std::make_unique<KoQueryRefList>());
    slots.push_back(lists.back().get());
  }
  KoQueryOperandObj operand;
  operand.base = base_;
  operand.deferred = slots.empty() ? nullptr : slots.data();
  operand.deferredCount = batchSlots;
  const uint16_t keyCount = sortCount > 0 ? static_cast<uint16_t>(sortCount) : 0;
  // The survivors' sort records with their objects (the set holds a link on each while it is
  // an element).
  std::vector<SortedObject> sorted;
  // Objects the second pass removed (never dereferenced: the removal may have ended them).
  std::unordered_set<const KoObject*> removed;
  int failure = 0;
  int warning = 0;
  auto note = [&](int status) {
    if (status < 0 && failure == 0) failure = status;
    if (status > 0 && status != KoWARN_Q_DEFERRED) warning = status;
  };

  {
    ScanSync sync(base_);
    for (int32_t pos = 0; failure == 0;) {
      KoObject* object = nullptr;
      int rc = baseGet(&object, pos, KoSM_START, &none.lock, &none.watch);
      if (rc == KoSET_END) break;
      if (rc != 0) {
        note(rc);
        break;
      }
      std::vector<KoSortKey> keys(keyCount);
      operand.sortKeys = keyCount > 0 ? keys.data() : nullptr;
      operand.SetObject(object, pos);
      int status = 0;
      const short matched = mgr->MatchObject(tree, operand, nullptr, nullptr, status);
      operand.sortKeys = nullptr;
      note(status);
      if (status < 0) {
        Unget(object, &none.lock, &none.watch);
        break;
      }
      // An object whose deferred sub-queries leave the tree undecided waits for the second pass.
      if (matched != 0 || operand.HasDeferred()) {
        ++pos;
        if (keyCount > 0) {
          // Sorting needs a reference: an object not yet assigned gets one from the set's base.
          if (!object->IsAssigned()) rc = object->Assign(base_);
          if (rc == 0) {
            KoSortRecord record;
            record.typeMgr = &base_->GetTypeMgr();
            record.keys = std::move(keys);
            record.ref = object->GetRef();
            record.count = keyCount;
            sorted.push_back({std::move(record), object});
          }
          note(rc);
        }
      } else {
        operand.DropDeferred();
        rc = store_->Seek(pos, KoSM_START);
        note(rc == 0 ? Delete() : rc);
      }
      Unget(object, &none.lock, &none.watch);
    }
  }

  if (failure == 0 && batchSlots > 0 && GetNum() > 0) {
    uint32_t total = 0;
    for (auto& list : lists) total += list->Count();
    uint32_t done = 0;
    for (int slot = batchSlots - 1; slot >= 0 && failure == 0; --slot) {
      if (lists[slot]->Count() == 0 || lists[slot]->owner == nullptr) continue;
      note(queryBatch(*lists[slot], done, total));
    }
    // The second pass decides the tree again, the deferred sub-queries now answering from the
    // marks; from the last object to the first, so a removal moves no object still to come.
    KoQueryOperandRecheck recheck(operand);
    ScanSync sync(base_);
    for (int32_t pos = GetNum() - 1; pos >= 0 && failure == 0; --pos) {
      KoObject* object = nullptr;
      int rc = baseGet(&object, pos, KoSM_START, &none.lock, &none.watch);
      if (rc != 0) {
        note(rc);
        break;
      }
      recheck.SetObject(object, pos);
      int status = 0;
      const short matched = mgr->MatchObject(tree, recheck, nullptr, nullptr, status);
      note(status);
      if (status >= 0 && matched == 0) {
        if (keyCount > 0) removed.insert(object);
        rc = store_->Seek(pos, KoSM_START);
        note(rc == 0 ? Delete() : rc);
      }
      Unget(object, &none.lock, &none.watch);
    }
  }

  if (keyCount > 0 && failure == 0) {
    SortByRecords(sorted);
    const int32_t before = GetNum();
    for (const SortedObject& entry : sorted) {
      if (removed.count(entry.object) != 0) continue;
      const int rc = Append(entry.object, 0);
      if (rc < 0) {
        note(rc);
        break;
      }
    }
    // The elements of the old order stand ahead of the sorted ones.
    for (int32_t i = 0; i < before && failure == 0; ++i) {
      const int rc = store_->Seek(0, KoSM_START);
      note(rc == 0 ? Delete() : rc);
    }
  }
  return failure != 0 ? failure : warning;
}

int KoObjectSet::queryBatch(KoQueryRefList& list, uint32_t& progressDone, uint32_t progressTotal) {
  KoQTreeSubQuery* owner = list.owner;
  assert(owner != nullptr);
  KoClassId subClass = owner->subQueryClass;
  // Entries are matched in copies, one per database, each entry carrying its position in the
  // slot's list; the list itself keeps the references its objects hold, which the second pass
  // looks the marks up by, and receives only the marks.
  std::vector<BatchPart> parts;
  auto partFor = [&](KoBase* base) -> BatchPart& {
    for (auto& part : parts) {
      if (part.base == base) return part;
    }
    parts.emplace_back();
    parts.back().base = base;
    return parts.back();
  };
  int warning = 0;
  auto place = [&](KoQueryRefEntry entry, KoBase* from, int32_t positionInList) -> int {
    KoBase* target = from;
    if (entry.database != 0) {
      int error = 0;
      target = from->GetForeignBase(static_cast<short>(entry.database), &error);
      if (target == nullptr) {
        // A database that cannot be opened decides nothing: its entries do not match.
        warning = KoWARN_Q_NOT_STORED;
        return 0;
      }
      entry.database = 0;
    }
    entry.flags = 0;
    entry.index = positionInList;
    return partFor(target).list->Append(entry);
  };
  for (uint32_t i = 0; i < list.Count(); ++i) {
    KoQueryRefEntry entry;
    list.Get(entry, static_cast<int32_t>(i), KoSM_START);
    const int rc = place(entry, base_, static_cast<int32_t>(i));
    if (rc < 0) return rc;
  }
  KoQueryRefEntry* marks = reinterpret_cast<KoQueryRefEntry*>(list.ElementAt(0));
  for (int pass = 0; !parts.empty(); ++pass) {
    std::vector<BatchPart> current;
    current.swap(parts);
    for (auto& part : current) {
      const uint32_t count = part.list->Count();
      if (count == 0) continue;
      if (pass >= kMaxForwardPasses) {
        warning = KoWARN_Q_NOT_STORED;
        continue;
      }
      KoMgr* mgr = part.base->GetKoMgr();
      KoBucket* bucket = nullptr;
      int rc = mgr != nullptr ? mgr->GetBucket(subClass, bucket, 1) : KoSET_NO_BASE;
      if (rc == 0 && bucket == nullptr) rc = KoQSET_NO_CLASS;
      const uint32_t total = progressTotal != 0 ? progressTotal : 1;
      const auto from = static_cast<int16_t>(uint64_t{progressDone} * kPercent / total / kHalves);
      const auto to = static_cast<int16_t>(uint64_t{progressDone + count} * kPercent / total / kHalves);
      if (rc == 0) {
        rc = bucket->SubRefQuery(part.list.get(), &subClass, nullptr, owner->SubTree(), nullptr, nullptr, 1, from, to);
      }
      if (rc < 0) return rc;
      if (rc > 0) warning = rc;
      if (pass == 0) progressDone += count;
      for (uint32_t i = 0; i < part.list->Count(); ++i) {
        KoQueryRefEntry entry;
        part.list->Get(entry, static_cast<int32_t>(i), KoSM_START);
        assert(entry.index >= 0 && static_cast<uint32_t>(entry.index) < list.Count());
        if ((entry.flags & KoQREF_FORWARDED) != 0) {
          // Followed into the database the footprint names, where it is matched next pass.
          entry.flags &= ~KoQREF_FORWARDED;
          rc = place(entry, part.base, entry.index);
          if (rc < 0) return rc;
        } else {
          marks[entry.index].flags = entry.flags & (KoQREF_MATCHED | KoQREF_NOT_MATCHED);
        }
      }
    }
  }
  return warning;
}
