// Objects, lazy references, sets and class extents made by class name, through their
// descriptions (generic instances for classes without compiled code).
#include "dict/koclassdict.h"
#include "dict/kogeneric.h"
#include "dict/kometatype.h"
#include "kocore/koallset.h"
#include "kocore/kobyname.h"
#include "kocore/kocritsect.h"
#include "kocore/koobject.h"
#include "kocore/koobjectset.h"
#include "kocore/koondemand.h"
#include "kocore/koset.h"
#include "kotypes/kostring.h"

namespace {

// A new instance of the description in the base: no object id, no tuple.
void* Create(KoMetaType* desc, KoBase* base) {
  // A failed description lookup ends here as null, so callers can pass a lookup's result straight
  // in without testing it.
  if (desc == nullptr) return nullptr;
  KoPtr2SurrTuple* tuple = nullptr;
  return desc->CreateInstance(base, nullptr, tuple);
}

}  // namespace

KoObject* KoObject::Make(KoBase* base, const KoString& name) {
  // Held until return, so the lookup and the creation happen under one hold of koApiLock.
  KoCritSectGuard guard(koApiLock);
  return static_cast<KoObject*>(Create(GetMetaPersClass(base, name), base));
}

KoOnDemand* KoOnDemand::Make(KoBase* base, const KoString& className) {
  KoCritSectGuard guard(koApiLock);
  // The cast from void* checks nothing; the description found must be one whose instances are
  // KoOnDemand objects.
  return static_cast<KoOnDemand*>(Create(GetMetaOnDemand(KoDictionaryOf(base), className), base));
}

KoObjectSet* KoObjectSet::Make(KoBase* base, const KoString& className, KoSetType setType) {
  KoCritSectGuard guard(koApiLock);
  return static_cast<KoObjectSet*>(Create(GetMetaPersClassSet(KoDictionaryOf(base), className, setType), base));
}

KoSet* KoSet::Make(KoBase* base, const KoString& name, KoSetType setType) {
  KoCritSectGuard guard(koApiLock);
  const char* suffix = KoSetSuffix(setType);
  // A set type without a suffix gives null before any name is built.
  if (suffix == nullptr) return nullptr;
  KoString full = name;
  full += KoString(suffix);
  KoMetaType* desc = ::GetMetaType(KoDictionaryOf(base), full);
  // Tested here because the next statement calls through desc, before Create could catch a null.
  if (desc == nullptr) return nullptr;
  // The casts give both branches one pointer type. If neither view exists, set is null and Create
  // returns null.
  KoMetaType* set = desc->AsMetaTypeSet() != nullptr ? static_cast<KoMetaType*>(desc->AsMetaTypeSet())
                                                     : static_cast<KoMetaType*>(desc->AsMetaNonPersClassSet());
  return static_cast<KoSet*>(Create(set, base));
}

KoAllSet* KoAllSet::Make(KoBase* base, const KoString& className) {
  KoCritSectGuard guard(koApiLock);
  // Bypasses Create: the description passed on is the class's own, not one for a set.
  return KoMakeGenericAllSet(GetMetaPersClass(base, className), base);
}
