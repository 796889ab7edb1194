#pragma once
// A storage transaction as its participants and the shadow buffers see it: the nesting of open
// transactions and the manager's status codes. KoLocalTransactionMgr (kotxmgr.h) implements it
// for databases on local files.

constexpr int kTxNoMemory = -2030;        // a nested level could not be allocated
constexpr int kTxBackupFailed = -2064;
constexpr int kTxBackupRunning = -2065;
constexpr int kTxNoBackup = -2066;
constexpr int kTxNone = -1;               // commit without a transaction; log not usable
constexpr int kTxNameTooLong = -302;      // a file name does not fit its log record

class KoTransactionMgr {
 public:
  virtual ~KoTransactionMgr() = default;
  virtual int Begin(int nested) = 0;
  virtual int Commit(int pop) = 0;
  virtual void Abort(int pop) = 0;
  int nesting() const { return nesting_; }
  // True while an abort of a transaction inside another one tells the participants.
  bool abortingInnerLevel() const { return innerAbort_; }

 protected:
  int nesting_ = 0;
  bool innerAbort_ = false;
};
