#pragma once
// What the storage engine needs of a database handle beyond its exported face.
#include <cstdint>

#include "kocore/kobase.h"
#include "kocore/koroot.h"

class KoLocalTransactionMgr;

// The storage transaction manager of a database on local files; null for any other.
KoLocalTransactionMgr* localTransactionMgr(const KoBase& base);

// The number database `in` gives database `other` in its references (GetForeignBaseId), told
// apart from a failure, which that call also answers with 0: 0 and id 0 for no database or the
// same one; -2201 when the directory cannot name another database (a reference written with 0
// would name an object of `in` itself).
int KoForeignBaseNumber(KoBase* in, KoBase* other, uint16_t& id);

// Configuration lookups through the root; the default while there is no root.
KoString configString(const KoString& key, const KoString& defaultValue);
short configShort(const KoString& key, short defaultValue);
