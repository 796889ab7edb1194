// A program without the compiled classes of a database opens it with a generic dictionary: the
// objects load as generic instances whose members are read and written by name through the
// description, changed and new objects are stored, and the compiled program finds them all.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "dict/koclassdict.h"
#include "dict/kogeneric.h"
#include "dict/komember.h"
#include "quickstart/quickdb.h"
#include "support/quickgraph.h"
#include "support/tmpdir.h"

namespace {

using quickstart::C;
using quickstart::CAllSet;
using quickstart::D;

// An application that knows none of the classes: its factory table is the empty one.
KoFactoryTab noClasses[] = {{nullptr, nullptr, nullptr, 0, nullptr}};

struct GenericDatabase : ::testing::Test {
  void SetUp() override {
    ASSERT_GT(InitKOLU("generic", nullptr), 0);
    folder = KoString(dir.file("db").c_str());
    ASSERT_EQ(quickstart::CreateFolder(folder), 0);
    quickstart::Database db;
    ASSERT_EQ(db.Open(folder), 0);
    ASSERT_EQ(kolutest::StoreQuickGraph(db.Base()), 0);
    ASSERT_EQ(db.Close(), 0);
  }
  void TearDown() override { DeinitKOLU(); }

  kolutest::TempDir dir;
  KoString folder;
};

// One member of a generic object's image, found by name through its class (inherited members
// included).
template <class T>
T& MemberOf(KoGenericObject* object, const char* name) {
  KoMetaClass* cls = object->Description();
  KoMember* member = nullptr;
  KoMemberParam* param = nullptr;
  static T none{};
  if (FindMemberByName(cls, cls, KoString(name), member, param) != 0 || param == nullptr) {
    ADD_FAILURE() << "no member " << name;
    return none;
  }
  EXPECT_LE(uint64_t(param->offset) + sizeof(T), object->ImageSize()) << name;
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
      nextOf[number] = next != nullptr ? MemberOf<int16_t>(next, "number") : 0;
      if (number == 2 || number == 4) {
        EXPECT_EQ(g->GetClassId().classNumber, GetMetaType(dict, KoString("D"))->descid.classNumber);
        if (number == 2) {
          EXPECT_STREQ(MemberOf<KoString>(g, "note").StrGet(), "note");
        }
      }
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
    MemberOf<KoString>(three, "name") = "THREE";
    MemberOf<int32_t>(three, "count") = 33;
    EXPECT_EQ(three->Store(KoDM_OBJECT), 0);
    KoPtr2SurrTuple* tuple = nullptr;
    auto* made = static_cast<KoObject*>(c->CreateInstance(&db.Base(), nullptr, tuple));
    auto* five = dynamic_cast<KoGenericObject*>(made);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(MemberOf<KoString>(five, "name").Length(), 0u);
    EXPECT_EQ(MemberOf<KoObject*>(five, "next"), nullptr);
    MemberOf<int16_t>(five, "number") = 5;
    MemberOf<KoString>(five, "name") = "five";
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
      EXPECT_STREQ(dynamic_cast<D*>(c)->note.StrGet(), "note");
    }
    extent.Unget(c, nullptr, nullptr);
  }
  EXPECT_EQ(rc, KoERR_SET_END);
  EXPECT_EQ(names, (std::map<int, std::string>{{1, "one"}, {2, "two"}, {3, "THREE"}, {4, "four"}, {5, "five"}}));
  EXPECT_EQ(nextOf, (std::map<int, int>{{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 1}}));
  EXPECT_EQ(db.Close(), 0);
}

}  // namespace
