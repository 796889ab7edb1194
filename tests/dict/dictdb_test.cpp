// The dictionary as a database: its lifecycle on a real folder (data file, header, share modes,
// registration with the root), the creation of an application database that names it, and
// the table-level passes with a scripted description store standing in for the stored extent.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/kobaseparts.h"
#include "dict/koclassdict.h"
#include "dict/kodescstore.h"
#include "dict/koindexdesc.h"
#include "dict/komember.h"
#include "dict/kometadict.h"
#include "dict/kosysclasses.h"
#include "kocore/koassoc.h"
#include "kocore/koroot.h"
#include "kopf/file.h"
#include "kopf/process.h"
#include "object/kodbmgrlocal.h"
#include "support/fakebase.h"
#include "support/fakedict.h"
#include "support/classbuild.h"
#include "support/fakelocal.h"
#include "support/rootconfig.h"

namespace {

constexpr unsigned short kExclusive = 0;

// Database parts with the real local manager (real data file, header and share modes), one
// table of buckets per manager, and the class binding through the base's dictionary.
class DictParts : public KoBaseParts {
 public:
  KoDbManager* MakeDbManager(KoBase& base, int, int16_t cacheCount) override {
    auto* manager = new KoDbManagerLocal(&base, static_cast<uint16_t>(cacheCount));
    objects.push_back(std::make_unique<kolutest::FakeLocalObjects>());
    manager->SetObjectMgr(objects.back().get());
    return manager;
  }
  int OpenApplicationClasses(KoBase& base, KoFactoryTab* table, unsigned short create) override {
    ++bindings;
    KoClassDict* dict = base.GetDictionary();
    return dict != nullptr ? dict->OpenApplicationClasses(&base, table, create) : -2015;
  }
  KoTxActionHost* ActionHost(KoBase&) override { return nullptr; }
  void DropBuffersAbove(KoBase&, int) override {}
  KoBase* MakeDictionary() override { return new KoClassDict(); }

  std::vector<std::unique_ptr<kolutest::FakeLocalObjects>> objects;
  int bindings = 0;
};

// Descriptions the scripted store holds, made anew for each read as a load would.
struct Recipe {
  uint16_t number;
  uint16_t version;
  const char* name;
};

class ScriptedStore : public KoDescStore {
 public:
  int Store(KoObject* object, short depth) override {
    if (auto* t = dynamic_cast<KoMetaType*>(object)) stored.push_back({t->descid, depth});
    return 0;
  }
  int Delete(KoObject*, short) override { return 0; }
  int LoadByName(KoClassDict*, const KoString&) override { return 0; }
  uint16_t HighestStoredNumber(KoClassDict*) override { return 0; }
  int ReadExtent(KoClassDict*, int32_t pos, uint16_t readAhead, KoMetaType*& out) override {
    readAheads.push_back(readAhead);
    out = pos >= 0 && static_cast<size_t>(pos) < recipes.size() ? Make(recipes[static_cast<size_t>(pos)]) : nullptr;
    return out != nullptr ? 0 : KoERR_EXTENT_END;
  }
  int32_t ExtentCount(KoClassDict*) override { return static_cast<int32_t>(recipes.size()); }
  int FindById(KoClassDict*, const KoClassId& id, int newest, KoMetaType*& out) override {
    ++byId;
    const Recipe* hit = nullptr;
    for (const Recipe& r : recipes) {
      if (r.number == id.classNumber && (newest || r.version == id.version)) hit = &r;
    }
    out = hit != nullptr ? Make(*hit) : nullptr;
    return out != nullptr ? 0 : KoERR_DESC_NOT_FOUND;
  }
  int FindByName(KoClassDict*, const KoString& name, KoMetaType*& out) override {
    ++byName;
    const Recipe* hit = nullptr;
    for (const Recipe& r : recipes) {
      if (name == KoString(r.name)) hit = &r;
    }
    out = hit != nullptr ? Make(*hit) : nullptr;
    return out != nullptr ? 0 : KoERR_DESC_NOT_FOUND;
  }
  static KoMetaType* Make(const Recipe& r) {
    auto* c = new KoMetaPersClass();
    c->descid = KoClassId(r.number, r.version);
    c->typeName = r.name;
    c->classattr = KoCLASS_INSTANTIABLE;
    return c;
  }

  struct Write {
    KoClassId id;
    short depth;
  };
  std::vector<Recipe> recipes;
  std::vector<Write> stored;
  std::vector<uint16_t> readAheads;
  int byId = 0;
  int byName = 0;
};

class DictDb : public kolutest::RootConfigTest {
 protected:
  void rootMade() override { KoBase::KOLU()->SetBaseParts(&parts_); }

  DictParts parts_;
};

// ---- lifecycle on a folder ----

TEST_F(DictDb, CreateMakesTheDictionaryFilesAndRegistersWithTheRoot) {
  KoClassDict dict;
  EXPECT_EQ(dict.Create(dictFolder().c_str(), 0, nullptr), -2010);  // not connected
  EXPECT_EQ(dict.Close(), -2008);
  ASSERT_EQ(dict.Connect(""), 0);
  ASSERT_EQ(dict.Create(dictFolder().c_str(), 0, nullptr), 0);
  EXPECT_EQ(dict.Create(dictFolder().c_str(), 0, nullptr), -2007);
  EXPECT_TRUE(kopf::pathExists((dictFolder() + "/_objects.dat").c_str()));
  EXPECT_TRUE(kopf::pathExists((dictFolder() + "/_objects.idx").c_str()));
  EXPECT_FALSE(kopf::pathExists((dictFolder() + "/objects.dat").c_str()));
  EXPECT_EQ(dict.IsGeneric(), 1);
  KoBase* registered = nullptr;
  EXPECT_EQ(KoBase::KOLU()->IsOpen(KoString(dictFolder().c_str()), KoIS_OPEN_DICTIONARY, &registered), 1);
  EXPECT_EQ(registered, &dict);

  // The meta classes are built in memory, the system classes sit in the stored table.
  KoMetaType* t = nullptr;
  ASSERT_EQ(dict.Get(&t, KoString("KoUser")), 0);
  EXPECT_EQ(t->descid.classNumber, 79);
  EXPECT_EQ(dict.Get(&t, 76u), KoERR_DESC_NOT_FOUND);
  ASSERT_EQ(dict.Get(&t, KoString("KoMetaType")), 0);
  ASSERT_NE(t->AsMetaPersClass(), nullptr);
  KoIndexDesc* ix = nullptr;
  ASSERT_EQ(t->AsMetaPersClass()->GetIdxDesc(ix, 0, 0), 0);
  EXPECT_STREQ(ix->indexname.StrGet(), "MetaTypeDescidIdx");
  ASSERT_EQ(t->AsMetaPersClass()->GetIdxDesc(ix, 1, 0), 0);
  EXPECT_STREQ(ix->indexname.StrGet(), "MetaTypeNameIdx");
  KoIdxEntry* entry = nullptr;
  ASSERT_EQ(ix->desc->GetIdxEntry(entry), 0);
  EXPECT_EQ(static_cast<KoIdxMemberEntry*>(entry)->membername, KoString("typename"));
  for (uint32_t unassigned : {11u, 32u, 42u, 43u, 44u}) EXPECT_EQ(dict.Get(&t, unassigned), KoERR_DESC_NOT_FOUND);

  ASSERT_EQ(dict.Close(), 0);
  EXPECT_EQ(dict.Close(), -2008);
  EXPECT_EQ(KoBase::KOLU()->IsOpen(KoString(dictFolder().c_str()), KoIS_OPEN_DICTIONARY), 0);
  EXPECT_EQ(dict.classes.Count(), 0);
  EXPECT_EQ(dict.metaclasses.Count(), 0);

  // Open builds the meta classes again and registers once more.
  ASSERT_EQ(dict.Open(dictFolder().c_str(), kExclusive, nullptr, nullptr), 0);
  EXPECT_GT(dict.metaclasses.Count(), 0);
  EXPECT_EQ(KoBase::KOLU()->IsOpen(KoString(dictFolder().c_str()), KoIS_OPEN_DICTIONARY), 1);
  ASSERT_EQ(dict.Close(), 0);
}

TEST_F(DictDb, CreateStoresTheSystemClassesAtTheirNumbersAndNoMetaClass) {
  ScriptedStore store;
  KoClassDict dict;
  dict.SetDescStore(&store);
  ASSERT_EQ(dict.Connect(""), 0);
  ASSERT_EQ(dict.Create(dictFolder().c_str(), 0, nullptr), 0);
  std::set<uint16_t> numbers;
  for (const ScriptedStore::Write& w : store.stored) {
    EXPECT_EQ(w.depth, 3);
    EXPECT_EQ(w.id.version, 0);
    numbers.insert(w.id.classNumber);
  }
  const std::set<uint16_t> expected = {0,  58, 60, 62, 64, 66, 67, 68, 69, 71, 72, 73, 74, 75,
                                       77, 78, 79, 85, 86, 87, 88, 89, 93, 95, 96, 97, 98, 99};
  EXPECT_EQ(numbers, expected);
  // The system classes get the system factory table's factories.
  KoMetaType* t = nullptr;
  ASSERT_EQ(dict.Get(&t, 66u), 0);
  EXPECT_NE(t->factory, nullptr);
  ASSERT_EQ(dict.Get(&t, 69u), 0);
  KoPtr2SurrTuple* noTuple = nullptr;
  EXPECT_EQ(t->CreateInstance(&dict, nullptr, noTuple), nullptr);  // abstract
  ASSERT_EQ(dict.Close(), 0);
  dict.SetDescStore(nullptr);
}

// In the child: 0 when the dictionary opened, 1 when it was refused.
struct ChildOpen {
  const char* folder;
  unsigned short mode;
};
int openDictInChild(void* arg) {
  auto* plan = static_cast<ChildOpen*>(arg);
  KoClassDict dict;
  if (dict.Connect("") != 0) return 2;
  return dict.Open(plan->folder, plan->mode, nullptr, nullptr) == 0 ? 0 : 1;
}

TEST_F(DictDb, ASecondProcessOpensTheDictionaryAsTheShareModesAllow) {
  {
    KoClassDict dict;
    ASSERT_EQ(dict.Connect(""), 0);
    ASSERT_EQ(dict.Create(dictFolder().c_str(), 0, nullptr), 0);
    ASSERT_EQ(dict.Close(), 0);
  }
  constexpr unsigned short kSharedReader = KoOPEN_READONLY | KoOPEN_SHARED_WRITE;
  struct Case {
    unsigned short parent, child;
    int refused;
  } cases[] = {{kExclusive, kExclusive, 1}, {kExclusive, kSharedReader, 1}, {kSharedReader, kSharedReader, 0}};
  for (const Case& c : cases) {
    KoClassDict dict;
    ASSERT_EQ(dict.Connect(""), 0);
    ASSERT_EQ(dict.Open(dictFolder().c_str(), c.parent, nullptr, nullptr), 0);
    std::string folder = dictFolder();
    ChildOpen plan{folder.c_str(), c.child};
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(openDictInChild, &plan));
    EXPECT_EQ(child.wait(), c.refused) << c.parent << " then " << c.child;
    ASSERT_EQ(dict.Close(), 0);
  }
}

// The quickstart's road: a dictionary and a database made for it; a later open of the database
// finds the dictionary through its header and the root.
TEST_F(DictDb, ADatabaseCreatedForTheDictionaryNamesItAndOpensThroughTheRoot) {
  KoDateTime created{0, 0, 0, 0, 0, 0};
  int16_t versions[3] = {};
  {
    KoClassDict dict;
    EXPECT_EQ(dict.CreateDatabase(dbFolder().c_str(), KoCL_LOCAL), -2008);
    ASSERT_EQ(dict.Connect(""), 0);
    ASSERT_EQ(dict.Create(dictFolder().c_str(), 0, nullptr), 0);
    ASSERT_EQ(dict.GetDbManager()->SetVersions(3, 4, 5), 0);
    ASSERT_EQ(dict.GetCreationTime(created), 0);
    EXPECT_EQ(dict.CreateDatabase(dbFolder().c_str(), KoCL_LOCAL), 0);
    // Through the manager (where the dictionary's files lie) as well.
    EXPECT_EQ(dict.CreateDatabase(dir_.file("db2").c_str(), KoString("named"), KoString("srv"), 1), 0);
    ASSERT_EQ(dict.Close(), 0);
    versions[0] = 3;
    versions[1] = 4;
    versions[2] = 5;
  }
  EXPECT_TRUE(kopf::pathExists((dbFolder() + "/objects.dat").c_str()));
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  ASSERT_EQ(base.Open(dbFolder().c_str(), kExclusive, nullptr, nullptr), 0);
  KoString name;
  KoString server;
  KoDateTime stamp{0, 0, 0, 0, 0, 0};
  ASSERT_EQ(base.GetDbManager()->GetHeaderStrings(name, server, stamp), 0);
  EXPECT_EQ(std::string(name.StrGet()), kopf::absolutePath(dictFolder().c_str()));
  EXPECT_TRUE(stamp == created);
  int16_t a = 0, b = 0, c = 0;
  ASSERT_EQ(base.GetDbManager()->GetVersions(a, b, c), 0);
  EXPECT_EQ(a, versions[0]);
  EXPECT_EQ(b, versions[1]);
  EXPECT_EQ(c, versions[2]);
  KoClassDict* dict = base.GetDictionary();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(KoBase::KOLU()->IsOpen(KoString(kopf::absolutePath(dictFolder().c_str()).c_str()), KoIS_OPEN_DICTIONARY),
            1);
  KoMetaType* t = nullptr;
  EXPECT_EQ(dict->Get(&t, KoString("KoMetaType")), 0);
  ASSERT_EQ(base.Close(), 0);
  // The last use of the dictionary went with the database.
  EXPECT_EQ(KoBase::KOLU()->IsOpen(KoString(kopf::absolutePath(dictFolder().c_str()).c_str()), KoIS_OPEN_DICTIONARY),
            0);
}

// A database created through the handle with an association that names an open dictionary is
// made for it; without one the local manager finds no dictionary name.
TEST_F(DictDb, CreateThroughTheHandleTakesTheDictionaryTheAssociationNames) {
  KoClassId c100(100, 0);
  KoFactoryTab table[2] = {{&c100, nullptr, nullptr, 0, nullptr}, {}};
  KoAssoc assoc("dict", table, nullptr);
  KoClassDict dict;
  ASSERT_EQ(dict.Connect(""), 0);
  ASSERT_EQ(dict.Create(dictFolder().c_str(), 0, &assoc), 0);
  EXPECT_EQ(dict.factorytab, table);
  EXPECT_EQ(dict.IsGeneric(), 0);
  {
    KoBase base;
    ASSERT_EQ(base.Connect(""), 0);
    KoAssoc other("otherdict", table, nullptr);
    EXPECT_EQ(base.Create(dir_.file("nodict").c_str(), kExclusive, &other), -2075);
    EXPECT_EQ(base.GetState(), KoBase::kStateConnected);
    ASSERT_EQ(base.Create(dbFolder().c_str(), kExclusive, &assoc), 0);
    EXPECT_EQ(base.GetDictionary(), &dict);
    KoString name;
    KoString server;
    KoDateTime stamp{0, 0, 0, 0, 0, 0};
    KoDateTime created{0, 0, 0, 0, 0, 0};
    ASSERT_EQ(base.GetDbManager()->GetHeaderStrings(name, server, stamp), 0);
    ASSERT_EQ(dict.GetCreationTime(created), 0);
    EXPECT_EQ(std::string(name.StrGet()), kopf::absolutePath(dictFolder().c_str()));
    EXPECT_TRUE(stamp == created);
    ASSERT_EQ(base.Close(), 0);
  }
  ASSERT_EQ(dict.Close(), 0);
}

// A create that fails leaves the folder as it found it: no files and no folder of its own, so
// that the same create can be tried again, and files that were there stay.
TEST_F(DictDb, AFailedCreateLeavesTheFolderAsItFoundIt) {
  KoClassId c100(100, 0);
  KoFactoryTab table[2] = {{&c100, nullptr, nullptr, 0, nullptr}, {}};
  KoAssoc other("otherdict", table, nullptr);
  std::string fresh = dir_.file("nodict");
  std::string kept = dir_.file("present");
  ASSERT_EQ(kopf::makeFolder(kept.c_str()), 0);
  { std::ofstream(kept + "/notes.txt") << "x"; }
  for (const std::string& folder : {fresh, kept}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      KoBase base;
      ASSERT_EQ(base.Connect(""), 0);
      EXPECT_EQ(base.Create(folder.c_str(), kExclusive, &other), -2075) << folder << " " << attempt;
      EXPECT_EQ(base.GetState(), KoBase::kStateConnected);
      EXPECT_FALSE(kopf::pathExists((folder + "/objects.dat").c_str()));
      EXPECT_FALSE(kopf::pathExists((folder + "/objects.idx").c_str()));
    }
  }
  EXPECT_FALSE(kopf::pathExists(fresh.c_str()));
  EXPECT_TRUE(kopf::pathExists((kept + "/notes.txt").c_str()));
}

// A create through the handle made for an open dictionary that fails is not left open, and
// leaves no files behind.
TEST_F(DictDb, AFailedCreateForADictionaryLeavesNothingOpenOrBehind) {
  KoClassId c100(100, 0);
  KoFactoryTab table[2] = {{&c100, nullptr, nullptr, 0, nullptr}, {}};
  KoAssoc assoc("dict", table, nullptr);
  KoClassDict dict;
  ASSERT_EQ(dict.Connect(""), 0);
  ASSERT_EQ(dict.Create(dictFolder().c_str(), 0, &assoc), 0);
  // The compiled table now names a system class in a version the dictionary does not hold.
  c100 = KoClassId(79, 5);
  for (int attempt = 0; attempt < 2; ++attempt) {
    KoBase base;
    ASSERT_EQ(base.Connect(""), 0);
    EXPECT_EQ(base.Create(dbFolder().c_str(), kExclusive, &assoc), KoERR_TIMESTAMP) << attempt;
    EXPECT_EQ(base.GetState(), KoBase::kStateConnected);
  }
  EXPECT_FALSE(kopf::pathExists(dbFolder().c_str()));
  c100 = KoClassId(100, 0);
  ASSERT_EQ(dict.Close(), 0);
}

// The same for a dictionary whose create fails after its files were made (a compiled table
// that names a system class in another version).
TEST_F(DictDb, AFailedDictionaryCreateLeavesNoFiles) {
  KoClassId user(79, 5);
  KoFactoryTab table[2] = {{&user, nullptr, nullptr, 0, nullptr}, {}};
  KoAssoc assoc("dict", table, nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    KoClassDict dict;
    ASSERT_EQ(dict.Connect(""), 0);
    EXPECT_EQ(dict.Create(dictFolder().c_str(), 0, &assoc), KoERR_TIMESTAMP) << attempt;
    EXPECT_EQ(dict.GetState(), KoBase::kStateConnected);
  }
  EXPECT_FALSE(kopf::pathExists(dictFolder().c_str()));
}

// ---- linking and version counters ----

// An index on member "a" of K, kept by the dictionary.
KoIndexDesc* MakeIndex(KoClassDict& dict, bool unique) {
  auto* entry = new KoIdxMemberEntry();
  entry->membername = "a";
  if (unique) entry->SetUnique();
  auto* idx = new KoIdxDesc();
  idx->linkname = "K";
  idx->indexname = "KIdx";
  idx->AppendIdxEntry(entry);
  auto* desc = new KoIndexDesc();
  desc->indexname = "KIdx";
  desc->desc = idx;
  dict.AdoptPart(entry);
  dict.AdoptPart(idx);
  dict.AdoptPart(desc);
  return desc;
}

TEST_F(DictDb, LinkRaisesTheVersionValuesByWhatChanged) {
  KoClassDict dict;
  ASSERT_EQ(dict.Connect(""), 0);
  ASSERT_EQ(dict.Create(dictFolder().c_str(), 0, nullptr), 0);
  auto versions = [&dict]() {
    int16_t a = -1, b = -1, c = -1;
    dict.GetDbManager()->GetVersions(a, b, c);
    return std::vector<int16_t>{a, b, c};
  };
  ASSERT_EQ(versions(), (std::vector<int16_t>{0, 0, 0}));
  unsigned short changes = 0;
  KoMetaPersClass* k0 = kolutest::BuildClass("K", {{"a", 1}, {"b", 2}}, MakeIndex(dict, false));
  ASSERT_EQ(dict.AddDesc(k0, changes, 0), 0);
  EXPECT_TRUE(k0->descid == KoClassId(100, 0));
  ASSERT_EQ(dict.Link(), 0);
  EXPECT_EQ(versions(), (std::vector<int16_t>{0, 0, 0}));  // a new class changes nothing stored

  // Only the index definition changed: b and c rise, a does not.
  KoMetaPersClass* same = kolutest::BuildClass("K", {{"a", 1}, {"b", 2}}, MakeIndex(dict, true));
  ASSERT_EQ(dict.AddDesc(same, changes, 0), KoRES_IDENTICAL);
  EXPECT_EQ(changes, KoCHG_INDEX);
  delete same;
  ASSERT_EQ(dict.Link(), 0);
  EXPECT_EQ(versions(), (std::vector<int16_t>{0, 1, 1}));
  // Nothing added since: the values stay.
  ASSERT_EQ(dict.Link(), 0);
  EXPECT_EQ(versions(), (std::vector<int16_t>{0, 1, 1}));

  // A compiled class changed by an added member: 2020, and the next version after Link.
  KoMetaPersClass* k1 = kolutest::BuildClass("K", {{"a", 1}, {"b", 2}, {"c", 11}}, MakeIndex(dict, true));
  ASSERT_EQ(dict.AddDesc(k1, changes, 0), KoRES_CHANGED);
  ASSERT_EQ(dict.Link(), 0);
  EXPECT_TRUE(k1->descid == KoClassId(100, 1));
  KoMetaType* newest = nullptr;
  ASSERT_EQ(dict.GetNewestVersion(&newest, 100), 0);
  EXPECT_EQ(newest, k1);
  EXPECT_EQ(newest->linkstate, KoLS_PREPARED);
  EXPECT_EQ(versions(), (std::vector<int16_t>{0, 1, 2}));
  EXPECT_EQ(dict.CommitTransaction(), 0);  // no level open
  EXPECT_EQ(dict.ConvertDatabase(KoString("x")), KoERR_NOT_IMPLEMENTED);
  ASSERT_EQ(dict.Close(), 0);
  EXPECT_EQ(dict.Link(), -2008);
}

// ---- table-level passes ----

KoClassId gC0(100, 0), gC1(100, 1), gC2(100, 2), gD0(101, 0);

KoMetaPersClass* Version(uint16_t number, uint16_t version, int16_t year) {
  auto* c = new KoMetaPersClass();
  c->descid = KoClassId(number, version);
  c->typeName = number == 100 ? "C" : "D";
  c->ctime = KoDateTime(year, 1, 1, 0, 0, 0);
  return c;
}

void* FactoryC(KoBase*, KoObjId*, KoPtr2SurrTuple*&) { return nullptr; }
void* FactoryD(KoBase*, KoObjId*, KoPtr2SurrTuple*&) { return nullptr; }

TEST(DictPasses, AttachFactoriesFollowsTheChainAndRefusesAnUnknownVersion) {
  struct Case {
    const char* what;
    KoClassId* cVersion;
    int rc;
  } cases[] = {{"the older version", &gC0, 0}, {"the newer version", &gC1, 0}, {"a version not held", &gC2, -2073}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    KoMetaClasses table;
    KoMetaPersClass* c0 = Version(100, 0, 2020);
    KoMetaPersClass* c1 = Version(100, 1, 2021);
    KoMetaPersClass* d0 = Version(101, 0, 2020);
    KoMetaPersClass* foot = new KoMetaPersClass();
    foot->descid = KoClassId(KoNUM_FOOTPRINT, 0);
    foot->typeName = "KoPersistentFootPrint";
    ASSERT_EQ(table.Insert(c0, nullptr, 1, false), 0);
    ASSERT_EQ(table.Insert(c1, nullptr, 1, false), 0);
    ASSERT_EQ(table.Insert(d0, nullptr, 1, false), 0);
    ASSERT_EQ(table.Insert(foot, nullptr, 1, false), 0);
    // Two tables chained as the association binding chains them: D in the first, C in the second.
    KoFactoryTab second[] = {{k.cVersion, &FactoryC, nullptr, 40, nullptr}, {}};
    KoFactoryTab first[] = {{&gD0, &FactoryD, nullptr, 30, nullptr}, {nullptr, nullptr, nullptr, 0, second}};
    EXPECT_EQ(table.AttachFactories(first), k.rc);
    if (k.rc != 0) continue;
    KoMetaType* current = nullptr;
    ASSERT_EQ(table.FindCurrent(current, 100), 0);
    EXPECT_TRUE(current->descid == *k.cVersion);
    EXPECT_EQ(current->factory, &FactoryC);
    EXPECT_EQ(current->instsize, 40u);
    ASSERT_EQ(table.FindCurrent(current, 101), 0);
    EXPECT_EQ(current->factory, &FactoryD);
    // Below 100 without an entry: the system factory table's.
    ASSERT_EQ(table.FindCurrent(current, KoNUM_FOOTPRINT), 0);
    EXPECT_EQ(current->factory, KoSystemFactory(KoNUM_FOOTPRINT)->factory);
  }
}

TEST(DictPasses, GenericDictionariesHaveNoTableOrTheEmptyOne) {
  KoClassDict dict;
  EXPECT_EQ(dict.IsGeneric(), 1);
  int error = 0;
  dict.factorytab = FindAssocFactoryTab(nullptr, "any", nullptr, &error);
  ASSERT_NE(dict.factorytab, nullptr);
  EXPECT_EQ(dict.IsGeneric(), 1);
  dict.factorytab = gSampleFactoryTab;
  EXPECT_EQ(dict.IsGeneric(), 0);
}

// A database whose manager cannot make a bucket.
class NoBucketManager : public kolutest::FakeBaseDbManager {
 public:
  using FakeBaseDbManager::FakeBaseDbManager;
  int CreateBucket(KoMetaPersClass*, int16_t) override {
    ++asked;
    return -2031;
  }
  int asked = 0;
};
class ManagedBase : public KoBase {
 public:
  void SetManager(KoDbManager* manager) { dbMgr_ = manager; }
  ~ManagedBase() override {
    delete dbMgr_;
    dbMgr_ = nullptr;
  }
};

TEST(DictPasses, RegisterBucketsAnswersTheDictionaryHasEvolved) {
  kolutest::FakeBaseScript script;
  ManagedBase base;
  auto* manager = new NoBucketManager(&base, script);
  base.SetManager(manager);
  KoMetaClasses table;
  KoPtr2SurrTuple* noTuple = nullptr;
  auto* od = new KoMetaOnDemand(nullptr, nullptr, noTuple);  // no bucket: passed over
  od->descid = KoClassId(99, 0);
  ASSERT_EQ(table.Insert(od, nullptr, 1, true), 0);
  EXPECT_EQ(table.RegisterBuckets(&base, 1), 0);
  EXPECT_EQ(manager->asked, 0);
  ASSERT_EQ(table.Insert(Version(100, 0, 2020), nullptr, 1, true), 0);
  EXPECT_EQ(table.RegisterBuckets(&base, 1), KoERR_DICT_EVOLVED);
  EXPECT_EQ(manager->asked, 1);
}

TEST_F(DictDb, LoadingReadsTheExtentAheadByTheConfiguration) {
  struct Case {
    const char* config;
    uint16_t ahead;
  } cases[] = {{"", 20}, {"DictReadAhead = 7", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    configure(c.config);
    ScriptedStore store;
    store.recipes = {{100, 0, "C"}, {101, 0, "D"}, {102, 0, "E"}};
    KoClassDict dict;
    dict.SetDescStore(&store);
    ASSERT_EQ(dict.OpenDescs(nullptr, 0), 0);
    ASSERT_EQ(dict.OpenApplicationClasses(nullptr, nullptr, 0), 0);
    EXPECT_EQ(dict.classes.Count(), 3);
    ASSERT_FALSE(store.readAheads.empty());
    for (uint16_t ahead : store.readAheads) EXPECT_EQ(ahead, c.ahead);
    KoMetaType* t = nullptr;
    ASSERT_EQ(dict.Get(&t, KoString("D")), 0);
    EXPECT_EQ(t->linkstate, KoLS_PREPARED);
    // A table that holds descriptions is not read again.
    const size_t reads = store.readAheads.size();
    ASSERT_EQ(dict.LoadApplicationClasses(), 0);
    EXPECT_EQ(store.readAheads.size(), reads);
    dict.CloseDescs();
    dict.SetDescStore(nullptr);
  }
}

TEST_F(DictDb, DeferredOpenLoadsOneDescriptionOnTheFirstGetByName) {
  configure("DeferredOpen = 1");
  ScriptedStore store;
  store.recipes = {{100, 0, "C"}, {101, 0, "D"}, {101, 1, "D"}, {102, 0, "E"}};
  KoClassDict dict;
  dict.SetDescStore(&store);
  ASSERT_EQ(dict.OpenDescs(nullptr, 0), 0);
  ASSERT_EQ(dict.OpenApplicationClasses(nullptr, nullptr, 0), 0);
  EXPECT_NE(dict.flagword & KoDICT_DEFERRED, 0);
  EXPECT_TRUE(store.readAheads.empty());
  EXPECT_EQ(dict.classes.Count(), 0);

  KoMetaType* t = nullptr;
  ASSERT_EQ(dict.Get(&t, KoString("E")), 0);
  EXPECT_EQ(store.byName, 1);
  EXPECT_EQ(store.byId, 0);
  EXPECT_EQ(dict.loadedcount, 1);
  EXPECT_EQ(dict.extentcount, 4);
  EXPECT_EQ(dict.classes.Count(), 1);
  EXPECT_EQ(t->linkstate, KoLS_PREPARED);
  ASSERT_EQ(dict.Get(&t, KoString("E")), 0);  // found in the table now
  EXPECT_EQ(store.byName, 1);

  // By number: the newest version; by exact id: that one.
  ASSERT_EQ(dict.Get(&t, 101u), 0);
  EXPECT_TRUE(t->descid == KoClassId(101, 1));
  ASSERT_EQ(dict.GetWithVersion(&t, KoClassId(101, 0)), 0);
  EXPECT_TRUE(t->descid == KoClassId(101, 0));
  EXPECT_EQ(dict.Get(&t, 103u), KoERR_DESC_NOT_FOUND);
  // Positioned access by kind is refused, and so is the update that needs it.
  KoMetaPersClass* p = nullptr;
  EXPECT_EQ(dict.Get(&p, KoSeekMode(0), 0, KoNUM_METAPERSCLASS), -2998);
  dict.CloseDescs();
  dict.SetDescStore(nullptr);
}

}  // namespace
