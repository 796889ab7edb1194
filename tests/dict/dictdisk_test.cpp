// The dictionary database on disk with the library's own database parts: descriptions stored
// through the object manager and the local buckets, read back through the extent of the class
// descriptions by a later open.
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <string>

#include "dict/koclassdict.h"
#include "dict/komember.h"
#include "kocore/koroot.h"
#include "kopf/file.h"
#include "kopf/process.h"
#include "object/kodbmgr.h"
#include "object/kodbmgrlocal.h"
#include "support/tmpdir.h"

namespace {

class DictDisk : public ::testing::Test {
 protected:
  void SetUp() override { configure(""); }
  void TearDown() override {
    while (DeinitKOLU() > 0) {
    }
  }
  void configure(const std::string& lines) {
    if (KoBase::KOLU() == nullptr) InitKOLU(nullptr, nullptr);
    std::string cfg = dir_.file("kolu.cfg");
    std::ofstream(cfg) << lines << "\n";
    KoBase::KOLU()->SetConfigFile(KoString(cfg.c_str()));
  }
  std::string dictFolder() const { return dir_.file("dict"); }
  std::string dbFolder() const { return dir_.file("db"); }
  // A dictionary with the system classes and a database made for it, both closed again.
  void createBoth() {
    KoClassDict dict;
    ASSERT_EQ(dict.Connect(""), 0);
    ASSERT_EQ(dict.Create(dictFolder().c_str(), 0, nullptr), 0);
    ASSERT_EQ(dict.CreateDatabase(dbFolder().c_str(), KoCL_LOCAL), 0);
    ASSERT_EQ(dict.Close(), 0);
  }

  kolutest::TempDir dir_;
};

TEST_F(DictDisk, StoredSystemClassesLoadInALaterOpen) {
  createBoth();
  EXPECT_TRUE(kopf::pathExists((dictFolder() + "/_objects.dat").c_str()));
  EXPECT_TRUE(kopf::pathExists((dictFolder() + "/_objects.idx").c_str()));
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  ASSERT_EQ(base.Open(dbFolder().c_str(), 0, nullptr, nullptr), 0);
  KoClassDict* dict = base.GetDictionary();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->classes.Count(), 28);
  // The system classes at their numbers, none of the dictionary's own meta classes.
  KoMetaClassEntry e;
  for (long i = 0; dict->classes.GetEntry(e, i) == 0; ++i) {
    EXPECT_TRUE(e.classno == 0 || (e.classno >= 58 && e.classno <= 99)) << e.classno;
    EXPECT_EQ(e.count, 1) << e.classno;
  }
  KoMetaType* t = nullptr;
  ASSERT_EQ(dict->Get(&t, KoString("KoUser")), 0);
  EXPECT_EQ(t->descid.classNumber, 79);
  ASSERT_NE(t->AsMetaClass(), nullptr);
  EXPECT_EQ(t->AsMetaClass()->GetNumMember(), 5);
  EXPECT_EQ(dict->Get(&t, 76u), KoERR_DESC_NOT_FOUND);
  // The update opens the buckets and index trees of every persistent class.
  EXPECT_EQ(dict->UpdateApplicationClasses(&base, nullptr), 0);
  ASSERT_EQ(base.Close(), 0);
}

// With "DeferredOpen" the open loads nothing; each lookup loads the one description it needs
// through the name or description-id index.
TEST_F(DictDisk, DeferredOpenLoadsSingleDescriptionsThroughTheIndexes) {
  createBoth();
  configure("DeferredOpen = 1");
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  ASSERT_EQ(base.Open(dbFolder().c_str(), 0, nullptr, nullptr), 0);
  KoClassDict* dict = base.GetDictionary();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->classes.Count(), 0);
  KoMetaType* t = nullptr;
  // A class that names no other class: exactly its description is loaded.
  ASSERT_EQ(dict->Get(&t, KoString("KoCluster")), 0);
  EXPECT_EQ(t->descid.classNumber, 98);
  EXPECT_EQ(dict->loadedcount, 1);
  EXPECT_EQ(dict->classes.Count(), 1);
  EXPECT_EQ(t->linkstate, KoLS_PREPARED);
  ASSERT_EQ(dict->Get(&t, 99u), 0);  // by number: through the description-id index
  EXPECT_STREQ(t->typeName.StrGet(), "KoPersistentFootPrint");
  EXPECT_EQ(dict->loadedcount, 2);
  EXPECT_EQ(dict->Get(&t, KoString("NoSuchClass")), KoERR_DESC_NOT_FOUND);
  EXPECT_EQ(dict->Get(&t, 76u), KoERR_DESC_NOT_FOUND);
  EXPECT_EQ(dict->loadedcount, 2);
  // Linking a loaded class loads what it names: KoUser brings its set and reference types.
  ASSERT_EQ(dict->Get(&t, KoString("KoUser")), 0);
  EXPECT_EQ(t->AsMetaClass()->GetNumMember(), 5);
  EXPECT_GT(dict->loadedcount, 3);
  EXPECT_EQ(dict->UpdateApplicationClasses(&base, nullptr), -2998);
  ASSERT_EQ(base.Close(), 0);
}

// In a child process: 0 when the database opened and its dictionary came with the stored
// classes, 1 when the open was refused, 2 when the dictionary was incomplete.
struct ChildOpen {
  const char* folder;
  unsigned short mode;
};
int openDatabaseInChild(void* arg) {
  auto* plan = static_cast<ChildOpen*>(arg);
  KoBase base;
  if (base.Connect("") != 0) return 3;
  if (base.Open(plan->folder, plan->mode, nullptr, nullptr) != 0) return 1;
  KoClassDict* dict = base.GetDictionary();
  KoMetaType* t = nullptr;
  const bool complete = dict != nullptr && dict->Get(&t, KoString("KoGroup")) == 0 && t->descid.classNumber == 73;
  base.Close();
  return complete ? 0 : 2;
}

// A later process opens the database through its header and the root; while another process
// holds the database exclusively it is refused, a shared open beside a shared reader is admitted.
TEST_F(DictDisk, ALaterProcessFindsTheDictionaryAndShareModesHold) {
  createBoth();
  std::string folder = dbFolder();
  constexpr unsigned short kSharedReader = KoOPEN_READONLY | KoOPEN_SHARED_WRITE;
  struct Case {
    int parentMode;  // -1: the parent holds nothing open
    unsigned short child;
    int answer;
  } cases[] = {{-1, 0, 0}, {0, 0, 1}, {kSharedReader, kSharedReader, 0}};
  for (const Case& c : cases) {
    KoBase base;
    ASSERT_EQ(base.Connect(""), 0);
    if (c.parentMode >= 0) {
      ASSERT_EQ(base.Open(folder.c_str(), static_cast<unsigned short>(c.parentMode), nullptr, nullptr), 0);
    }
    ChildOpen plan{folder.c_str(), c.child};
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(openDatabaseInChild, &plan));
    EXPECT_EQ(child.wait(), c.answer) << c.parentMode << " then " << c.child;
    if (c.parentMode >= 0) {
      ASSERT_EQ(base.Close(), 0);
    }
  }
}

struct MemberSpec {
  const char* name;
  KoTypeId type;
};

KoMetaPersClass* Build(std::initializer_list<MemberSpec> members, const char* name = "K") {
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
  return c;
}

// A class changed by an added member gets the next version; after Link both versions are in
// the dictionary's database and a later open reads them back.
TEST_F(DictDisk, AChangedClassIsStoredAsTheNextVersion) {
  auto openLoaded = [this](KoClassDict& dict) {
    ASSERT_EQ(dict.Open(dictFolder().c_str(), 0, nullptr, nullptr), 0);
    ASSERT_EQ(dict.OpenApplicationClasses(nullptr, nullptr, 0), 0);
  };
  {
    KoClassDict dict;
    ASSERT_EQ(dict.Connect(""), 0);
    ASSERT_EQ(dict.Create(dictFolder().c_str(), 0, nullptr), 0);
    unsigned short changes = 0;
    KoMetaPersClass* k0 = Build({{"a", 1}, {"b", 2}});
    ASSERT_EQ(dict.AddDesc(k0, changes, 0), 0);
    EXPECT_TRUE(k0->descid == KoClassId(100, 0));
    ASSERT_EQ(dict.Link(), 0);
    ASSERT_EQ(dict.Close(), 0);
  }
  {
    KoClassDict dict;
    ASSERT_EQ(dict.Connect(""), 0);
    openLoaded(dict);
    KoMetaType* stored = nullptr;
    ASSERT_EQ(dict.GetNewestVersion(&stored, 100), 0);
    EXPECT_TRUE(stored->descid == KoClassId(100, 0));
    unsigned short changes = 0;
    KoMetaPersClass* k1 = Build({{"a", 1}, {"b", 2}, {"c", 11}});
    ASSERT_EQ(dict.AddDesc(k1, changes, 0), KoRES_CHANGED);
    EXPECT_TRUE(k1->descid == KoClassId(100, 1));
    ASSERT_EQ(dict.Link(), 0);
    ASSERT_EQ(dict.Close(), 0);
  }
  KoClassDict dict;
  ASSERT_EQ(dict.Connect(""), 0);
  openLoaded(dict);
  KoMetaType* newest = nullptr;
  ASSERT_EQ(dict.GetNewestVersion(&newest, 100), 0);
  EXPECT_TRUE(newest->descid == KoClassId(100, 1));
  ASSERT_NE(newest->AsMetaClass(), nullptr);
  EXPECT_EQ(newest->AsMetaClass()->GetNumMember(), 3);
  ASSERT_NE(newest->nextversion, nullptr);
  EXPECT_TRUE(newest->nextversion->descid == KoClassId(100, 0));
  int16_t a = -1, b = -1, c = -1;
  ASSERT_EQ(dict.GetDbManager()->GetVersions(a, b, c), 0);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 1);
  // The link where the files lie reads every stored description once more: nothing new enters,
  // nothing changed, the values stay.
  const long entries = dict.classes.Count();
  EXPECT_EQ(static_cast<KoDbManagerLocal*>(dict.GetDbManager())->LinkDictionary(), 0);
  EXPECT_EQ(dict.classes.Count(), entries);
  ASSERT_EQ(dict.GetNewestVersion(&newest, 100), 0);
  EXPECT_TRUE(newest->descid == KoClassId(100, 1));
  ASSERT_EQ(dict.GetDbManager()->GetVersions(a, b, c), 0);
  EXPECT_EQ(c, 1);
  ASSERT_EQ(dict.Close(), 0);
  EXPECT_EQ(dict.LinkDictionary(), -2008);
}

// A dictionary whose classes are deferred consults its stored descriptions before it adds one:
// a stored class is recognised, and a new class never takes a stored class's number.
TEST_F(DictDisk, DeferredAddConsultsTheStoredDescriptions) {
  {
    KoClassDict dict;
    ASSERT_EQ(dict.Connect(""), 0);
    ASSERT_EQ(dict.Create(dictFolder().c_str(), 0, nullptr), 0);
    unsigned short changes = 0;
    ASSERT_EQ(dict.AddDesc(Build({{"a", 1}}), changes, 0), 0);
    ASSERT_EQ(dict.Link(), 0);
    ASSERT_EQ(dict.Close(), 0);
  }
  configure("DeferredOpen = 1");
  KoClassDict dict;
  ASSERT_EQ(dict.Connect(""), 0);
  ASSERT_EQ(dict.Open(dictFolder().c_str(), 0, nullptr, nullptr), 0);
  ASSERT_EQ(dict.OpenApplicationClasses(nullptr, nullptr, 0), 0);
  EXPECT_EQ(dict.classes.Count(), 0);
  unsigned short changes = 0;
  KoMetaPersClass* fresh = Build({{"x", 2}}, "L");
  ASSERT_EQ(dict.AddDesc(fresh, changes, 0), 0);
  EXPECT_TRUE(fresh->descid == KoClassId(101, 0));
  KoMetaPersClass* same = Build({{"a", 1}});
  EXPECT_EQ(dict.AddDesc(same, changes, 0), KoRES_IDENTICAL);
  EXPECT_TRUE(same->descid == KoClassId(100, 0));
  delete same;
  ASSERT_EQ(dict.Close(), 0);
}

}  // namespace
