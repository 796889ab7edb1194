// A program without the compiled classes of a database opens it with a generic dictionary: the
// objects load as generic instances whose members are read and written by name through the
// description, changed and new objects are stored, and the compiled program finds them all.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/kogeneric.h"
#include "dict/komember.h"
#include "kocore/kocritsect.h"
#include "kocore/llist.h"
#include "object/kobucket.h"
#include "object/komgr.h"
#include "query/storedsample.h"
#include "quickstart/quickdb.h"
#include "support/quickgraphfolder.h"
#include "support/tmpdir.h"

namespace {

using quickstart::C;
using quickstart::CAllSet;
using quickstart::D;

using kolutest::noClasses;

struct GenericDatabase : kolutest::QuickGraphFolder {
  GenericDatabase() : QuickGraphFolder("generic") {}
};

// One member of a generic object's image, found by name through its class (inherited members
// included).
template <class T>
T& MemberOf(KoGenericObject* object, const char* name) {
  // The search starts at the object's own class, so for a D both "note" and the "name" inherited
  // from C are found.
  KoMetaClass* cls = object->Description();
  KoMember* member = nullptr;
  KoMemberParam* param = nullptr;
  // A failed lookup still needs something for the returned reference to bind to. There is one such
  // object for each T, shared by all failing calls.
  static T none{};
  if (FindMemberByName(cls, cls, KoString(name), member, param) != 0 || param == nullptr) {
    ADD_FAILURE() << "no member " << name;
    return none;
  }
  // The sum is made in 64 bits so that a large offset cannot wrap round and pass. Only the extent
  // is checked, not the type: the caller must pick the T that fits the member.
  EXPECT_LE(uint64_t(param->offset) + sizeof(T), object->ImageSize()) << name;
  // The reference points into the image itself, so assigning to it changes the object, and it is
  // valid only as long as the object is held.
  return *reinterpret_cast<T*>(static_cast<uint8_t*>(object->GetBaseAddress()) + param->offset);
}

TEST_F(GenericDatabase, ObjectsOfUncompiledClassesRoundTrip) {
  {
    quickstart::Database db(noClasses);
    ASSERT_EQ(db.Open(folder), 0);
    KoClassDict* dict = db.Base().GetDictionary();
    ASSERT_NE(dict, nullptr);
    ASSERT_TRUE(dict->IsGeneric());
    auto* cls = GetMetaType(dict, KoString("C"));
    ASSERT_NE(cls, nullptr);
    KoMetaPersClass* c = cls->AsMetaPersClass();
    ASSERT_NE(c, nullptr);

    KoGenericAllSet extent(c, &db.Base());
    // No compiled class stands behind this extent, so its class id is the default one and the
    // description id is what identifies it.
    EXPECT_EQ(extent.GetClassId(), KoClassId());
    EXPECT_EQ(extent.GetDescId(), c->descid);
    std::map<int, std::string> names;
    std::map<int, int> nextOf;
    KoObject* o = nullptr;
    KoGenericObject* three = nullptr;
    KoGenericObject* one = nullptr;
    int rc = 0;
    for (rc = extent.Get(o, 0, KoSM_START); rc == 0; rc = extent.Get(o, 1, KoSM_CURRENT)) {
      auto* g = dynamic_cast<KoGenericObject*>(o);
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->GetMetaType(), g->Description());
      const int number = MemberOf<int16_t>(g, "number");
      names[number] = MemberOf<KoString>(g, "name").StrGet();
      auto* next = dynamic_cast<KoGenericObject*>(MemberOf<KoObject*>(g, "next"));
      // Object numbers start at 1, which leaves 0 free to mean that the object points at nothing.
      nextOf[number] = next != nullptr ? MemberOf<int16_t>(next, "number") : 0;
      // Objects 2 and 4 are D objects met while walking C's extent; each must carry the
      // description of its own class, not that of the extent.
      if (number == 2 || number == 4) {
        EXPECT_EQ(g->GetClassId().classNumber, GetMetaType(dict, KoString("D"))->descid.classNumber);
        if (number == 2) {
          EXPECT_STREQ(MemberOf<KoString>(g, "note").StrGet(), "note");
        }
      }
      // Both objects are needed after the walk, so each gets a reference that outlasts the Unget
      // below.
      if (number == 3) (three = g)->Remember();
      if (number == 1) (one = g)->Remember();
      extent.Unget(o, nullptr, nullptr);
    }
    EXPECT_EQ(rc, KoERR_SET_END);
    EXPECT_EQ(names, (std::map<int, std::string>{{1, "one"}, {2, "two"}, {3, "three"}, {4, "four"}}));
    EXPECT_EQ(nextOf, (std::map<int, int>{{1, 0}, {2, 1}, {3, 2}, {4, 3}}));
    ASSERT_NE(three, nullptr);
    ASSERT_NE(one, nullptr);

    // A changed member and a new object of the class, pointing at an old one.
    ASSERT_EQ(db.Base().BeginTransaction(), 1);
    // These writes go directly into the image and reach the folder only through the Store that
    // follows, inside the transaction.
    MemberOf<KoString>(three, "name") = "THREE";
    MemberOf<int32_t>(three, "count") = 33;
    EXPECT_EQ(three->Store(KoDM_OBJECT), 0);
    KoPtr2SurrTuple* tuple = nullptr;
    auto* made = static_cast<KoObject*>(c->CreateInstance(&db.Base(), nullptr, tuple));
    auto* five = dynamic_cast<KoGenericObject*>(made);
    ASSERT_NE(five, nullptr);
    // A new instance must start with an empty text and a null pointer before anything is written
    // to it.
    EXPECT_EQ(MemberOf<KoString>(five, "name").Length(), 0u);
    EXPECT_EQ(MemberOf<KoObject*>(five, "next"), nullptr);
    MemberOf<int16_t>(five, "number") = 5;
    MemberOf<KoString>(five, "name") = "five";
    // Writing the raw pointer into the image counts no reference, so one is taken by hand for the
    // member. The test's own reference from the walk is still released below.
    one->Remember();
    MemberOf<KoObject*>(five, "next") = one;
    EXPECT_EQ(five->Store(KoDM_OBJECT), 0);
    EXPECT_EQ(db.Base().CommitTransaction(), 0);
    five->Forget();
    three->Forget();
    one->Forget();
    EXPECT_EQ(db.Close(), 0);
  }
  quickstart::Database db;
  ASSERT_EQ(db.Open(folder), 0);
  CAllSet extent(&db.Base());
  std::map<int, std::string> names;
  std::map<int, int> nextOf;
  C* c = nullptr;
  int rc = 0;
  for (rc = extent.Get(c, 0, KoSM_START); rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) {
    names[c->number] = c->name.StrGet();
    nextOf[c->number] = c->next != nullptr ? c->next->number : 0;
    if (c->number == 3) {
      EXPECT_EQ(c->count, 33);
    }
    if (c->number == 2) {
      // The cast succeeds only if the compiled program gets object 2 back as a D.
      EXPECT_STREQ(dynamic_cast<D*>(c)->note.StrGet(), "note");
    }
    extent.Unget(c, nullptr, nullptr);
  }
  EXPECT_EQ(rc, KoERR_SET_END);
  EXPECT_EQ(names, (std::map<int, std::string>{{1, "one"}, {2, "two"}, {3, "THREE"}, {4, "four"}, {5, "five"}}));
  EXPECT_EQ(nextOf, (std::map<int, int>{{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 1}}));
  EXPECT_EQ(db.Close(), 0);
}

// C's next version: "count" becomes a text and a text "extra" is added.
constexpr uint16_t kNameAt = 2;  // "name" in both versions
constexpr char kTextType = 11;
// The old version holds "count" as a 32-bit integer, so loading an old record must turn the number
// into text: -22 becomes "-22".
const KoStaticMember kTextCount{&KoTypeMemberFactory, "count", quickstart::kValue, quickstart::kPublic,
                                quickstart::kStored, 0, nullptr, 11, 1};
// Old records have no value for this member, so it reads as an empty text until the object is
// stored under the new version.
const KoStaticMember kExtra{&KoTypeMemberFactory, "extra", quickstart::kValue, quickstart::kPublic,
                            quickstart::kStored, 0, nullptr, 11, 1};
// The new member comes last, so the first four keep their positions and "name" stays at index 2
// for the query below.
const KoStaticMember* const kNextCMembers[] = {&quickstart::mNumber, &kTextCount, &quickstart::mName,
                                               &quickstart::mNext, &kExtra};
// Copying C's static description keeps its class name and id, which makes this a changed
// description of the same class rather than another class. The count must equal the length of the
// member array.
const KoStaticSystemClass kNextC = [] {
  KoStaticSystemClass s = quickstart::sC;
  s.memberCount = 5;
  s.members = kNextCMembers;
  return s;
}();

// The C objects of the folder by number, with their count, name and extra texts and the number
// of the object they point at.
struct Seen {
  std::string count, name, extra;
  int next;
  bool operator==(const Seen& o) const {
    return count == o.count && name == o.name && extra == o.extra && next == o.next;
  }
};

// Besides reading, each call changes the folder: object 2 is stored again with "extra" set. The
// result of a second call therefore differs from the first. The version is left untouched if the
// class is not found.
std::map<int, Seen> WalkNextC(const KoString& folder, uint16_t& version) {
  std::map<int, Seen> seen;
  quickstart::Database db(noClasses);
  EXPECT_EQ(db.Open(folder), 0);
  KoMetaType* type = GetMetaType(db.Base().GetDictionary(), KoString("C"));
  KoMetaPersClass* c = type != nullptr ? type->AsMetaPersClass() : nullptr;
  if (c == nullptr) {
    ADD_FAILURE() << "no class C";
    return seen;
  }
  version = c->descid.version;
  KoGenericAllSet extent(c, &db.Base());
  KoObject* o = nullptr;
  int rc = 0;
  for (rc = extent.Get(o, 0, KoSM_START); rc == 0; rc = extent.Get(o, 1, KoSM_CURRENT)) {
    auto* g = dynamic_cast<KoGenericObject*>(o);
    EXPECT_NE(g, nullptr);
    // Leaving the loop here keeps rc at 0, so the end check after the loop fails too.
    if (g == nullptr) break;
    auto* next = dynamic_cast<KoGenericObject*>(MemberOf<KoObject*>(g, "next"));
    // The texts are copied before object 2 is changed below, so the first walk reports its "extra"
    // as empty although the folder then holds "stored".
    seen[MemberOf<int16_t>(g, "number")] = {MemberOf<KoString>(g, "count").StrGet(),
                                            MemberOf<KoString>(g, "name").StrGet(),
                                            MemberOf<KoString>(g, "extra").StrGet(),
                                            next != nullptr ? MemberOf<int16_t>(next, "number") : 0};
    if (MemberOf<int16_t>(g, "number") == 2) {
      // Stored again, the object is written under the new version.
      MemberOf<KoString>(g, "extra") = "stored";
      EXPECT_EQ(db.Base().BeginTransaction(), 1);
      EXPECT_EQ(g->Store(KoDM_OBJECT), 0);
      EXPECT_EQ(db.Base().CommitTransaction(), 0);
    }
    extent.Unget(o, nullptr, nullptr);
  }
  EXPECT_EQ(rc, KoERR_SET_END);
  EXPECT_EQ(db.Close(), 0);
  return seen;
}

TEST(ClassVersions, ObjectsOfAnOlderVersionConvertOnLoad) {
  ASSERT_GT(InitKOLU("versions", nullptr), 0);
  {
    kolutest::TempDir dir;
    const KoString folder(dir.file("db").c_str());
    ASSERT_EQ(quickstart::CreateFolder(folder), 0);
    {
      quickstart::Database db;
      ASSERT_EQ(db.Open(folder), 0);
      C* one = new C(&db.Base());
      C* two = new C(&db.Base());
      one->number = 1, one->count = 11, one->name = "one";
      two->number = 2, two->count = -22, two->name = "two", two->SetNext(one);
      ASSERT_EQ(db.Base().BeginTransaction(), 1);
      // Only object 2 is stored explicitly; KoDM_ALL takes object 1 along through "next", and the
      // later walks expect to find both.
      EXPECT_EQ(two->Store(KoDM_ALL), 0);
      EXPECT_EQ(db.Base().CommitTransaction(), 0);
      one->Forget();
      two->Forget();
      ASSERT_EQ(db.Close(), 0);
    }
    {
      // The new version enters the dictionary beside the old one.
      KoClassDict dict;
      ASSERT_EQ(dict.Connect(""), 0);
      ASSERT_EQ(dict.Open(folder, quickstart::kExclusive, nullptr, nullptr), 0);
      ASSERT_EQ(dict.LoadApplicationClasses(), 0);
      KoObjId id;
      KoPtr2SurrTuple* tuple = nullptr;
      std::unique_ptr<KoMetaType> next(
          static_cast<KoMetaType*>(static_cast<KoObject*>(kNextC.descFactory(&dict, &id, tuple))));
      // The factory makes only an empty description; this fills it from the static one, before the
      // index is appended and the dictionary receives it.
      ASSERT_EQ(next->ReadStaticDesc(&kNextC), 0);
      // The new version keeps the class's index.
      KoMetaType* first = nullptr;
      // Version 0 is the description the folder was created with, and its first index is the one
      // carried over.
      ASSERT_EQ(dict.GetWithVersion(&first, KoClassId(C::classId.classNumber, 0)), 0);
      ASSERT_NE(first, nullptr);
      KoIndexDesc* index = nullptr;
      ASSERT_EQ(first->AsMetaPersClass()->GetIdxDesc(index, 0, KoSM_START), 0);
      ASSERT_EQ(next->AsMetaPersClass()->AppendIdxDesc(index), 0);
      unsigned short changes = 0;
      // A changed description of a known class: the dictionary takes it as the class's next
      // version.
      const int added = dict.AddDesc(next.get(), changes, 0);
      // Ownership is given up before the result is asserted. A failing ASSERT returns from the
      // test, and the unique_ptr would then delete a description the dictionary may already hold.
      KoMetaType* held = next.release();
      ASSERT_EQ(added, KoRES_CHANGED);
      EXPECT_EQ(held->descid.version, 1);
      EXPECT_GE(dict.Link(), 0);
      ASSERT_EQ(dict.Close(), 0);
    }
    uint16_t version = 0;
    const std::map<int, Seen> first = WalkNextC(folder, version);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(first, (std::map<int, Seen>{{1, {"11", "one", "", 0}}, {2, {"-22", "two", "", 1}}}));
    // Object 1 was never stored again, so it is still converted from its version 0 record, while
    // object 2 now comes back from a version 1 record with its "extra" text.
    const std::map<int, Seen> second = WalkNextC(folder, version);
    EXPECT_EQ(second, (std::map<int, Seen>{{1, {"11", "one", "", 0}}, {2, {"-22", "two", "stored", 1}}}));
    // One scan now meets records of both versions, whose names lie at different places: each
    // record is matched through its own version's description.
    quickstart::Database db(noClasses);
    ASSERT_EQ(db.Open(folder), 0);
    KoClassId cls(C::classId.classNumber, version);
    KoBucket* bucket = nullptr;
    ASSERT_EQ(db.Base().GetKoMgr()->GetBucket(cls, bucket, 1), 0);
    // "one" lies in a record of version 0 and "two" in one of version 1, yet both queries name the
    // new version's class id. Each must find exactly one object.
    for (const char* name : {"one", "two"}) {
      storedq::Query q(cls);
      KoString value(name);
      ASSERT_EQ(q.q.PutMember(cls, kNameAt, kTextType, 1, &value, KoCO_EQUAL, 1, 0), 0);
      LList found(sizeof(KoRef), 0);
      KoClassId extent = cls;
      KoClassId queried = cls;
      {
        // The API lock is held for the bucket query alone; the block ends before the found object
        // is loaded through the manager.
        KoCritSectGuard guard(koApiLock);
        ASSERT_EQ(bucket->Query(nullptr, &extent, &q.q, &queried, nullptr, nullptr, &found), 0);
      }
      ASSERT_EQ(found.Count(), 1u) << name;
      KoRef ref;
      found.Get(0, &ref);
      KoObject* o = nullptr;
      ASSERT_EQ(db.Base().GetKoMgr()->Get(o, ref, &db.Base(), nullptr, nullptr), 0);
      auto* g = dynamic_cast<KoGenericObject*>(o);
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(std::string(MemberOf<KoString>(g, "name").StrGet()), name);
      o->Forget();
    }
    EXPECT_EQ(db.Close(), 0);
  }
  // The block above has ended, so the database and the temporary folder are gone before the
  // library is shut down.
  DeinitKOLU();
}

}  // namespace
