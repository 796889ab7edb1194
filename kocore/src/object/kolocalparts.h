#pragma once
// KoLocalParts: the parts of a database handle that this library builds itself: the local
// database manager with its object manager for a database on local files (or inside the
// server), the object manager's share of nested transactions, and new dictionary databases.
// The root installs them at its construction; a test may put others in their place.
#include "api/kobaseparts.h"

class KoLocalParts : public KoBaseParts {
 public:
  KoDbManager* MakeDbManager(KoBase& base, int mode, int16_t cacheCount) override;
  int OpenApplicationClasses(KoBase& base, KoFactoryTab* table, unsigned short create) override;
  KoTxActionHost* ActionHost(KoBase& base) override;
  void DropBuffersAbove(KoBase& base, int level) override;
  KoBase* MakeDictionary() override;
};
