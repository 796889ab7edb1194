#include "kocore/kobasetransaction.h"

#include <cassert>

#include "api/kobaseparts.h"
#include "index/idxprivate.h"
#include "kocore/kobase.h"
#include "kocore/kocritsect.h"
#include "kocore/koroot.h"
#include "kopf/process.h"
#include "object/komgr.h"
#include "tx/actionlog.h"
#include "tx/kotransaction.h"

namespace {

constexpr int kNoOpenLevel = -1;  // Abort without an open level
// An outermost transaction of at least this many actions settles the memory it freed at its end,
// so that the next small transaction does not pay for merging it.
constexpr size_t kSettleActions = 65536;

// The client whose private changes a local base keeps: the one and only, key 0.
const KoTxClientKey kLocalClient{};

KoBaseParts* partsOf() {
  KoRoot* root = KoBase::KOLU();
  return root ? root->GetBaseParts() : nullptr;
}

// Settles freed memory when it leaves scope, after everything the transaction held is gone.
class SettleWhenBig {
 public:
  explicit SettleWhenBig(bool big) : big_(big) {}
  ~SettleWhenBig() {
    if (big_) kopf::settleFreedMemory();
  }
  SettleWhenBig(const SettleWhenBig&) = delete;
  SettleWhenBig& operator=(const SettleWhenBig&) = delete;

 private:
  bool big_;
};

}  // namespace

KoBaseTransaction::KoBaseTransaction(KoBase* base, int size) : base_(base) {
  assert(base);
  if (base->GetMode() == KoBase::kModeRemote) return;
  KoBaseParts* parts = partsOf();
  KoTxActionHost* host = parts ? parts->ActionHost(*base) : nullptr;
  actions_ = std::make_unique<KoTxActionLog>(host, static_cast<uint16_t>(size));
  indexFiles_ = std::make_unique<KoTxIndexFileList>(base->GetTransactionMgr());
}

KoBaseTransaction::~KoBaseTransaction() = default;

int KoBaseTransaction::Begin() {
  KoCritSectGuard guard(koApiLock);
  ++level_;
  // The files already holding private changes see the new level at once.
  if (indexFiles_) indexFiles_->EnterLevelAll(kLocalClient, static_cast<int16_t>(level_));
  return level_;
}

void KoBaseTransaction::discardAbove(int level) {
  if (indexFiles_) indexFiles_->AbortAll(kLocalClient, static_cast<int16_t>(level));
  if (actions_) actions_->AbortToLevel(level);
  if (KoBaseParts* parts = partsOf()) parts->DropBuffersAbove(*base_, level);
}

int KoBaseTransaction::Commit() {
  KoCritSectGuard guard(koApiLock);
  if (level_ == 0) return 0;
  int level = --level_;
  if (!indexFiles_) return level;
  KoTransactionMgr* storage = base_->GetTransactionMgr();
  if (!storage) {
    discardAbove(level);
    return base_->MapError(kTxNone);
  }
  if (level > 0) {
    // An inner level folds its lists and actions into the level below; nothing reaches the
    // files, so it needs no storage transaction.
    int indexResult = indexFiles_->CommitAll(kLocalClient, static_cast<int16_t>(level));
    int actionResult = indexResult >= 0 ? actions_->CommitToLevel(level) : 0;
    if (indexResult < 0 || actionResult < 0) {
      discardAbove(level);
      return indexResult != 0 ? indexResult : actionResult;
    }
    return level;
  }
  SettleWhenBig settle(actions_->size() >= kSettleActions);
  int begun = storage->Begin(0);
  if (begun < 0) {
    discardAbove(level);
    return base_->MapError(begun);
  }
  // The outermost commit carries out the logged stores and deletes first, while the index
  // changes are still private: the blocks they place go into the private pairs, so that each
  // pair is written into its tree once.
  int indexResult = 0;
  int actionResult = actions_->CommitToLevel(level);
  if (KoMgr* objects = base_->GetKoMgr(); objects && actionResult >= 0)
    actionResult = objects->RekeyIndexValues();
  else if (objects)
    objects->ForgetPlaced();
  if (actionResult >= 0) indexResult = indexFiles_->CommitAll(kLocalClient, static_cast<int16_t>(level));
  if (indexResult < 0 || actionResult < 0) {
    discardAbove(level);
    storage->Abort(0);
    return indexResult != 0 ? indexResult : actionResult;
  }
  int committed = storage->Commit(0);
  if (committed < 0) {
    // The storage transaction is gone with what it wrote: what the level kept goes too.
    discardAbove(level);
    return base_->MapError(committed);
  }
  return level;
}

int KoBaseTransaction::Abort() {
  KoCritSectGuard guard(koApiLock);
  if (level_ == 0) return kNoOpenLevel;
  int level = --level_;
  SettleWhenBig settle(level == 0 && actions_ && actions_->size() >= kSettleActions);
  discardAbove(level);
  return level;
}

int KoBaseTransaction::DropClient() {
  KoCritSectGuard guard(koApiLock);
  if (indexFiles_) indexFiles_->DropClient(kLocalClient);
  return 0;
}

int KoBaseTransaction::AddIndexFile(KoTxIndexFile* file) {
  KoCritSectGuard guard(koApiLock);
  if (!indexFiles_ || !file) return kTxNone;
  int rc = indexFiles_->Add(file);
  // A file opened while levels are open joins at the level in force, so its changes made now
  // belong to the innermost level.
  if (rc == 0 && level_ > 0) rc = file->EnterLevel(kLocalClient, static_cast<int16_t>(level_));
  return rc;
}

int KoBaseTransaction::RemoveIndexFile(KoTxIndexFile* file) {
  KoCritSectGuard guard(koApiLock);
  if (!indexFiles_) return kTxNone;
  return indexFiles_->Remove(file);
}
