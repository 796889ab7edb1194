// Class descriptions found by name.
#include "kocore/kobyname.h"

#include "dict/koclassdict.h"
#include "dict/komember.h"
#include "dict/kometatype.h"
#include "kotypes/kostring.h"

namespace {

// Needs static storage because GetClassId returns a reference to it for an unknown name.
const KoClassId kNoClass(0, 0);

}  // namespace

KoMetaClass* GetMetaClass(KoBase* base, const KoString& name) {
  KoMetaType* t = GetMetaType(KoDictionaryOf(base), name);
  return t != nullptr ? t->AsMetaClass() : nullptr;
}

KoMetaPersClass* GetMetaPersClass(KoBase* base, const KoString& name) {
  KoMetaType* t = GetMetaType(KoDictionaryOf(base), name);
  return t != nullptr ? t->AsMetaPersClass() : nullptr;
}

// The reference points into the description itself, so it must not be used after that description
// is deleted.
const KoClassId& GetClassId(KoBase* base, const KoString& name) {
  KoMetaType* t = GetMetaType(KoDictionaryOf(base), name);
  return t != nullptr ? t->descid : kNoClass;
}

// Counts from 0 and answers the first match. A null class, an unknown name and a failing GetMember
// all give -1.
long GetMemberPos(KoMetaClass* cls, const KoString& name) {
  if (cls == nullptr) return -1;
  const long n = cls->GetNumMember();
  for (long i = 0; i < n; ++i) {
    KoMember* m = nullptr;
    if (cls->GetMember(m, i, 0) != 0) break;
    if (m != nullptr && m->membername == name) return i;
  }
  return -1;
}
