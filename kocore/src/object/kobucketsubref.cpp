// The bucket's match of a deferred-reference list: each entry's stored object is read and the
// sub-query's tree decided on its record. In mark mode every decided entry is marked as matching
// or not (the object-set scan reads the marks); otherwise the entries that do not match leave the
// list. An entry whose object a footprint moved takes the new reference and is flagged, unmarked,
// for the caller to follow into the database it names.
#include <memory>

#include "kocore/kobase.h"
#include "kocore/kocritsect.h"
#include "kocore/koexcmgr.h"
#include "kocore/koqplan.h"
#include "kocore/koqreflist.h"
#include "kocore/koqtree.h"
#include "kocore/koquery.h"
#include "object/kobucketlocal.h"
#include "object/kocomparemode.h"
#include "object/komgr.h"
#include "query/koqaccess.h"
#include "query/kosortrecord.h"

namespace {

constexpr int kStopped = -2000;
constexpr int kNotStored = -2017;
constexpr int kAccessDenied = -2040;
constexpr int kLockConflict = -2041;
constexpr int kWarnLocked = 2041;

}  // namespace

int KoBucketLocal::SubRefQuery(KoQueryRefList* refs, KoClassId* cls, KoQuery* query, KoQTree* tree, KoLockSpec* lock,
                               KoWatchSpec* watch, int mark, int16_t progressFrom, int16_t progressTo) {
  KoCritSectGuard guard(koApiLock);
  if (refs == nullptr || cls == nullptr || (tree == nullptr && query == nullptr)) return KoERR_Q_SYNTAX;
  KoBase* base = GetBase();
  KoMgr* mgr = base != nullptr ? base->GetKoMgr() : nullptr;
  if (mgr == nullptr) return kBucketNotServed;
  // Every entry is matched on its record; a class with attribute rights has each record read
  // with the object's access checked.
  int fullMatch = 0;
  int rc = KoQueryReadCheck(base, *cls, fullMatch);
  if (rc != 0) return rc;
  KoMetaClass* desc = nullptr;
  KoClassId id = *cls;
  rc = GetCachedMetaClass(base, id, desc, nullptr);
  if (rc != 0) return rc;
  KoCompareMode compareMode(kKoPatternCompareMode);
  std::unique_ptr<KoQTree> own;
  if (tree == nullptr) {
    uint16_t sortCount = 0;
    KoQTree* compiled = nullptr;
    rc = query->Compile(desc, sortCount, compiled);
    own.reset(compiled);
    KoQueryOptimizer optimizer(base, &base->GetTypeMgr());
    if (rc == KoWARN_Q_SORT_UNDER_OR && own != nullptr) rc = optimizer.MergeSortSlots(own.get(), sortCount);
    if (rc != 0 || own == nullptr) return rc != 0 ? rc : KoERR_Q_SYNTAX;
    KoQTree* root = own.release();
    rc = optimizer.BindAndOptimize(root);
    own.reset(root);
    if (rc < 0) return rc;
    tree = own.get();
  }
  KoExcMgr* exc = base->GetExcMgr();
  const uint32_t total = refs->Count();
  int lastPercent = -1;
  int warning = 0;
  rc = 0;
  uint32_t done = 0;
  for (uint32_t i = 0; i < refs->Count(); ++done) {
    const int percent =
        progressFrom + static_cast<int>(int64_t{progressTo - progressFrom} * done / (total != 0 ? total : 1));
    if (percent != lastPercent) {
      lastPercent = percent;
      if (exc != nullptr && exc->ActionPending(percent) != 0) {
        rc = kStopped;
        break;
      }
    }
    KoQueryRefEntry entry;
    refs->Get(entry, static_cast<int32_t>(i), KoSM_START);
    int status = 0;
    short matched = 0;
    if ((entry.objId.L == 0 && entry.objId.H == 0) || entry.classNumber == 0) {
      status = KoWARN_Q_NOT_STORED;
    } else {
      KoQueryOperandRef operand;
      operand.base = base;
      operand.ref = entry.Ref();
      operand.checkAccess = fullMatch != 0;
      matched = mgr->MatchObject(tree, operand, lock, watch, status);
      if (status == kKoMgrMoved) {
        entry.SetRef(operand.ref);
        entry.flags |= KoQREF_FORWARDED;
        refs->UpdateCurrent(entry);
        refs->flags |= KoQREFLIST_FOREIGN;
        ++i;
        continue;
      }
    }
    bool decided = status == 0;
    if (status == kNotStored || status == KoWARN_Q_NOT_STORED) {
      warning = KoWARN_Q_NOT_STORED;
      decided = true;
      matched = 0;
    } else if (status == kAccessDenied || status == kLockConflict || status == kWarnLocked) {
      warning = kWarnLocked;
      decided = true;
      matched = 0;
    } else if (status < 0) {
      rc = status;
      break;
    } else if (status > 0) {
      warning = status;
    }
    if (decided && mark != 0) {
      entry.flags = (entry.flags & ~(KoQREF_MATCHED | KoQREF_NOT_MATCHED)) |
                    (matched != 0 ? KoQREF_MATCHED : KoQREF_NOT_MATCHED);
      refs->UpdateCurrent(entry);
    } else if (decided && matched == 0) {
      refs->DeleteCurrent();
      continue;
    }
    ++i;
  }
  return rc < 0 ? rc : warning;
}
