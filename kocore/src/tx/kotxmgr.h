#pragma once
// Storage transactions. Every block file of a local database is registered with the database's
// KoLocalTransactionMgr; between Begin and the outermost Commit their granule writes are held in
// shadow buffers. The outermost Commit appends all changed granules to the redo log
// "recovery.log" (when it is switched on), each record with a checksum chained on from the one
// before, flushes it, and only then writes them into the files, which are flushed at the next
// checkpoint. Opening the database replays every whole commit of the log (Recover).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/granfile.h"
#include "tx/kotransaction.h"

class BlkShadow;

// The redo log's name in a database folder; a dictionary database's log takes a leading
// underscore like its other files, so that a dictionary and a database share a folder.
inline constexpr const char* kRedoLogName = "recovery.log";
inline constexpr const char* kDictionaryRedoLogName = "_recovery.log";

class KoLocalTransactionMgr : public KoTransactionMgr, public GranuleShadowHost {
 public:
  KoLocalTransactionMgr();
  ~KoLocalTransactionMgr() override;

  int SetRecoveryFile(int on);
  // The database folder: the log lies there, and logged file names are relative to it.
  void SetLogPath(const char* folder, const char* logName = kRedoLogName);
  // Replays a complete redo log left in the folder: 0 after a replay or when the log was empty,
  // -1 when there is no log or it is incomplete (an incomplete log is deleted: its commit never
  // became complete, so it was never applied), or an error when a complete log cannot be
  // replayed (the log is then kept and the open must fail).
  static int Recover(const char* folder, const char* logName = kRedoLogName);

  int Begin(int nested) override;
  // The pop flag of the interface is implied: every inner transaction owns its level.
  int Commit(int pop) override;
  void Abort(int pop) override;
  int SetExternalBackup(int begin);

  // The checkpoint: the files the log's commits wrote are flushed, then the log is cleared and
  // flushed. Done when the log has grown past its bound, before a write outside a transaction,
  // before a file is closed and when the manager goes; a commit is durable without it, since
  // the log holds it. 0, or the first failure: the log then stays in force and commits (and
  // writes outside transactions) are refused until the database is opened again.
  int settle() override;
  int beforeWriteOutside(GranuleFile& file) override;

  void registerFile(GranuleFile& file) override;
  int unregisterFile(GranuleFile& file) override;
  size_t fileCount() const { return files_.size(); }

 private:
  int outermostCommit();
  int writeLog();
  void dropAll();
  void abortParticipants();
  void releaseOrphans();
  BlkShadow* find(const GranuleFile& file);

  std::vector<std::unique_ptr<BlkShadow>> files_;  // in registration order
  int recoveryOn_ = 0;
  std::string folder_;
  std::string logName_ = kRedoLogName;
  std::string logPath_ = kRedoLogName;
  int log_ = -1;
  uint64_t logFileSize_ = 0;  // bytes in the log file, at least
  // Where the next commit's records go: 0 while the log holds no generation (its header is
  // clear), else the end of the last commit's records.
  uint64_t logEnd_ = 0;
  uint32_t chain_ = 0;       // the checksum of the last record written
  uint32_t generation_ = 0;  // of the last header written
  int backup_ = 0;
  // Per open transaction, innermost last: whether it pushed a level of its own.
  std::vector<bool> levels_;
  // An apply (or the log's clearing) failed: a log on disk may still be complete and is kept
  // when the manager goes, and commits are refused until the database is opened again.
  bool needsReplay_ = false;
  // The files the log's commits wrote, each once, whose flushes wait for the checkpoint; closing
  // one settles first, so they stay registered while listed.
  std::vector<BlkShadow*> unflushed_;
  // The log on the disk may hold a commit (or be torn): cleared before writes outside a
  // transaction.
  bool logInForce_ = false;
  // A log write or flush failed: the generation must end before another commit is appended.
  bool logTorn_ = false;
  // Files written outside transactions (and files just registered, whose opening or creation
  // wrote them) since their last flush: flushed before the next logged commit's log, since its
  // replay rewrites only the commit's own granules.
  std::vector<BlkShadow*> unsynced_;
  int flushDeferred();
  int flushUnsynced();
  void forget(BlkShadow* shadow);
};

// KONOTRANSACTIONS, read once per process: storage transactions do nothing.
bool txDisabled();
