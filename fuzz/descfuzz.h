#pragma once
// Class descriptions built by hand for the fuzz targets that read records of them: members are
// appended to a class by kind, name, link name, access method and element count.
#include <cstdint>

#include "dict/komember.h"

namespace descfuzz {

template <class M>
M* Member(KoMetaClass* c, const char* name, const char* link, int32_t acc, uint32_t n = 1) {
  M* m = new M();
  m->membername = name;
  m->linkname = link;
  m->accmeth = acc;
  m->NumArrItems = n;
  c->AppendMember(m);
  return m;
}

inline void TypeMember(KoMetaClass* c, const char* name, KoTypeId type, uint32_t n = 1) {
  Member<KoTypeMember>(c, name, "", KoACC_EMBEDDED, n)->typeId = type;
}

}  // namespace descfuzz
