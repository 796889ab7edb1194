/*
 * Walks chained factory tables, fills a description from its compiled form and narrows a set's
 * linked item to the class kind it holds. CreateInstance relies on a factory set earlier, by
 * ReadStaticDesc or from a table entry.
 */
#include "dict/kometatype.h"

#include "kocore/koondemand.h"
#include "kocore/koset.h"

KoFactoryTab* FactoryNext(KoFactoryTab* e) {
  if (e == nullptr) {
    return nullptr;
  }
  if (e->classId == nullptr) {
    return e->link;
  }
  // Within a table the successor is the adjacent element, so the array must end with an entry
  // whose classId is null; that entry's link continues the chain or ends it.
  if (e->link == nullptr) {
    e->link = e + 1;
  }
  return e->link;
}

KoFactoryTab* FactoryFind(KoFactoryTab* table, const KoClassId& id, int numberOnly) {
  for (KoFactoryTab* e = table; e != nullptr; e = FactoryNext(e)) {
    if (e->classId == nullptr) {
      continue;
    }
    // With numberOnly the first entry of the number wins: a search for 120 version 2 accepts 120
    // version 0.
    if (numberOnly ? e->classId->classNumber == id.classNumber : *e->classId == id) {
      return e;
    }
  }
  return nullptr;
}

KoMetaType::KoMetaType() : ctime(0, 0, 0, 0, 0, 0) {}
KoMetaType::KoMetaType(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple)
    : KoObject(base, id, tuple), ctime(0, 0, 0, 0, 0, 0) {}
KoMetaType::~KoMetaType() = default;

void* KoMetaType::CreateInstance(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
  return factory != nullptr ? factory(base, id, tuple) : nullptr;
}

int KoMetaType::ReadStaticDesc(const KoStaticSystemClass* s) {
  if (s->name != nullptr) {
    typeName = s->name;
  }
  factory = s->instanceFactory;
  offsets = s->offsets;
  instsize = s->instanceSize;
  if (s->classId != nullptr) {
    descid = *s->classId;
  }
  linkstate = KoLS_NEW;
  disklen = 0;
  recordkind = KoRK_NONE;
  return 0;
}

void* KoMetaOnDemand::CreateInstance(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
  return KoMetaType::CreateInstance(base, id, tuple);
}

int KoMetaPersClassSet::LinkItemType(KoMetaType* item) {
  // A null item or one of another kind also clears itemdesc, so a failed link keeps no earlier
  // item.
  itemdesc = item != nullptr ? item->AsMetaPersClass() : nullptr;
  return itemdesc != nullptr ? 0 : KoERR_LINK_CLASSTYPE;
}

int KoMetaNonPersClassSet::LinkItemType(KoMetaType* item) {
  itemdesc = item != nullptr ? item->AsMetaNonPersClass() : nullptr;
  return itemdesc != nullptr ? 0 : KoERR_LINK_CLASSTYPE;
}
