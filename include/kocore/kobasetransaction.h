#pragma once
// KoBaseTransaction: the nested application transaction of an open database. Each level keeps
// the object actions (store, delete) and the private index changes made in it; committing an
// inner level folds them into the level below, the outermost commit makes them final inside
// one storage transaction, and an abort discards the level's work. A failed commit discards the
// level's work as well and still lowers the level.
#include <memory>

#include "kocore/kocore_export.h"

class KoBase;
class KoTxActionLog;
class KoTxIndexFile;
class KoTxIndexFileList;

class KOCORE_API KoBaseTransaction {
 public:
  // Level 0; the action log grows by size entries at a time.
  KoBaseTransaction(KoBase* base, int size);
  ~KoBaseTransaction();
  KoBaseTransaction(const KoBaseTransaction&) = delete;
  KoBaseTransaction& operator=(const KoBaseTransaction&) = delete;

  // Opens a level: the new level.
  int Begin();
  // Closes the innermost level keeping its work: the level that remains, or a negative error
  // (the level is lowered all the same); 0 at once without an open level.
  int Commit();
  // Closes the innermost level discarding its work: the level that remains; -1 at once without
  // an open level.
  int Abort();
  int Level() const { return level_; }

  // A client went away: every registered index file forgets its private changes. 0.
  int DropClient();
  // An index file that holds private changes joins (once) and is given the open level, however
  // late it joins; or leaves (-502 when absent).
  int AddIndexFile(KoTxIndexFile* file);
  int RemoveIndexFile(KoTxIndexFile* file);

  KoTxActionLog* ActionLog() const { return actions_.get(); }
  KoTxIndexFileList* IndexFiles() const { return indexFiles_.get(); }

 private:
  void discardAbove(int level);

  int level_ = 0;
  KoBase* base_;
  std::unique_ptr<KoTxActionLog> actions_;
  std::unique_ptr<KoTxIndexFileList> indexFiles_;
};
