#include "kocore/kostaticdict.h"

#include <memory>

#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/kometatype.h"
#include "kocore/koset.h"
#include "kotypes/kostring.h"

namespace {

// The open mode of the new dictionary: exclusive.
constexpr unsigned short kExclusive = 0;
// The dictionary could not take the description (no factory or name, the factory made nothing,
// or a declared index names a class that keeps none): "set is full".
constexpr int kNotAdded = KoERR_SET_FULL;

// The index description of one declared index; the dictionary keeps its three parts for as long
// as its descriptions live.
KoIndexDesc* MakeMemberIndex(KoClassDict& dict, const KoStaticIndex& declared) {
  auto* entry = new KoIdxMemberEntry();
  dict.AdoptPart(entry);
  entry->Assign(&dict);
  entry->membername = declared.memberName;
  auto* def = new KoIdxDesc();
  dict.AdoptPart(def);
  def->Assign(&dict);
  def->linkname = declared.className;
  def->indexname = declared.indexName;
  def->AppendIdxEntry(entry);
  auto* index = new KoIndexDesc();
  dict.AdoptPart(index);
  index->Assign(&dict);
  index->desc = def;
  index->indexname = declared.indexName;
  return index;
}

// Builds the description of a compiled class from its static description, with the declared
// indexes that name it, and adds it to the dictionary; AddDesc's answer.
int AddStaticDesc(KoClassDict& dict, const KoStaticSystemClass& s, const KoStaticIndex* indexes) {
  if (s.descFactory == nullptr || s.name == nullptr) return kNotAdded;
  KoObjId id;
  KoPtr2SurrTuple* noTuple = nullptr;
  // The description is the caller's until the class table holds it: a failed read, a failed
  // add or an identical class already present leaves it to be deleted here.
  std::unique_ptr<KoMetaType> made(static_cast<KoMetaType*>(s.descFactory(&dict, &id, noTuple)));
  if (made == nullptr) return kNotAdded;
  int rc = made->ReadStaticDesc(&s);
  auto* pers = made->AsMetaPersClass();
  for (const KoStaticIndex* i = indexes; rc == 0 && i && i->className; ++i) {
    if (KoString(i->className) != KoString(s.name)) continue;
    rc = pers ? pers->AppendIdxDesc(MakeMemberIndex(dict, *i)) : kNotAdded;
  }
  if (rc != 0) return rc;
  unsigned short changes = 0;
  rc = dict.AddDesc(made.get(), changes, 0);
  KoMetaType* held = nullptr;
  if (dict.classes.FindExact(held, made->descid) == 0 && held == made.get()) made.release();
  return rc;
}

}  // namespace

int KoCreateClassDatabase(const KoString& folder, const KoStaticSystemClass* const* classes,
                          const KoStaticIndex* indexes, const char** step) {
  const char* ignored = nullptr;
  const char*& at = step ? *step : ignored;
  KoClassDict dict;
  at = "connecting";
  int rc = dict.Connect("");
  if (rc == 0) {
    at = "creating the dictionary";
    rc = dict.Create(folder, kExclusive, nullptr);
  }
  if (rc < 0) return rc;
  at = "registering the classes";
  for (const KoStaticSystemClass* const* c = classes; rc >= 0 && c && *c; ++c)
    rc = AddStaticDesc(dict, **c, indexes);
  if (rc >= 0) rc = dict.Link();
  if (rc >= 0) {
    at = "creating the database";
    rc = dict.CreateDatabase(folder, KoCL_LOCAL);
  }
  const int closed = dict.Close();
  if (rc >= 0 && closed < 0) at = "closing the dictionary", rc = closed;
  return rc < 0 ? rc : 0;
}
