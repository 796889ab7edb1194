#pragma once
// A folder of one compiled class with runtime indexes on single members, and one-condition
// queries over its bucket that report which of the stored objects they selected.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/kometatype.h"
#include "kocore/kocritsect.h"
#include "kocore/kostaticdesc.h"
#include "kocore/llist.h"
#include "object/kobucket.h"
#include "query/storedsample.h"

namespace oneclass {

struct IndexOn {
  const char* index;
  const char* member;
};

// A runtime index of the class on one member.
inline KoIndexDesc* MakeIndex(KoClassDict& dict, const char* className, const IndexOn& on) {
  auto* def = new KoIdxDesc();
  dict.AdoptPart(def);
  def->Assign(&dict);
  def->linkname = className;
  def->indexname = on.index;
  auto* entry = new KoIdxMemberEntry();
  dict.AdoptPart(entry);
  entry->Assign(&dict);
  entry->membername = on.member;
  def->AppendIdxEntry(entry);
  auto* index = new KoIndexDesc();
  dict.AdoptPart(index);
  index->Assign(&dict);
  index->desc = def;
  index->indexname = on.index;
  return index;
}

// The dictionary and empty database of the class, with its indexes.
inline int CreateFolder(const std::string& folder, const KoStaticSystemClass& statics,
                        std::initializer_list<IndexOn> indexes) {
  KoClassDict dict;
  int rc = dict.Connect("");
  if (rc == 0) rc = dict.Create(folder.c_str(), 0, nullptr);
  if (rc < 0) return rc;
  KoObjId id;
  KoPtr2SurrTuple* noTuple = nullptr;
  auto* cls = static_cast<KoMetaType*>(KoMetaPersClassFactory(&dict, &id, noTuple));
  rc = cls->ReadStaticDesc(&statics);
  for (const IndexOn& on : indexes)
    if (rc >= 0) rc = cls->AsMetaPersClass()->AppendIdxDesc(MakeIndex(dict, statics.name, on));
  unsigned short changes = 0;
  if (rc >= 0) rc = dict.AddDesc(cls, changes, 0);
  if (rc >= 0) rc = dict.Link();
  if (rc >= 0) rc = dict.CreateDatabase(folder.c_str(), KoCL_LOCAL);
  const int closed = dict.Close();
  return rc < 0 ? rc : closed;
}

// The positions in refs of the objects one condition on a member selects.
inline std::set<size_t> Select(KoBucket* bucket, KoClassId cls, uint16_t member, char type, void* value,
                               uint8_t op, const std::vector<KoRef>& refs) {
  storedq::Query q(cls);
  EXPECT_EQ(0, q.q.PutMember(cls, member, type, 1, value, op, 1, 0));
  LList list(sizeof(KoRef), 0);
  int rc = 0;
  {
    KoCritSectGuard guard(koApiLock);
    KoClassId extent = cls;
    KoClassId queried = cls;
    rc = bucket->Query(nullptr, &extent, &q.q, &queried, nullptr, nullptr, &list);
  }
  EXPECT_EQ(0, rc);
  std::set<size_t> got;
  for (uint32_t i = 0; i < list.Count(); ++i) {
    KoRef ref;
    list.Get(i, &ref);
    for (size_t r = 0; r < refs.size(); ++r)
      if (refs[r] == ref) got.insert(r);
  }
  EXPECT_EQ(list.Count(), got.size());
  return got;
}

}  // namespace oneclass
