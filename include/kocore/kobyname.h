#pragma once
// Class descriptions found by name, for programs that do not know a class at compile time.
// Each lookup answers null when the base has no dictionary, the lookup fails or the name names
// no description of the wanted kind.
#include "kocore/kocore_export.h"
#include "kotypes/koclassid.h"

class KoBase;
class KoMetaClass;
class KoMetaPersClass;
class KoString;

KOCORE_API KoMetaClass* GetMetaClass(KoBase* base, const KoString& name);
KOCORE_API KoMetaPersClass* GetMetaPersClass(KoBase* base, const KoString& name);
// The class id of the description of that name; the null class id (0, 0) when there is none.
KOCORE_API const KoClassId& GetClassId(KoBase* base, const KoString& name);
// The position of the class's first own member of that name (inherited members are not
// searched), -1 when there is none.
KOCORE_API long GetMemberPos(KoMetaClass* cls, const KoString& name);
