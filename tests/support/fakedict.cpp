/*
 * Supplies a small ready-made dictionary and an in-memory object store for tests that need class
 * descriptions without a database on disk. Static descriptions give the members of two classes, D
 * deriving from C, and the factory table pairs each class id with its factory and offset function.
 * SampleDict reads these descriptions, adds by hand the lazy-reference and set types that C's
 * members name, and puts an index on s. FakeObjects answers lookups from a map keyed by object id.
 */
#include "support/fakedict.h"

#include "dict/kometadict.h"

KoClassId SampleC::classId(kSampleC, 0);
KoClassId SampleD::classId(kSampleD, 0);

namespace {
// Packs both halves of the id into one map key: H = 2 and L = 5 give 0x200000005. The widening
// comes before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t Key(const KoObjId& id) { return (uint64_t(id.H) << 32) | id.L; }

using F = void* (*)(KoBase*, KoObjId*, KoPtr2SurrTuple*&);
const KoStaticMember mS{&KoTypeMemberFactory, "s", 1, 1, 1, 0, nullptr, 1, 1};
const KoStaticMember mL{&KoTypeMemberFactory, "l", 1, 1, 1, 0, nullptr, 2, 1};
const KoStaticMember mName{&KoTypeMemberFactory, "name", 1, 1, 1, 0, nullptr, 11, 1};
const KoStaticMember mPtr{&KoPersClassMemberFactory, "ptr", 2, 1, 1, 0x8, "C", 100, 1};
const KoStaticMember mLazy{&KoOnDemandMemberFactory, "lazy", 1, 1, 1, 0, "COnDemand", 100, 1};
const KoStaticMember mLongs{&KoContainerMemberFactory, "longs", 1, 1, 1, 0, "longCSet", 100, 1};
const KoStaticMember mNote{&KoTypeMemberFactory, "note", 1, 1, 1, 0, nullptr, 11, 1};
const KoStaticMember mExtra{&KoTypeMemberFactory, "extra", 1, 1, 1, 0, nullptr, 1, 1};
// The order matches the tables in the Offsets functions: name is at index 2 here and there. A new
// member must go into both at the same place, and the counts in the description and in Offsets
// must grow with it.
const KoStaticMember* const kCMembers[] = {&mS, &mL, &mName, &mPtr, &mLazy, &mLongs};
const KoStaticMember* const kDMembers[] = {&mNote, &mExtra};

const KoStaticSystemClass sC{&KoMetaPersClassFactory, nullptr, nullptr, 0, &SampleC::classId, "C", 1, 3, 6,
                             kCMembers, {1, "KoObject"}};
const KoStaticSystemClass sD{&KoMetaPersClassFactory, nullptr, nullptr, 0, &SampleD::classId, "D", 1, 3, 2,
                             kDMembers, {0, "C"}};
}  // namespace

// The table is passed on as a bare pointer, so the row of nulls marks its end.
KoFactoryTab gSampleFactoryTab[] = {
    {&SampleC::classId, &SampleC::Factory, &SampleC::Offsets, sizeof(SampleC), nullptr},
    {&SampleD::classId, &SampleD::Factory, &SampleD::Offsets, sizeof(SampleD), nullptr},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// Mode and state are set directly: the base counts as open although no database was opened.
FakeBase::FakeBase() {
  mode_ = kModeLocal;
  state_ = kStateOpen;
  Register(*this);
}

// The state is reset here because KoBase's own destructor runs next and should not find the base
// open.
FakeBase::~FakeBase() {
  Unregister(*this);
  state_ = kStateNotConnected;
}

int FakeObjects::Store(KoObject* object, int depth) {
  stored.emplace_back(object, depth);
  return 0;
}

// Clears out first, so every failure leaves it null. A non-zero getResult wins even over an object
// that is present; an unknown id answers -2023.
int FakeObjects::Get(const KoRef& ref, KoObject*& out) {
  out = nullptr;
  if (getResult != 0) {
    return getResult;
  }
  auto it = objects.find(Key(ref.objId));
  if (it == objects.end()) {
    return -2023;
  }
  out = it->second;
  return 0;
}

// Looks only at the map: getResult, which makes Get fail, has no effect here.
KoObject* FakeObjects::FindCached(const KoRef& ref) {
  auto it = objects.find(Key(ref.objId));
  return it == objects.end() ? nullptr : it->second;
}

// The key is read from the object now, so its id must be set beforehand; a second object with the
// same id replaces the first.
void FakeObjects::Add(KoObject* object) { objects[Key(object->GetObjId())] = object; }

int SampleC::Offsets(KoClassId& cls, int i) {
  static const int t[] = {KO_MEMBER_OFFSET(SampleC, s),   KO_MEMBER_OFFSET(SampleC, l),
                          KO_MEMBER_OFFSET(SampleC, name), KO_MEMBER_OFFSET(SampleC, ptr),
                          KO_MEMBER_OFFSET(SampleC, lazy), KO_MEMBER_OFFSET(SampleC, longs)};
  return cls == classId && i >= 0 && i < 6 ? t[i] : 0;
}

// cls says whose numbering i follows: index 1 is extra for D's own id and l for C's, which the
// call below resolves. An unknown class or an index out of range gives 0.
int SampleD::Offsets(KoClassId& cls, int i) {
  static const int t[] = {KO_MEMBER_OFFSET(SampleD, note), KO_MEMBER_OFFSET(SampleD, extra)};
  if (cls == classId) {
    return i >= 0 && i < 2 ? t[i] : 0;
  }
  return SampleC::Offsets(cls, i);
}

void* SampleC::Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
  // Converted to KoObject before it becomes an untyped pointer, so that a caller reading it back
  // as KoObject gets the right address.
  return static_cast<KoObject*>(new SampleC(base, id, tuple));
}
void* SampleD::Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
  return static_cast<KoObject*>(new SampleD(base, id, tuple));
}

SampleDict::SampleDict() {
  KoPtr2SurrTuple* noTuple = nullptr;
  dict.factorytab = gSampleFactoryTab;
  KoBootstrapMetaClasses(&dict);
  c = new KoMetaPersClass(&dict, nullptr, noTuple);
  c->ReadStaticDesc(&sC);
  d = new KoMetaPersClass(&dict, nullptr, noTuple);
  d->ReadStaticDesc(&sD);
  cOnDemand = new KoMetaOnDemand(&dict, nullptr, noTuple);
  // These names must equal the ones in mLazy and mLongs, which refer to their types by string.
  cOnDemand->typeName = "COnDemand";
  cOnDemand->descid = KoClassId(kSampleCOnDemand, 0);
  cOnDemand->linkname = "C";
  longSet = new KoMetaTypeSet(&dict, nullptr, noTuple);
  longSet->typeName = "longCSet";
  longSet->descid = KoClassId(kSampleLongSet, 0);
  longSet->typeId = 2;
  longSet->instsize = sizeof(ValueSet<int32_t>);

  // The index is built from the inside out: the entry for s goes into the KoIdxDesc, the
  // KoIndexDesc points to that, and C receives the whole before it is added to the dictionary.
  sEntry = std::make_unique<KoIdxMemberEntry>();
  sEntry->membername = "s";
  sIdx = std::make_unique<KoIdxDesc>();
  sIdx->linkname = "C";
  sIdx->indexname = "CShortIdx";
  sIdx->AppendIdxEntry(sEntry.get());
  sIndex = std::make_unique<KoIndexDesc>();
  sIndex->indexname = "CShortIdx";
  sIndex->desc = sIdx.get();
  c->AppendIdxDesc(sIndex.get());

  dict.AddClass(c);
  dict.AddClass(d);
  dict.AddClass(cOnDemand);
  dict.AddClass(longSet);
  dict.AssignId(sEntry.get());
}

// Null covers both a failed lookup and one that succeeds without a description, so a test has a
// single value to check.
KoMetaPersClass* SampleDict::Prepared(uint16_t number) {
  KoMetaType* t = nullptr;
  if (dict.Get(&t, static_cast<uint32_t>(number)) != 0 || t == nullptr) {
    return nullptr;
  }
  return t->AsMetaPersClass();
}
