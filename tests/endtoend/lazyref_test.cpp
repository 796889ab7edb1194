// Lazy references between two databases of the quickstart's classes: a reference into a second
// database is followed through the first one's directory (the second one open already, or opened
// on demand and kept as a child), and an object that moved away is followed to its new place.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/kobasedir.h"
#include "dict/kosysclasses.h"
#include "kocore/koondemand.h"
#include "kocore/koroot.h"
#include "quickstart/quickdb.h"
#include "support/tmpdir.h"

namespace {

using quickstart::C;

// The association a compiled application would carry for a folder's dictionary, so that the
// root can open that folder's database on its own.
class FolderAssoc {
 public:
  explicit FolderAssoc(const std::string& folder) {
    KoRoot* root = KoBase::KOLU();
    KoBase* dict = nullptr;
    KoDateTime stamp(0, 0, 0, 0, 0, 0);
    if (root->GetDictionary("", folder.c_str(), dict) >= 0) dict->GetCreationTime(stamp);
    if (dict != nullptr) root->UngetDictionary(dict);
    stamp_ = quickstart::StampText(stamp);
    name_ = quickstart::DictNameOf(folder.c_str());
    assoc_ = std::make_unique<KoAssoc>(name_.c_str(), quickstart::factoryTable, stamp_.c_str());
    root->AddAssoc(assoc_.get());
  }
  ~FolderAssoc() { KoBase::KOLU()->RemoveAssoc(assoc_.get()); }

 private:
  std::string stamp_;
  std::string name_;
  std::unique_ptr<KoAssoc> assoc_;
};

struct LazyRefFolders : ::testing::Test {
  void SetUp() override {
    ASSERT_GT(InitKOLU("lazyref", nullptr), 0);
    ASSERT_EQ(0, quickstart::CreateFolder(KoString(first().c_str())));
    ASSERT_EQ(0, quickstart::CreateFolder(KoString(second().c_str())));
  }
  void TearDown() override { DeinitKOLU(); }
  std::string first() const { return dir.file("first"); }
  std::string second() const { return dir.file("second"); }

  // Stores a C with the number into the base; its reference.
  static KoRef storeC(KoBase& base, int32_t number) {
    C* c = new C(&base);
    c->number = number;
    c->name = "target";
    EXPECT_EQ(0, c->Store(KoDM_OBJECT));
    KoRef ref = c->GetRef();
    c->Forget();
    return ref;
  }

  kolutest::TempDir dir;
};

TEST_F(LazyRefFolders, ReferenceIntoAnOpenSecondDatabaseIsFollowedThroughTheDirectory) {
  quickstart::Database a;
  quickstart::Database b;
  ASSERT_EQ(0, a.Open(KoString(first().c_str())));
  ASSERT_EQ(0, b.Open(KoString(second().c_str())));
  KoRef target = storeC(b.Base(), 42);

  EXPECT_EQ(0, a.Base().GetForeignBaseId(&a.Base()));
  EXPECT_EQ(0, a.Base().GetForeignBaseId(nullptr));
  const short id = a.Base().GetForeignBaseId(&b.Base());
  ASSERT_EQ(1, id);
  EXPECT_EQ(id, a.Base().GetForeignBaseId(&b.Base()));

  KoRef foreign = target;
  foreign.database = id;
  KoOnDemand r(foreign, &a.Base());
  KoObject* out = nullptr;
  ASSERT_EQ(0, r.Get(out));
  EXPECT_EQ(42, static_cast<C*>(out)->number);
  EXPECT_EQ(&b.Base(), r.referencedBase.GetBase());
  EXPECT_EQ(id, r.GetRef().database);
  EXPECT_STREQ(b.Base().GetNameAsOpened().StrGet(), r.GetDatabaseName().StrGet());
  EXPECT_EQ(0, r.Unget(out));
  // Open through the root already: it did not become a child of the first database.
  EXPECT_EQ(0, a.Base().CloseAllChildren());
  EXPECT_EQ(KoBase::kStateOpen, b.Base().GetState());
}

TEST_F(LazyRefFolders, UnopenedSecondDatabaseIsOpenedOnDemandAndKeptAsAChild) {
  KoRef target;
  {
    quickstart::Database b;
    ASSERT_EQ(0, b.Open(KoString(second().c_str())));
    target = storeC(b.Base(), 7);
  }
  FolderAssoc secondClasses(second());
  quickstart::Database a;
  ASSERT_EQ(0, a.Open(KoString(first().c_str())));
  KoLockSpec lock;
  a.Base().SetDefaultLock(&lock);
  // The directory learns the second database's names without opening it.
  int16_t id = 0;
  ASSERT_EQ(0, a.Base().GetBaseDirectory()->GetId("", second().c_str(), id, &a.Base()));

  KoRef foreign = target;
  foreign.database = id;
  KoOnDemand r(foreign, &a.Base());
  EXPECT_EQ(0, r.IsInMemory());
  KoObject* out = nullptr;
  ASSERT_EQ(0, r.Get(out));
  EXPECT_EQ(7, static_cast<C*>(out)->number);
  KoBase* opened = r.referencedBase.GetBase();
  ASSERT_NE(nullptr, opened);
  EXPECT_NE(&a.Base(), opened);
  // A child takes the referring base's default lock.
  EXPECT_NE(nullptr, opened->GetDefaultLock());
  EXPECT_EQ(1, r.IsInMemory());
  EXPECT_EQ(0, r.Unget(out));
  // The same names are the same child.
  int status = -1;
  EXPECT_EQ(opened, a.Base().GetForeignBase(id, &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, a.Base().CloseAllChildren());
  EXPECT_EQ(nullptr, r.referencedBase.GetBase());
}

TEST_F(LazyRefFolders, UnknownDirectoryIdOrMissingDatabaseIsRefusedCleanly) {
  quickstart::Database a;
  ASSERT_EQ(0, a.Open(KoString(first().c_str())));
  KoRef target = storeC(a.Base(), 1);
  target.database = 9;
  KoOnDemand r(target, &a.Base());
  KoObject* out = nullptr;
  EXPECT_EQ(KoOD_UNRESOLVED, r.Get(out));
  EXPECT_EQ(nullptr, out);
  int16_t id = 0;
  ASSERT_EQ(0, a.Base().GetBaseDirectory()->GetId("", dir.file("nowhere").c_str(), id, &a.Base()));
  target.database = id;
  KoOnDemand missing(target, &a.Base());
  // The default repair-link answer (6) leaves the reference unresolved.
  EXPECT_EQ(KoOD_UNRESOLVED, missing.Get(out));
  int status = 0;
  EXPECT_EQ(nullptr, a.Base().GetForeignBase(id, &status));
  EXPECT_EQ(6, status);
}

TEST_F(LazyRefFolders, MovedObjectIsFollowedToItsNewPlace) {
  quickstart::Database a;
  quickstart::Database b;
  ASSERT_EQ(0, a.Open(KoString(first().c_str())));
  ASSERT_EQ(0, b.Open(KoString(second().c_str())));
  KoRef target = storeC(b.Base(), 99);
  KoRef newPlace = target;
  newPlace.database = a.Base().GetForeignBaseId(&b.Base());
  ASSERT_NE(0, newPlace.database);

  // What a move leaves behind in the first database: a forwarding record under the old id.
  auto* footprint = new KoPersistentFootPrint();
  ASSERT_EQ(0, footprint->Assign(&a.Base()));
  footprint->newRef = newPlace;
  ASSERT_EQ(0, footprint->Store(KoDM_OBJECT));
  KoRef old(footprint->GetObjId(), 0, C::classId);
  footprint->Forget();

  KoOnDemand r(old, &a.Base());
  KoObject* out = nullptr;
  ASSERT_EQ(0, r.Get(out));
  EXPECT_EQ(99, static_cast<C*>(out)->number);
  // The reference names the new place for good: foreign now, through the first database.
  EXPECT_EQ(newPlace.database, r.GetRef().database);
  EXPECT_EQ(target.objId, r.GetRef().objId);
  EXPECT_EQ(&a.Base(), r.referringBase.GetBase());
  EXPECT_EQ(&b.Base(), r.referencedBase.GetBase());
  EXPECT_EQ(0, r.Unget(out));

  // A forwarding record still in memory is followed the same way, never answered as the object.
  auto* held = new KoPersistentFootPrint();
  ASSERT_EQ(0, held->Assign(&a.Base()));
  held->newRef = newPlace;
  ASSERT_EQ(0, held->Store(KoDM_OBJECT));
  KoOnDemand viaMemory(KoRef(held->GetObjId(), 0, C::classId), &a.Base());
  ASSERT_EQ(1, viaMemory.IsInMemory());
  out = nullptr;
  ASSERT_EQ(0, viaMemory.Get(out));
  ASSERT_NE(nullptr, out);
  EXPECT_NE(static_cast<KoObject*>(held), out);
  EXPECT_EQ(99, static_cast<C*>(out)->number);
  EXPECT_EQ(newPlace.database, viaMemory.GetRef().database);
  EXPECT_EQ(target.objId, viaMemory.GetRef().objId);
  EXPECT_EQ(1, held->GetLinkCount());
  EXPECT_EQ(0, viaMemory.Unget(out));
  held->Forget();

  // A forwarding record that leads to itself ends instead of looping.
  auto* loop = new KoPersistentFootPrint();
  ASSERT_EQ(0, loop->Assign(&a.Base()));
  ASSERT_EQ(0, loop->Store(KoDM_OBJECT));
  loop->newRef = KoRef(loop->GetObjId(), 0, C::classId);
  ASSERT_EQ(0, loop->Store(KoDM_OBJECT));
  KoRef cyclic(loop->GetObjId(), 0, C::classId);
  loop->Forget();
  KoOnDemand circle(cyclic, &a.Base());
  EXPECT_LT(circle.Get(out), 0);
  EXPECT_EQ(nullptr, out);
}

TEST_F(LazyRefFolders, ResolveRefCompletesAReferenceFromTheObjectIdIndex) {
  quickstart::Database a;
  ASSERT_EQ(0, a.Open(KoString(first().c_str())));
  KoRef stored = storeC(a.Base(), 5);
  ASSERT_GT(stored.objId.B, 1u);
  KoRef partial = stored;
  partial.objId.B = 0;
  EXPECT_EQ(0, a.Base().ResolveRef(partial));
  EXPECT_EQ(stored.objId.B, partial.objId.B);
  // Nothing to resolve: no object id, or no class.
  KoRef none;
  EXPECT_EQ(0, a.Base().ResolveRef(none));
  EXPECT_EQ(0u, none.objId.B);
  // A deleted object is reported, not completed.
  C* c = nullptr;
  {
    KoOnDemand r(stored, &a.Base());
    KoObject* out = nullptr;
    ASSERT_EQ(0, r.Get(out));
    c = static_cast<C*>(out);
    ASSERT_EQ(0, c->Delete(KoDM_OBJECT));
    r.Unget(out);
  }
  partial.objId.B = 0;
  EXPECT_EQ(2090, a.Base().ResolveRef(partial));
}

// The repair-link callback of the next test: names the second folder, or answers a fixed status.
std::string gRepairedName;
int gRepairAnswer = 0;
int gRepairCalls = 0;
int repairLink(KoString&, KoString& name, int) {
  ++gRepairCalls;
  if (gRepairAnswer == 1) name = gRepairedName.c_str();
  return gRepairAnswer;
}

TEST_F(LazyRefFolders, RepairLinkCorrectsTheNamesOfAMovedDatabaseOrDropsTheReference) {
  KoRef target;
  {
    quickstart::Database b;
    ASSERT_EQ(0, b.Open(KoString(second().c_str())));
    target = storeC(b.Base(), 3);
  }
  FolderAssoc secondClasses(second());
  quickstart::Database a;
  ASSERT_EQ(0, a.Open(KoString(first().c_str())));
  int16_t id = 0;
  const std::string gone = dir.file("gone");
  ASSERT_EQ(0, a.Base().GetBaseDirectory()->GetId("", gone.c_str(), id, &a.Base()));
  KoRoot* root = KoBase::KOLU();
  KoRepairLinkFunction before = root->SetRepairLink(&repairLink);

  // The callback answers 1 with the database's new name: the directory entry moves, the id stays.
  gRepairedName = second();
  gRepairAnswer = 1;
  gRepairCalls = 0;
  KoRef foreign = target;
  foreign.database = id;
  KoOnDemand r(foreign, &a.Base());
  KoObject* out = nullptr;
  ASSERT_EQ(0, r.Get(out));
  EXPECT_EQ(3, static_cast<C*>(out)->number);
  EXPECT_EQ(1, gRepairCalls);
  EXPECT_EQ(0, r.Unget(out));
  KoString server;
  KoString name;
  ASSERT_EQ(0, a.Base().GetNames(id, server, name));
  EXPECT_STREQ(second().c_str(), name.StrGet());
  EXPECT_EQ(0, a.Base().CloseAllChildren());

  // Status 4 drops the reference: it names no object any more.
  int16_t lost = 0;
  ASSERT_EQ(0, a.Base().GetBaseDirectory()->GetId("", dir.file("lost").c_str(), lost, &a.Base()));
  gRepairAnswer = 4;
  KoRef dropped = target;
  dropped.database = lost;
  KoOnDemand d(dropped, &a.Base());
  EXPECT_EQ(KoOD_UNRESOLVED, d.Get(out));
  EXPECT_EQ(0, d.IsSet());
  // Status 2: no database.
  gRepairAnswer = 2;
  KoOnDemand n(dropped, &a.Base());
  EXPECT_EQ(KoOD_NO_DATABASE, n.Get(out));
  root->SetRepairLink(before);
}

}  // namespace
