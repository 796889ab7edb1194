#pragma once
// What the storage engine needs of a database handle beyond its exported face.
#include "kocore/kobase.h"
#include "kocore/koroot.h"

class KoLocalTransactionMgr;

// The storage transaction manager of a database on local files; null for any other.
KoLocalTransactionMgr* localTransactionMgr(const KoBase& base);

// Configuration lookups through the root; the default while there is no root.
KoString configString(const KoString& key, const KoString& defaultValue);
short configShort(const KoString& key, short defaultValue);
