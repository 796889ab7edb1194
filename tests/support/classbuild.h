#pragma once
// A persistent class made in memory from a list of embedded type members, for tests that add
// descriptions to a dictionary.
#include <initializer_list>

#include "dict/koindexdesc.h"
#include "dict/komember.h"
#include "dict/kometatype.h"

namespace kolutest {

struct MemberSpec {
  const char* name;
  KoTypeId type;
};

// An instantiable class of that name with the members in order and, where given, the index
// (which the class then owns).
inline KoMetaPersClass* BuildClass(const char* name, std::initializer_list<MemberSpec> members,
                                   KoIndexDesc* index = nullptr) {
  auto* c = new KoMetaPersClass();
  c->typeName = name;
  c->classattr = KoCLASS_INSTANTIABLE;
  for (const MemberSpec& m : members) {
    auto* t = new KoTypeMember();
    t->membername = m.name;
    t->typeId = m.type;
    t->accmeth = KoACC_EMBEDDED;
    c->AppendMember(t);
  }
  if (index != nullptr) c->AppendIdxDesc(index);
  return c;
}

}  // namespace kolutest
