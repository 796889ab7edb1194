#pragma once
// KoBaseParts: what a database handle needs of the layers that are built on it: the database
// manager of an open, the binding of the application's compiled classes to the dictionary, new
// dictionary databases and the object manager's share of the nested transactions. The root holds
// the one in force; an open without one fails with -2099.
#include <cstdint>

class KoBase;
class KoDbManager;
class KoTxActionHost;
struct KoFactoryTab;

constexpr int kBasePartsMissing = -2099;

class KoBaseParts {
 public:
  virtual ~KoBaseParts() = default;
  // The database manager of the base's mode (1 local files, 2 inside the server), made with the
  // record-buffer cache count; null when it cannot be made.
  virtual KoDbManager* MakeDbManager(KoBase& base, int mode, int16_t cacheCount) = 0;
  // Binds the application's classes (the bound factory tables) to the base's dictionary.
  virtual int OpenApplicationClasses(KoBase& base, KoFactoryTab* table, unsigned short create) = 0;
  // The object manager's side of the base's action log; null while it has none.
  virtual KoTxActionHost* ActionHost(KoBase& base) = 0;
  // Drops the object record buffers of the levels above the level, and marks the local
  // indexes as changed, so nothing read inside the dropped levels is trusted afterwards.
  virtual void DropBuffersAbove(KoBase& base, int level) = 0;
  // A new, unconnected dictionary database (IsDictionary non-zero); null when none can be made.
  virtual KoBase* MakeDictionary() = 0;
};
