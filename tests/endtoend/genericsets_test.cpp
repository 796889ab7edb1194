// A compiled program stores objects holding a set of texts, a set of embedded values, a set of
// persistent objects and a set of lazy references; a program without the compiled classes opens
// the database, reads those sets through its generic instances, changes them and stores the
// objects; the compiled program reads back what the generic one left.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dict/koclassdict.h"
#include "dict/kogeneric.h"
#include "dict/komember.h"
#include "dict/kometadict.h"
#include "dict/kometatype.h"
#include "kocore/koallset.h"
#include "kocore/koobjectset.h"
#include "kocore/koondemandset.h"
#include "kocore/koondemand.h"
#include "kocore/koset.h"
#include "kocore/kostringset.h"
#include "quickstart/quickdb.h"
#include "support/tmpdir.h"

namespace {

// An embedded value of one long: it lies at offset 0 in the compiled and the generic layout.
struct Pt {
  int32_t x = 0;
};

// A set of Pt values kept in the large store.
class Pts : public KoLSet {
 public:
  // The element is the value itself, so its size is sizeof(Pt) and GetAt answers the address of a
  // Pt. The two pointer sets below pass sizeof(void*) and get the stored pointer instead.
  Pts() : KoLSet(sizeof(Pt), KoAM_REFERENCE, nullptr, 0) {}
};

// A set of persistent objects that holds a link on each element.
class Objs : public KoCSet {
 public:
  Objs() : KoCSet(sizeof(void*), KoAM_POINTER, nullptr, 0) {}
  // The links have to be given back here, while the object is still an Objs: once the base
  // destructor runs, virtual calls no longer reach Objs::Delete and the elements would keep their
  // links.
  ~Objs() override { Objs::Clear(); }
  // The link is taken before the insertion and given back if the base refuses, so a failed Append
  // leaves the object's link count as it was. The same object may be appended twice and then
  // carries two links.
  int Append(void* element) override {
    static_cast<KoObject*>(element)->Remember();
    const int rc = KoCSet::Append(element);
    if (rc != 0) static_cast<KoObject*>(element)->Forget();
    return rc;
  }
  // The pointer is read before the base removes the element, since afterwards the set no longer
  // names it. Forget comes last and only after a successful removal, because it may end the
  // object.
  int Delete() override {
    KoObject* object = nullptr;
    int rc = baseGet(&object);
    if (rc == 0) rc = KoCSet::Delete();
    if (rc == 0 && object != nullptr) object->Forget();
    return rc;
  }
  // Deletes from the first element on until Seek or Delete answers a non-zero code, then answers 0
  // whatever that code was. An empty set is therefore no error.
  int Clear() override {
    int rc = Seek(0, KoSM_START);
    while (rc == 0) rc = Objs::Delete();
    return 0;
  }
};

// A set of lazy references that owns each reference.
class Refs : public KoLSet {
 public:
  Refs() : KoLSet(sizeof(void*), KoAM_POINTER, nullptr, 0) {}
  ~Refs() override { Refs::Clear(); }
  // The element is the pointer, not the reference object, so baseAppend gets the address of a
  // variable holding it. On failure the set has not taken ownership; the reference is freed here
  // and the caller gets null.
  void* AppendNew() override {
    auto* ref = new KoOnDemand();
    void* element = ref;
    if (baseAppend(&element) != 0) {
      delete ref;
      return nullptr;
    }
    return ref;
  }
  // The set owns its references, so the removed one is destroyed, but only once the base has
  // dropped the element. A failed removal leaves both the element and the reference in place.
  int Delete() override {
    KoOnDemand* ref = nullptr;
    int rc = baseGet(&ref);
    if (rc == 0) rc = KoLSet::Delete();
    if (rc == 0) delete ref;
    return rc;
  }
  int Clear() override {
    int rc = Seek(0, KoSM_START);
    while (rc == 0) rc = Refs::Delete();
    return 0;
  }
};

class W : public KoObject {
 public:
  static inline KoClassId classId{100, 0};
  explicit W(KoBase* base = nullptr) : KoObject(base) {}
  // Used by Factory, for instances made on behalf of the library; the test itself creates its
  // objects with the constructor above.
  W(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return classId; }
  // The index i follows the order of kWMembers: 0 is count, 2 is pts, 4 is refs. A new member must
  // be added at the same position in both lists, and the bound 5 raised. A foreign class id or an
  // index outside 0 to 4 answers 0.
  static int Offsets(KoClassId& cls, int i) {
    static const int offsets[] = {KO_MEMBER_OFFSET(W, count), KO_MEMBER_OFFSET(W, texts), KO_MEMBER_OFFSET(W, pts),
                                  KO_MEMBER_OFFSET(W, objs), KO_MEMBER_OFFSET(W, refs)};
    return cls == classId && i >= 0 && i < 5 ? offsets[i] : 0;
  }
  // The cast to KoObject comes before the conversion to void*, because a void* may only be turned
  // back into the pointer type it was made from.
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new W(base, id, tuple));
  }

  int32_t count = 0;
  KoStringCSet texts;
  Pts pts;
  Objs objs;
  Refs refs;
};
// Generates WAllSet, the typed extent that CompiledView walks.
KO_ALLSET(W);

constexpr KoTypeId kLongType = 2;
constexpr KoTypeId kTextType = 11;
// Given to the container members, which name their type by a string such as "WTexts" instead of by
// a basic type id.
constexpr KoTypeId kNoType = 100;
KoClassId gPt(101, 0);
const KoStaticMember mX{&KoTypeMemberFactory, "x", 1, 1, 1, 0, nullptr, kLongType, 1};
const KoStaticMember* const kPtMembers[] = {&mX};
const KoStaticSystemClass sPt{&KoMetaNonPersClassFactory, nullptr, nullptr, 0, &gPt, "Pt", 2, 1, 1, kPtMembers,
                              {0, nullptr}};
const KoStaticMember mCount{&KoTypeMemberFactory, "count", 1, 1, 1, 0, nullptr, kLongType, 1};
// The type name must match the typeName that createFolder gives the descriptor, and the member
// name is what SetOf looks up in the generic program.
const KoStaticMember mTexts{&KoContainerMemberFactory, "texts", 1, 1, 1, 0, "WTexts", kNoType, 1};
const KoStaticMember mPts{&KoContainerMemberFactory, "pts", 1, 1, 1, 0, "WPts", kNoType, 1};
const KoStaticMember mObjs{&KoContainerMemberFactory, "objs", 1, 1, 1, 0, "WObjs", kNoType, 1};
const KoStaticMember mRefs{&KoContainerMemberFactory, "refs", 1, 1, 1, 0, "WRefs", kNoType, 1};
const KoStaticMember* const kWMembers[] = {&mCount, &mTexts, &mPts, &mObjs, &mRefs};
const KoStaticSystemClass sW{&KoMetaPersClassFactory, nullptr, nullptr, 0, &W::classId, "W", 1, 3, 5, kWMembers,
                             {1, "KoObject"}};
// The row of null pointers ends the table.
KoFactoryTab wTable[] = {
    {&W::classId, &W::Factory, &W::Offsets, sizeof(W), nullptr, &sW},
    {nullptr, nullptr, nullptr, 0, nullptr},
};
// Only the terminating row: a database opened with this table knows no compiled class, which is
// what makes its dictionary generic.
KoFactoryTab noClasses[] = {{nullptr, nullptr, nullptr, 0, nullptr}};

template <class Desc>
Desc* NewDesc(KoClassDict& dict, KoFactoryFn factory, const char* name, uint32_t size, int32_t setType) {
  KoPtr2SurrTuple* noTuple = nullptr;
  KoObjId id;
  // The factory answers a void* that stands for a KoMetaType, so the cast goes through that type
  // before going down to Desc. Nothing checks the second step: Desc has to be the class the given
  // factory creates.
  auto* desc = static_cast<Desc*>(static_cast<KoMetaType*>(factory(&dict, &id, noTuple)));
  desc->typeName = name;
  desc->instsize = size;
  desc->settype = setType;
  return desc;
}

// The dictionary (numbered in this order) of W, Pt, W's lazy-reference type and the four sets, and an empty database.
int createFolder(const std::string& folder) {
  KoClassDict dict;
  int rc = dict.Connect("");
  if (rc == 0) rc = dict.Create(folder.c_str(), 0, nullptr);
  // Negative codes are errors and positive ones are not, so the steps below go on while rc >= 0.
  // After the first failure the remaining descriptors are still built, but no longer added.
  if (rc < 0) return rc;
  KoPtr2SurrTuple* noTuple = nullptr;
  unsigned short changes = 0;
  {
    KoObjId id;
    auto* w = static_cast<KoMetaType*>(KoMetaPersClassFactory(&dict, &id, noTuple));
    if (rc >= 0) rc = w->ReadStaticDesc(&sW);
    if (rc >= 0) rc = dict.AddDesc(w, changes, 0);
  }
  {
    KoObjId id;
    auto* pt = static_cast<KoMetaType*>(KoMetaNonPersClassFactory(&dict, &id, noTuple));
    if (rc >= 0) rc = pt->ReadStaticDesc(&sPt);
    if (rc >= 0) rc = dict.AddDesc(pt, changes, 0);
  }
  KoObjId odId;
  auto* od = static_cast<KoMetaOnDemand*>(static_cast<KoMetaType*>(KoMetaOnDemandFactory(&dict, &odId, noTuple)));
  od->typeName = "WOnDemand";
  od->linkname = "W";
  if (rc >= 0) rc = dict.AddDesc(od, changes, 0);
  // The set type follows the base class of the compiled member: KoST_CSET for KoStringCSet and
  // Objs, KoST_LSET for Pts and Refs. The size is that of the compiled set class, not of an
  // element.
  auto* texts = NewDesc<KoMetaTypeSet>(dict, &KoMetaTypeSetFactory, "WTexts", sizeof(KoStringCSet), KoST_CSET);
  texts->typeId = kTextType;
  if (rc >= 0) rc = dict.AddDesc(texts, changes, 0);
  auto* pts = NewDesc<KoMetaNonPersClassSet>(dict, &KoMetaNonPersClassSetFactory, "WPts", sizeof(Pts), KoST_LSET);
  pts->linkname = "Pt";
  if (rc >= 0) rc = dict.AddDesc(pts, changes, 0);
  auto* objs = NewDesc<KoMetaPersClassSet>(dict, &KoMetaPersClassSetFactory, "WObjs", sizeof(Objs), KoST_CSET);
  objs->linkname = "W";
  objs->itemaccmeth = KoACC_POINTER;
  if (rc >= 0) rc = dict.AddDesc(objs, changes, 0);
  auto* refs = NewDesc<KoMetaOnDemandSet>(dict, &KoMetaOnDemandSetFactory, "WRefs", sizeof(Refs), KoST_LSET);
  refs->linkname = "WOnDemand";
  if (rc >= 0) rc = dict.AddDesc(refs, changes, 0);
  // Descriptors refer to one another by name, and W names its set types before they are added, so
  // linking waits until the last descriptor is in.
  if (rc >= 0) rc = dict.Link();
  if (rc >= 0) rc = dict.CreateDatabase(folder.c_str(), KoCL_LOCAL);
  // The dictionary is closed after a failure too, and the earlier error wins over the result of
  // Close. A positive rc is dropped, so success is exactly 0 when Close answers 0.
  const int closed = dict.Close();
  return rc < 0 ? rc : closed;
}

// One set member of a generic object's image, found by name.
KoSet* SetOf(KoGenericObject* object, const char* name) {
  KoMetaClass* cls = object->Description();
  KoMember* member = nullptr;
  KoMemberParam* param = nullptr;
  if (FindMemberByName(cls, cls, KoString(name), member, param) != 0 || param == nullptr) {
    ADD_FAILURE() << "no member " << name;
    return nullptr;
  }
  // The offset counts bytes from the start of the generic object's image, not from the
  // KoGenericObject itself, hence the byte pointer.
  return reinterpret_cast<KoSet*>(static_cast<uint8_t*>(object->GetBaseAddress()) + param->offset);
}

// Answers -1 when the member is not found, a value that cannot be taken for the counts 1 and 2
// stored by the test.
int32_t CountOf(KoGenericObject* object) {
  KoMetaClass* cls = object->Description();
  KoMember* member = nullptr;
  KoMemberParam* param = nullptr;
  if (FindMemberByName(cls, cls, KoString("count"), member, param) != 0 || param == nullptr) return -1;
  return *reinterpret_cast<int32_t*>(static_cast<uint8_t*>(object->GetBaseAddress()) + param->offset);
}

std::vector<std::string> TextsOf(KoSet* set) {
  std::vector<std::string> out;
  void* element = nullptr;
  // No count is needed: GetAt answers non-zero past the last element, which ends the loop. The
  // texts are copied, so the result stays valid when the set changes later.
  for (uint32_t i = 0; set->GetAt(i, element) == 0; ++i) out.emplace_back(static_cast<KoString*>(element)->StrGet());
  return out;
}

// What one W holds, the objects and references named by their count.
struct Held {
  std::vector<std::string> texts;
  // Vectors keep order and duplicates, so a comparison tells {1, 1} from {1} and {8, 9} from {9,
  // 8}.
  std::vector<int32_t> pts, objs, refs;
  bool operator==(const Held& o) const {
    return texts == o.texts && pts == o.pts && objs == o.objs && refs == o.refs;
  }
};

// Lets a failed comparison print readable contents. The changed second object would appear as:
// texts 'added' | 8 9 | 1 1 | 1 2.
std::ostream& operator<<(std::ostream& out, const Held& h) {
  out << "texts";
  for (const std::string& t : h.texts) out << " '" << t << "'";
  for (auto* part : {&h.pts, &h.objs, &h.refs}) {
    out << " |";
    for (int32_t v : *part) out << ' ' << v;
  }
  return out;
}

// The compiled program's view of the database.
std::map<int32_t, Held> CompiledView(KoBase& base) {
  std::map<int32_t, Held> seen;
  WAllSet extent(&base);
  W* w = nullptr;
  int rc = 0;
  // Starts at the first object and then steps one on from the current one. Each successful Get is
  // paired with the Unget at the end of the body.
  for (rc = extent.Get(w, 0, KoSM_START); rc == 0; rc = extent.Get(w, 1, KoSM_CURRENT)) {
    // The entry is created even if the four sets are empty, so the object still shows up in the
    // map. Two objects with the same count would share one entry and their lists would run
    // together.
    Held& h = seen[w->count];
    KoString text;
    for (int r = w->texts.Seek(0, KoSM_START); r == 0; r = w->texts.Seek(1, KoSM_CURRENT)) {
      w->texts.Get(text);
      h.texts.emplace_back(text.StrGet());
    }
    void* element = nullptr;
    for (uint32_t i = 0; w->pts.GetAt(i, element) == 0; ++i) h.pts.push_back(static_cast<Pt*>(element)->x);
    // For this pointer set GetAt answers the object pointer itself, whereas for pts above it
    // answers the address of the stored value.
    for (uint32_t i = 0; w->objs.GetAt(i, element) == 0; ++i) h.objs.push_back(static_cast<W*>(element)->count);
    for (uint32_t i = 0; w->refs.GetAt(i, element) == 0; ++i) {
      KoObject* target = nullptr;
      auto* ref = static_cast<KoOnDemand*>(element);
      EXPECT_EQ(ref->Get(target, nullptr, nullptr), 0);
      // An unresolved reference is recorded as -1 rather than skipped, so the comparison shows
      // which position failed.
      h.refs.push_back(target != nullptr ? static_cast<W*>(target)->count : -1);
      if (target != nullptr) ref->Unget(target, nullptr, nullptr);
    }
    extent.Unget(w, nullptr, nullptr);
  }
  // Tells a walk that reached the end from one that a read error cut short.
  EXPECT_EQ(rc, KoERR_SET_END);
  return seen;
}

TEST(GenericSetMembers, ChangedByAProgramWithoutTheClassesAndReadBackCompiled) {
  ASSERT_GT(InitKOLU("genericsets", nullptr), 0);
  {
    // The inner block ends the databases and the temporary folder before DeinitKOLU runs.
    kolutest::TempDir dir;
    const KoString folder(dir.file("db").c_str());
    ASSERT_EQ(createFolder(dir.file("db")), 0);
    {
      quickstart::Database db(wTable);
      ASSERT_EQ(db.Open(folder), 0);
      W* one = new W(&db.Base());
      W* two = new W(&db.Base());
      one->count = 1;
      KoString uno("uno"), eins("a text long enough to live on the heap");
      one->texts.Append(uno);
      one->texts.Append(eins);
      // One variable feeds the appends of 5, 7 and 8, so the expected {7, 8} also shows that the
      // set keeps a copy of each value and not the address of p.
      Pt p{5};
      ASSERT_EQ(one->pts.Append(&p), 0);
      two->count = 2;
      for (int32_t x : {7, 8}) {
        p.x = x;
        ASSERT_EQ(two->pts.Append(&p), 0);
      }
      ASSERT_EQ(two->objs.Append(one), 0);
      ASSERT_EQ(db.Base().BeginTransaction(), 1);
      ASSERT_EQ(one->Store(KoDM_OBJECT), 0);
      auto* ref = static_cast<KoOnDemand*>(two->refs.AppendNew());
      ASSERT_NE(ref, nullptr);
      ASSERT_EQ(ref->SetReference(one, 0), 0);
      ASSERT_EQ(two->Store(KoDM_OBJECT), 0);
      ASSERT_EQ(db.Base().CommitTransaction(), 0);
      // Each entry lists texts, pts, objs and refs in that order; the 1 in the last two names the
      // object whose count is 1.
      const std::map<int32_t, Held> stored{{1, {{"uno", "a text long enough to live on the heap"}, {5}, {}, {}}},
                                           {2, {{}, {7, 8}, {1}, {1}}}};
      EXPECT_EQ(CompiledView(db.Base()), stored);
      one->Forget();
      two->Forget();
      ASSERT_EQ(db.Close(), 0);
    }
    {
      quickstart::Database db(noClasses);
      ASSERT_EQ(db.Open(folder), 0);
      ASSERT_TRUE(db.Base().GetDictionary()->IsGeneric());
      KoMetaType* type = GetMetaType(db.Base().GetDictionary(), KoString("W"));
      ASSERT_NE(type, nullptr);
      KoGenericAllSet extent(type->AsMetaPersClass(), &db.Base());
      std::map<int32_t, KoGenericObject*> objects;
      KoObject* o = nullptr;
      int rc = 0;
      for (rc = extent.Get(o, 0, KoSM_START); rc == 0; rc = extent.Get(o, 1, KoSM_CURRENT)) {
        auto* g = dynamic_cast<KoGenericObject*>(o);
        ASSERT_NE(g, nullptr);
        // The object is used after the walk has moved on, so it takes a link of its own before
        // Unget gives back the extent's. The Forget calls before the close balance it.
        g->Remember();
        objects[CountOf(g)] = g;
        extent.Unget(o, nullptr, nullptr);
      }
      EXPECT_EQ(rc, KoERR_SET_END);
      ASSERT_EQ(objects.size(), 2u);
      KoGenericObject* one = objects[1];
      KoGenericObject* two = objects[2];
      EXPECT_EQ(TextsOf(SetOf(one, "texts")), (std::vector<std::string>{"uno", "a text long enough to live on the heap"}));
      EXPECT_EQ(TextsOf(SetOf(two, "texts")), std::vector<std::string>{});
      KoSet* pts = SetOf(two, "pts");
      ASSERT_EQ(pts->Count(), 2u);
      EXPECT_EQ(pts->GetSetType(), KoST_LSET);
      void* element = nullptr;
      ASSERT_EQ(pts->GetAt(1, element), 0);
      // The generic program has no Pt, so the value is read as a bare number at offset 0. Index 1
      // of {7, 8} is 8.
      EXPECT_EQ(*static_cast<int32_t*>(element), 8);
      // Sets of objects and of lazy references are object sets, bound to the database they loaded from.
      KoObjectSet* objs = KoSetImageAt(SetOf(two, "objs"))->AsObjectSet();
      ASSERT_NE(objs, nullptr);
      EXPECT_EQ(objs->GetBase(), &db.Base());
      ASSERT_EQ(objs->GetNum(), 1);
      KoObject* object = nullptr;
      ASSERT_EQ(objs->Get(object, 0, KoSM_START), 0);
      // Reading through the set answers the very instance already held in memory, not a second
      // copy of the stored object.
      EXPECT_EQ(object, one);
      objs->Unget(object, nullptr, nullptr);
      KoObjectSet* refs = KoSetImageAt(SetOf(two, "refs"))->AsObjectSet();
      ASSERT_NE(refs, nullptr);
      EXPECT_NE(dynamic_cast<KoOnDemandSet*>(refs), nullptr);
      ASSERT_EQ(refs->GetNum(), 1);
      KoOnDemand ref;
      ASSERT_EQ(refs->Get(ref, 0, KoSM_START), 0);
      // The reference is checked by object id first, before Get follows it to the object.
      EXPECT_EQ(ref.GetRef().objId, one->GetObjId());
      ASSERT_EQ(ref.Get(object), 0);
      EXPECT_EQ(object, one);
      ref.Unget(object);
      refs->Unget(ref, nullptr, nullptr);

      // Changes to every set of two; one is stored again unchanged.
      auto* added = static_cast<KoString*>(SetOf(two, "texts")->AppendNew());
      ASSERT_NE(added, nullptr);
      *added = "added";
      // Taken together, {7, 8} loses its first element and becomes {8}, then gains a new one set
      // to 9, giving {8, 9}.
      ASSERT_EQ(pts->DeleteFirst(), 0);
      auto* pt = static_cast<int32_t*>(pts->AppendNew());
      ASSERT_NE(pt, nullptr);
      *pt = 9;
      // The object is in the set already; the duplicate is kept, so {1} becomes {1, 1}.
      ASSERT_EQ(objs->Append(one, 0), 0);
      // Makes two refer lazily to itself, next to its reference to one: {1} becomes {1, 2}.
      ASSERT_EQ(refs->Append(two, 0), 0);
      // A new generic object's object sets are bound to its database from the start.
      {
        KoPtr2SurrTuple* tuple = nullptr;
        auto* fresh = dynamic_cast<KoGenericObject*>(
            static_cast<KoObject*>(type->AsMetaPersClass()->CreateInstance(&db.Base(), nullptr, tuple)));
        ASSERT_NE(fresh, nullptr);
        KoObjectSet* lazies = KoSetImageAt(SetOf(fresh, "refs"))->AsObjectSet();
        EXPECT_EQ(lazies->GetBase(), &db.Base());
        EXPECT_EQ(lazies->Append(one, 1), 0);
        // Let go without being stored, so the final view must show two objects and not a third.
        fresh->Forget();
      }
      ASSERT_EQ(db.Base().BeginTransaction(), 1);
      EXPECT_EQ(one->Store(KoDM_OBJECT), 0);
      EXPECT_EQ(two->Store(KoDM_OBJECT), 0);
      EXPECT_EQ(db.Base().CommitTransaction(), 0);
      // Gives back the links taken during the walk while the database is still open.
      one->Forget();
      two->Forget();
      EXPECT_EQ(db.Close(), 0);
    }
    // Opened only after the generic database's block has ended, so what is read here comes from
    // the folder and not from objects left in memory.
    quickstart::Database db(wTable);
    ASSERT_EQ(db.Open(folder), 0);
    // The first entry equals the one stored at the start, which shows that a load and store
    // through the generic instance loses nothing. The second carries the changes made to its four
    // sets.
    const std::map<int32_t, Held> changed{{1, {{"uno", "a text long enough to live on the heap"}, {5}, {}, {}}},
                                          {2, {{"added"}, {8, 9}, {1, 1}, {1, 2}}}};
    EXPECT_EQ(CompiledView(db.Base()), changed);
    EXPECT_EQ(db.Close(), 0);
  }
  DeinitKOLU();
}

}  // namespace
