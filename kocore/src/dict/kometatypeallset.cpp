/*
 * Answers the class id of the type descriptions and reads single elements as KoMetaType while
 * holding the API lock; an element of another class goes back through Unget before the call
 * answers KoSET_WRONG_CLASS.
 */
#include "dict/kometatypeallset.h"

#include "dict/kometaids.h"
#include "dict/kometatype.h"
#include "kocore/kocritsect.h"

KoClassId KoMetaTypeAllSet::GetClassId() const { return KoMetaId(KoNUM_METATYPE); }
KoClassId KoMetaTypeAllSet::GetDescId() const { return KoMetaId(KoNUM_METATYPE); }

int KoMetaTypeAllSet::Get(KoMetaType*& out, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  out = nullptr;
  KoObject* object = nullptr;
  int rc = baseGet(&object, pos, mode, lock, watch);
  if (rc < 0 || object == nullptr) return rc;
  out = dynamic_cast<KoMetaType*>(object);
  if (out == nullptr) {
    Unget(object, lock, watch);
    return KoSET_WRONG_CLASS;
  }
  return rc;
}
