// The passes of a class table: the bootstrap of the dictionary's own meta classes, the binding
// of compiled factories, link, prepare, store and the buckets of a database.
#include <cassert>

#include "dict/koclassdict.h"
#include "dict/kodescstore.h"
#include "dict/koindexdesc.h"
#include "dict/komember.h"
#include "dict/kometaclasses.h"
#include "dict/kometadict.h"
#include "dict/kosysclasses.h"
#include "kocore/kobase.h"
#include "kocore/llist.h"
#include "object/kodbmgr.h"

namespace {

constexpr uint16_t kHighByte = 0xFF00;
constexpr int16_t kNameSignificance = 62;
constexpr char kMetaTypeName[] = "KoMetaType";

struct SetDesc {
  uint16_t number;
  const char* name;
  const char* item;
};
// The dictionary sets in the order they enter the table; the two that exist only at run time
// name no item class.
const SetDesc kSets[] = {
    {KoNUM_MEMBERCSET, "KoMemberCSetIndirect", "KoMember"},
    {KoNUM_INHERITCSET, "KoInheritCSetIndirect", "KoInherit"},
    {KoNUM_MEMBERPARAMCSET, "KoMemberParamCSetIndirect", KoNO_LINK_NAME},
    {KoNUM_IDXENTRYCSET, "KoIdxEntryCSetIndirect", "KoIdxEntry"},
    {KoNUM_INDEXDESCCSET, "KoIndexDescCSetIndirect", "KoIndexDesc"},
    {KoNUM_INDEXMPCSET, "KoIndexMPCSetIndirect", KoNO_LINK_NAME},
};

struct MetaIndex {
  const char* name;
  const char* member;
  bool unique;
  int16_t significance;
};
const MetaIndex kMetaIndexes[] = {
    {"MetaTypeDescidIdx", "descid", true, 0},
    {"MetaTypeNameIdx", "typename", false, kNameSignificance},
};

// Object ids of the in-memory meta objects, from the highest downwards.
class CountDown {
 public:
  CountDown() { next_.SetHighestValue(); }
  void Give(KoObject* object) {
    if (object != nullptr && !object->HasObjId()) {
      object->SetObjId(next_);
      --next_;
    }
  }
  void GiveTree(KoMetaType* desc) {
    Give(desc);
    KoMetaClass* c = desc->AsMetaClass();
    if (c == nullptr) return;
    for (long i = 0; i < c->inherits.GetNum(); ++i) Give(c->inherits.At(static_cast<size_t>(i)));
    for (long i = 0; i < c->member.GetNum(); ++i) Give(c->member.At(static_cast<size_t>(i)));
  }

 private:
  KoObjId next_;
};

int AddMetaIndex(KoClassDict* dict, KoMetaPersClass* metaType, const MetaIndex& ix, CountDown& ids) {
  auto* entry = new KoIdxMemberEntry();
  dict->AdoptPart(entry);
  auto* def = new KoIdxDesc();
  dict->AdoptPart(def);
  auto* index = new KoIndexDesc();
  dict->AdoptPart(index);
  for (KoObject* o : {static_cast<KoObject*>(entry), static_cast<KoObject*>(def), static_cast<KoObject*>(index)}) {
    o->Assign(dict);
    ids.Give(o);
  }
  entry->membername = ix.member;
  if (ix.unique) entry->SetUnique();
  if (ix.significance != 0) entry->SetSignificance(ix.significance);
  def->linkname = kMetaTypeName;
  def->indexname = ix.name;
  int rc = def->AppendIdxEntry(entry);
  index->desc = def;
  index->indexname = ix.name;
  return rc != 0 ? rc : metaType->AppendIdxDesc(index);
}

// Attaches a factory entry to a description: its factory, offsets and instance size. A class
// laid out already (a damaged dictionary can have one prepared as the base of another while the
// classes are still being read) keeps the offsets it was laid out with and the compiled check
// never ran on them: objects the factory makes would be loaded with another layout, so such a
// class is refused rather than attached.
bool Attach(KoMetaType* desc, const KoFactoryTab* fe) {
  if (const KoMetaClass* c = desc->AsMetaClass();
      c != nullptr && c->memberparams.GetNum() != 0 && desc->offsets != fe->offsets) {
    return false;
  }
  desc->factory = fe->factory;
  desc->offsets = fe->offsets;
  desc->statics = fe->statics;
  desc->instsize = fe->size;
  return true;
}

}  // namespace

int KoMetaClasses::Bootstrap(KoClassDict* dict, unsigned short create) {
  assert(dict != nullptr);
  CountDown ids;
  KoPtr2SurrTuple* noTuple = nullptr;
  int rc = 0;
  for (const KoStaticSystemClass* const* s = KoMetaClassTable(); rc == 0 && *s != nullptr; ++s) {
    KoObjId id;
    auto* desc = static_cast<KoMetaType*>(static_cast<KoObject*>((*s)->descFactory(dict, &id, noTuple)));
    desc->Assign(dict);
    rc = desc->ReadStaticDesc(*s);
    if (rc == 0) ids.GiveTree(desc);
    if (rc == 0 && desc->descid == KoMetaId(KoNUM_METATYPE)) {
      KoMetaPersClass* metaType = desc->AsMetaPersClass();
      assert(metaType != nullptr && "every compiled description is a persistent class");
      for (const MetaIndex& ix : kMetaIndexes) {
        if (rc == 0) rc = AddMetaIndex(dict, metaType, ix, ids);
      }
    }
    if (rc == 0) rc = Insert(desc, nullptr, 1, true);
    if (rc != 0) delete desc;
  }
  for (const SetDesc& d : kSets) {
    if (rc != 0) break;
    auto* set = new KoMetaPersClassSet(dict, nullptr, noTuple);
    set->Assign(dict);
    ids.Give(set);
    set->typeName = d.name;
    set->descid = KoMetaId(d.number);
    set->itemaccmeth = KoACC_POINTER;
    set->settype = 1;
    set->instsize = sizeof(KoMemberCSetIndirect);
    set->SetLinkName(KoString(d.item));
    rc = Insert(set, nullptr, 1, true);
    if (rc != 0) delete set;
  }
  if (rc == 0) rc = AttachFactories(nullptr);
  if (rc == 0) rc = LinkAll();
  if (rc == 0) rc = PrepareAll();
  if (rc == 0) rc = RegisterBuckets(dict, create);
  if (rc != 0) Clear();
  return rc;
}

int KoMetaClasses::AttachFactories(KoFactoryTab* chain) {
  KoFactoryTab* start = chain;
  for (KoMetaClassEntry& e : entries_) {
    bool attached = false;
    bool mismatch = false;
    for (KoFactoryTab* fe = start; fe != nullptr; fe = FactoryNext(fe)) {
      if (fe->classId == nullptr || fe->classId->classNumber != e.classno) continue;
      for (KoMetaType* v = e.versions; v != nullptr; v = v->nextversion) {
        if (v->descid.version == fe->classId->version) {
          if (!Attach(v, fe)) return KoERR_TIMESTAMP;
          e.current = v;
          attached = true;
          break;
        }
      }
      mismatch = !attached;
      // Entries behind the cursor have all been matched: a table in the order of the class
      // table is matched in one pass.
      if (fe == start) start = FactoryNext(fe);
      break;
    }
    if (mismatch) return KoERR_TIMESTAMP;
    if (!attached && e.versions != nullptr && e.classno < KoNUM_FIRST_USER) {
      const KoFactoryTab* sys = KoSystemFactory(static_cast<uint16_t>(e.classno));
      if (sys != nullptr && !Attach(e.versions, sys)) return KoERR_TIMESTAMP;
    }
    if (e.current == nullptr) e.current = e.versions;
  }
  return 0;
}

int KoMetaClasses::LinkAll() {
  int last = 0;
  for (const KoMetaClassEntry& e : entries_) {
    for (KoMetaType* v = e.versions; v != nullptr; v = v->nextversion) {
      const int rc = v->Link(0);
      if (rc != 0) last = rc;
    }
  }
  return last;
}

int KoMetaClasses::PrepareAll() {
  for (const KoMetaClassEntry& e : entries_) {
    if (e.current == nullptr) continue;
    const int rc = e.current->Prepare();
    if (rc != 0) return rc;
  }
  return 0;
}

int KoMetaClasses::StoreAll(KoDescStore& store, short depth, int all) {
  for (const KoMetaClassEntry& e : entries_) {
    if (e.versions == nullptr || (!all && e.versions->descid.classNumber < KoNUM_FIRST_USER)) continue;
    for (KoMetaType* v = e.versions; v != nullptr; v = v->nextversion) {
      // The high byte of attr holds this session's change flags; the database keeps the low.
      const uint16_t attr = v->attr;
      v->attr = static_cast<uint16_t>(attr & ~kHighByte);
      const int rc = store.Store(v, depth);
      v->attr = attr;
      if (rc < 0) return rc;
    }
  }
  return 0;
}

int KoMetaClasses::RegisterBuckets(KoBase* base, unsigned short create) {
  KoDbManager* manager = base != nullptr ? base->GetDbManager() : nullptr;
  // A dictionary held in memory only has no database to hold buckets.
  if (manager == nullptr) return 0;
  for (const KoMetaClassEntry& e : entries_) {
    if (e.current == nullptr || !e.current->HasBucket()) continue;
    KoMetaPersClass* pers = e.current->AsMetaPersClass();
    assert(pers != nullptr && "only persistent classes have buckets");
    if (manager->CreateBucket(pers, static_cast<int16_t>(create)) != 0) return KoERR_DICT_EVOLVED;
  }
  return 0;
}
