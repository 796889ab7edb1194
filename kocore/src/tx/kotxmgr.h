#pragma once
// Storage transactions. Every block file of a local database is registered with the database's
// KoLocalTransactionMgr; between Begin and the outermost Commit their granule writes are held in
// shadow buffers. The outermost Commit writes all changed granules into the redo log
// "recovery.log" (when it is switched on), complete and with the checksum of its records, flushes
// it, and only then writes them into the files. Opening the database replays a complete log
// (Recover).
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

  // Finishes the last logged commit: the files it wrote are flushed, then the log is cleared and
  // flushed. Done before a write outside a transaction, before a file is closed and when the
  // manager goes (the next commit flushes the files and then replaces the log); a commit is
  // durable without it, since its complete log is. 0, or the first failure: the log then stays
  // complete and commits (and writes outside transactions) are refused until the database is
  // opened again.
  int settle() override;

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
  uint64_t logLength_ = 0;  // bytes in the log file; unknown (all ones) after a failed write
  int backup_ = 0;
  // Per open transaction, innermost last: whether it pushed a level of its own.
  std::vector<bool> levels_;
  // An apply (or the log's clearing) failed: a log on disk may still be complete and is kept
  // when the manager goes, and commits are refused until the database is opened again.
  bool needsReplay_ = false;
  // The files the last logged commit wrote, whose flushes are deferred; closing one settles
  // first, so they stay registered while listed.
  std::vector<GranuleFile*> unflushed_;
  // The log on the disk may hold a commit (or be torn): cleared before writes outside a
  // transaction.
  bool logInForce_ = false;
  int flushDeferred();
};

// KONOTRANSACTIONS, read once per process: storage transactions do nothing.
bool txDisabled();
