#pragma once
// KoMgrActionHost: the object manager's side of an application transaction's action log. It
// copies record streams over the manager's buffers (the copy shares the buffer, which stays in
// the pool while the log holds it), commits buffers to lower levels, ends descriptor levels and
// releases descriptors through the database's descriptor table. Writing a logged store or
// delete to the files is the local bucket's work: a local database manager derives from this
// class and supplies StoreObject and DeleteObject.
#include "tx/actionlog.h"

class KoMgr;

class KoMgrActionHost : public KoTxActionHost {
 public:
  explicit KoMgrActionHost(KoMgr& mgr) : mgr_(mgr) {}

  KoRecStream* CopyStream(KoRecStream* stream, int pendingDelete) override;
  void FreeStream(KoRecStream* copy) override;
  int CommitBuffer(KoRecStream* stream, int level) override;
  KoObjectDesc* EndLevel(KoObjectDesc* desc, KoRecStream* stream, int level, int commit) override;
  int LevelOf(KoObjectDesc* desc) override;
  int Release(const KoRef& ref, KoObjectDesc* desc) override;

 protected:
  KoMgr& mgr() const { return mgr_; }

 private:
  KoMgr& mgr_;
};
