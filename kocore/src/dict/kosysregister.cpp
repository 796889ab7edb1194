/*
 * Walks one ordered step table and turns each step into a class description for the dictionary. A
 * compiled step reads a static description into a new descriptor and appends its index
 * descriptions; the other kinds have their fields filled in directly. Both paths end in the sink's
 * Keep, which owns the description from then on, while index parts are adopted as soon as they are
 * made. The in-memory sink enters the description in the class table first, then attaches a system
 * factory entry if it still has none, and last gives ids to the index key entries.
 */
#include "dict/kosysregister.h"

#include <cassert>

#include "dict/koadddesc.h"
#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/komember.h"
#include "dict/kometadict.h"
#include "dict/kosysclasses.h"
#include "object/kodbmgr.h"

namespace {

// A stored dictionary hands out ids through its database manager; the in-memory one gives ids
// when a description enters its table.
KoObjId NewObjId(KoClassDict* dict) {
  // Without a database manager the id stays as default-constructed, and the description is built
  // with that.
  KoObjId id;
  if (KoDbManager* mgr = dict->GetDbManager()) {
    mgr->NewObjId(id);
  }
  return id;
}

enum class Kind { Compiled, OnDemand, OnDemandSet, PersClassSet };

struct Index {
  const char* name;
  const char* member;
  const char* declaredBy;
};
// obj is declared by the base class, so the index names KoPersistentProperty even though the lock,
// check-out and deletion classes carry it.
const Index kPropertyIX{"KoPropertyIX", "obj", "KoPersistentProperty"};
const Index kCheckOutIX{"KoCheckOutIX", "workspaceId", "KoCheckOutProperty"};
constexpr int kMaxIndexes = 2;
constexpr int32_t kItemsEmbedded = KoACC_EMBEDDED;
constexpr int32_t kCSet = 1;
constexpr int32_t kLSet = 2;

// Compiled steps leave name and link null because the static description supplies them; settype
// counts for the two set kinds only. Unused index slots are null.
struct Step {
  Kind kind;
  uint16_t number;
  const char* name;  // the type's name (lazy references and sets)
  const char* link;  // referenced class or item type
  int32_t settype;
  const Index* indexes[kMaxIndexes];
};

// In this order; KoObject (number 0) comes first.
const Step kSteps[] = {
    {Kind::Compiled, KoNUM_OBJECT, nullptr, nullptr, 0, {}},
    {Kind::Compiled, KoNUM_FOOTPRINT, nullptr, nullptr, 0, {}},
    {Kind::Compiled, KoNUM_CLUSTER, nullptr, nullptr, 0, {}},
    {Kind::Compiled, KoNUM_STORAGE, nullptr, nullptr, 0, {}},
    {Kind::Compiled, KoNUM_OLE_STORAGE, nullptr, nullptr, 0, {}},
    {Kind::Compiled, KoNUM_RIGHT, nullptr, nullptr, 0, {}},
    {Kind::Compiled, KoNUM_CLASS_RIGHT, nullptr, nullptr, 0, {}},
    {Kind::Compiled, KoNUM_ATTRIBUTE_RIGHT, nullptr, nullptr, 0, {}},
    {Kind::Compiled, KoNUM_USER, nullptr, nullptr, 0, {}},
    {Kind::Compiled, KoNUM_INDIVIDUAL, nullptr, nullptr, 0, {}},
    {Kind::Compiled, KoNUM_GROUP, nullptr, nullptr, 0, {}},
    {Kind::OnDemandSet, KoNUM_CLUSTER_ONDEMAND_LSET, "KoClusterOnDemandLSet", "KoClusterOnDemand", kLSet, {}},
    {Kind::OnDemand, KoNUM_CLUSTER_ONDEMAND, "KoClusterOnDemand", "KoCluster", 0, {}},
    {Kind::OnDemandSet, KoNUM_USER_ONDEMAND_CSET, "KoUserOnDemandCSet", "KoUserOnDemand", kCSet, {}},
    {Kind::OnDemand, KoNUM_USER_ONDEMAND, "KoUserOnDemand", "KoUser", 0, {}},
    {Kind::OnDemandSet, KoNUM_GROUP_ONDEMAND_CSET, "KoGroupOnDemandCSet", "KoGroupOnDemand", kCSet, {}},
    {Kind::OnDemand, KoNUM_GROUP_ONDEMAND, "KoGroupOnDemand", "KoGroup", 0, {}},
    {Kind::PersClassSet, KoNUM_INDIVIDUAL_INDIRECT_CSET, "KoIndividualIndirectCSet", "KoIndividual", kCSet, {}},
    {Kind::OnDemandSet, KoNUM_RIGHT_ONDEMAND_CSET, "KoRightOnDemandCSet", "KoRightOnDemand", kCSet, {}},
    {Kind::OnDemand, KoNUM_RIGHT_ONDEMAND, "KoRightOnDemand", "KoRight", 0, {}},
    {Kind::Compiled, KoNUM_PERSISTENT_PROPERTY, nullptr, nullptr, 0, {}},
    {Kind::OnDemand, KoNUM_PROPERTY_ONDEMAND, "KoPersistentPropertyOnDemand", "KoPersistentProperty", 0, {}},
    {Kind::OnDemandSet, KoNUM_PROPERTY_ONDEMAND_LSET, "KoPersistentPropertyOnDemandLSet",
     "KoPersistentPropertyOnDemand", kLSet, {}},
    {Kind::Compiled, KoNUM_PERSISTENT_LOCK, nullptr, nullptr, 0, {&kPropertyIX}},
    {Kind::Compiled, KoNUM_CHECKOUT_PROPERTY, nullptr, nullptr, 0, {&kPropertyIX, &kCheckOutIX}},
    {Kind::Compiled, KoNUM_DELETED_PROPERTY, nullptr, nullptr, 0, {&kPropertyIX}},
    {Kind::Compiled, KoNUM_PERSISTENT_WORKSPACE, nullptr, nullptr, 0, {}},
    {Kind::PersClassSet, KoNUM_WORKSPACE_INDIRECT_CSET, "KoPersistentWorkspaceIndirectCSet", "KoPersistentWorkspace",
     kCSet, {}},
};

// The index named n on member m defined by class c: an entry in a definition named by an index
// description, each a separate object of the dictionary.
KoIndexDesc* MakeIndex(KoClassDict* dict, const Index& ix, KoToolClassSink& sink) {
  // Each part goes to the sink right after its creation, so it has an owner before anything later
  // can fail. Nothing is shared between classes: the four index uses in the table make twelve
  // objects, with a separate KoPropertyIX trio for each of its three classes.
  KoIdxMemberEntry* entry = new KoIdxMemberEntry();
  sink.Adopt(entry);
  entry->Assign(dict);
  entry->membername = ix.member;
  KoIdxDesc* def = new KoIdxDesc();
  sink.Adopt(def);
  def->Assign(dict);
  def->linkname = ix.declaredBy;
  def->indexname = ix.name;
  def->AppendIdxEntry(entry);
  KoIndexDesc* desc = new KoIndexDesc();
  sink.Adopt(desc);
  desc->Assign(dict);
  desc->desc = def;
  desc->indexname = ix.name;
  return desc;
}

// KoObject has number 0, outside the system range, so its description comes from the first entry
// of the metaclass table.
const KoStaticSystemClass* StaticDesc(uint16_t number) {
  return number == KoNUM_OBJECT ? KoMetaClassTable()[0] : KoSysStaticDesc(number);
}

int RegisterByHand(KoClassDict* dict, const Step& step, KoToolClassSink& sink) {
  KoObjId id = NewObjId(dict);
  KoPtr2SurrTuple* noTuple = nullptr;
  KoMetaType* desc = nullptr;
  // Only numbers 58 to 99 have a static id, and it is dereferenced below, so a hand-built step
  // added to the table must stay in that range.
  KoClassId* staticId = KoSysClassId(step.number);
  assert(staticId != nullptr && "system set and lazy-reference types lie in the system range");
  if (step.kind == Kind::OnDemand) {
    desc = new KoMetaOnDemand(dict, &id, noTuple);
  } else if (step.kind == Kind::OnDemandSet) {
    KoMetaOnDemandSet* set = new KoMetaOnDemandSet(dict, &id, noTuple);
    set->itemaccmeth = kItemsEmbedded;
    set->settype = step.settype;
    // The lazy-reference CSet names are aliases of KoOnDemandList. KoAttachSystemFactory replaces
    // this size with the table's when it attaches an entry.
    set->instsize = sizeof(KoOnDemandList);
    desc = set;
  } else {
    KoMetaPersClassSet* set = new KoMetaPersClassSet(dict, &id, noTuple);
    set->itemaccmeth = kItemsEmbedded;
    set->settype = step.settype;
    desc = set;
  }
  desc->typeName = step.name;
  // Must be set before Keep, because the system factory lookup goes by this id.
  desc->descid = *staticId;
  desc->SetLinkName(KoString(step.link));
  return sink.Keep(desc);
}

}  // namespace

// A description that already has a factory or offsets is left untouched, so an entry from the
// application's table wins over the system one.
int KoAttachSystemFactory(KoMetaType* desc) {
  if (desc == nullptr || desc->factory != nullptr || desc->offsets != nullptr) {
    return 0;
  }
  const KoFactoryTab* e = KoSystemFactory(desc->descid.classNumber);
  // The lookup goes by number alone; comparing the whole id keeps an entry from being attached to
  // a description that differs in version.
  if (e == nullptr || !(*e->classId == desc->descid)) {
    return 0;
  }
  desc->factory = e->factory;
  desc->offsets = e->offsets;
  desc->statics = e->statics;
  desc->instsize = e->size;
  return 1;
}

// On failure the description is deleted here, so a caller must not touch it after Keep, whatever
// the answer.
int KoToolClassTable::Keep(KoMetaType* desc) {
  const int rc = dict_->AddClass(desc);
  if (rc != 0) {
    delete desc;
    return rc;
  }
  KoAttachSystemFactory(desc);
  if (KoMetaPersClass* p = desc->AsMetaPersClass()) {
    // Key entries lie two levels down, below the index description and its definition; they get
    // their ids here, once the class has entered the dictionary.
    for (long i = 0; i < p->GetNumIdxDescs(); ++i) {
      KoIdxDesc* def = p->idxdescs.At(static_cast<size_t>(i))->desc;
      for (long j = 0; def != nullptr && j < def->entries.GetNum(); ++j) {
        dict_->AssignId(def->entries.At(static_cast<size_t>(j)));
      }
    }
  }
  return 0;
}

void KoToolClassTable::Adopt(KoObject* part) { parts_.emplace_back(part); }

int KoRegisterToolClass(KoClassDict* dict, const KoStaticSystemClass* s, KoIndexDesc* const* indexes,
                        KoToolClassSink& sink) {
  if (dict == nullptr || s == nullptr || s->descFactory == nullptr) {
    return KoERR_BAD_PARAMETER;
  }
  KoObjId id = NewObjId(dict);
  KoPtr2SurrTuple* noTuple = nullptr;
  // Neither cast is checked at run time, so a static description's descFactory must produce a
  // KoMetaType.
  KoMetaType* desc = static_cast<KoMetaType*>(static_cast<KoObject*>(s->descFactory(dict, &id, noTuple)));
  if (desc == nullptr) {
    return KoERR_ILLEGAL_CALL;
  }
  int rc = desc->ReadStaticDesc(s);
  KoMetaPersClass* pers = desc->AsMetaPersClass();
  // Stops at the null terminator or the first error, and is skipped when reading the static
  // description failed. An index on a class that is not persistent is refused with
  // KoERR_LINK_CLASSTYPE.
  for (KoIndexDesc* const* ix = indexes; rc == 0 && ix != nullptr && *ix != nullptr; ++ix) {
    rc = pers != nullptr ? pers->AppendIdxDesc(*ix) : KoERR_LINK_CLASSTYPE;
  }
  // The sink has not taken the description yet, so it is released here; the index objects are left
  // alone because the sink already owns them.
  if (rc != 0) {
    delete desc;
    return rc;
  }
  return sink.Keep(desc);
}

int KoRegisterToolClasses(KoClassDict* dict, KoToolClassSink& sink) {
  if (dict == nullptr) {
    return KoERR_BAD_PARAMETER;
  }
  int rc = 0;
  for (const Step& step : kSteps) {
    if (step.kind != Kind::Compiled) {
      rc = RegisterByHand(dict, step, sink);
    } else {
      // The extra slot keeps the array null-terminated when both indexes are used, as for the
      // check-out class. With none used, the first slot is null and the append loop does not run.
      KoIndexDesc* indexes[kMaxIndexes + 1] = {};
      int n = 0;
      for (const Index* ix : step.indexes) {
        if (ix != nullptr) {
          indexes[n++] = MakeIndex(dict, *ix, sink);
        }
      }
      rc = KoRegisterToolClass(dict, StaticDesc(step.number), indexes, sink);
    }
    if (rc != 0) {
      return rc;
    }
  }
  return 0;
}
