// What the persistent property records do themselves: their constructors, the lazy reference
// to the object a record belongs to, and the link a check-out record keeps on its lock record.
#include "dict/kosysclasses.h"

KoOnDemand KoPersistentProperty::Obj() const { return KoOnDemand(obj, GetBase()); }

KoPersistentLock::KoPersistentLock(const KoRef& object, uint16_t lockMode, const KoString& user, int16_t userNumber,
                                   const KoString& client)
    : KoPersistentLock(object, lockMode, KoDM_OBJECT, object, user, userNumber, client) {}

KoPersistentLock::KoPersistentLock(const KoRef& object, uint16_t lockMode, KoDepthMode lockDepth, const KoRef& root,
                                   const KoString& user, int16_t userNumber, const KoString& client)
    : KoPersistentProperty(object),
      mode(lockMode),
      userId(userNumber),
      userName(user),
      clientName(client),
      origin(root),
      depth(static_cast<uint16_t>(lockDepth)) {}

KoCheckOutProperty::KoCheckOutProperty(const KoRef& object, const KoDateTime& workspace, const KoString& user,
                                       KoPersistentLock* lock)
    : KoPersistentProperty(object), workspaceId(workspace), userName(user), pPersLock(lock) {
  if (pPersLock != nullptr) pPersLock->Remember();
}

KoCheckOutProperty::~KoCheckOutProperty() {
  if (pPersLock != nullptr) pPersLock->Forget();
}

int KoCheckOutProperty::GetPersLock(KoPersistentLock*& out) {
  out = pPersLock;
  if (out != nullptr) out->Remember();
  return 0;
}

int KoCheckOutProperty::UngetPersLock() {
  if (pPersLock != nullptr) pPersLock->Forget();
  return 0;
}
