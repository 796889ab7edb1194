/*
 * Builds a dictionary from static class descriptions, lazy-reference types and set types, then
 * links it and has it create the database in the folder. One status runs through all steps: after
 * a negative result the remaining descriptions are still made but no longer added, and linking and
 * creation are skipped.
 */
#include "support/classfolder.h"

#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "kocore/kostaticdesc.h"

namespace kolutest {

int CreateClassFolder(const std::string& folder, std::initializer_list<const KoStaticSystemClass*> classes,
                      std::initializer_list<LazyTypeDesc> lazies, std::initializer_list<SetTypeDesc> sets) {
  KoClassDict dict;
  int rc = dict.Connect("");
  if (rc == 0) rc = dict.Create(folder.c_str(), 0, nullptr);
  if (rc < 0) return rc;
  KoPtr2SurrTuple* noTuple = nullptr;
  unsigned short changes = 0;
  // The dictionary owns the descriptions it was given.
  for (const KoStaticSystemClass* c : classes) {
    KoObjId id;
    auto* cls = static_cast<KoMetaType*>(KoMetaPersClassFactory(&dict, &id, noTuple));
    if (rc >= 0) rc = cls->ReadStaticDesc(c);
    if (rc >= 0) rc = dict.AddDesc(cls, changes, 0);
  }
  for (const LazyTypeDesc& lazy : lazies) {
    KoObjId id;
    // The factory's result is taken as a KoMetaType pointer before the cast down, so that the
    // compiler can adjust the address.
    auto* od = static_cast<KoMetaOnDemand*>(static_cast<KoMetaType*>(KoMetaOnDemandFactory(&dict, &id, noTuple)));
    od->typeName = lazy.name;
    od->linkname = lazy.target;
    if (rc >= 0) rc = dict.AddDesc(od, changes, 0);
  }
  auto addSet = [&](auto* set, const SetTypeDesc& s) {
    set->typeName = s.name;
    set->linkname = s.element;
    set->itemaccmeth = s.access;
    set->settype = s.kind;
    set->instsize = s.size;
    if (rc >= 0) rc = dict.AddDesc(set, changes, 0);
  };
  for (const SetTypeDesc& s : sets) {
    KoObjId id;
    if (s.lazy)
      addSet(static_cast<KoMetaOnDemandSet*>(static_cast<KoMetaType*>(KoMetaOnDemandSetFactory(&dict, &id, noTuple))), s);
    else
      addSet(static_cast<KoMetaPersClassSet*>(static_cast<KoMetaType*>(KoMetaPersClassSetFactory(&dict, &id, noTuple))),
             s);
  }
  // Linking waits until all types are added, because they name each other by string.
  if (rc >= 0) rc = dict.Link();
  if (rc >= 0) rc = dict.CreateDatabase(folder.c_str(), KoCL_LOCAL);
  const int closed = dict.Close();
  // An earlier failure wins over the answer of Close.
  return rc < 0 ? rc : closed;
}

}  // namespace kolutest
