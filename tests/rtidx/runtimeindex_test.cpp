// Runtime indexes of the sample class C (a unique index on its short, one on its set of longs, a
// compound of the short and the text) over a bucket that records every index call: key images
// and keys against literal bytes, stores that touch only changed keys, deletes, the derived class
// D keyed in C's trees, and a model of the index contents under random stores and deletes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dict/koindexmp.h"
#include "lock/koobjdesc.h"
#include "object/komgr.h"
#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"
#include "support/fakeindexbucket.h"
#include "support/fakemgr.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kolutest::FakeIndexBucket;
using kolutest::FakeIndexTree;
using kolutest::FakeMgrBase;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

KoRef RefOf(uint32_t low, uint16_t cls = kSampleC) { return KoRef(KoObjId(0x40, low, 5), 0, KoClassId(cls, 0)); }

// The value of every key of an object: its reference in disk form.
std::string RefValue(uint32_t low, uint16_t cls = kSampleC) {
  const uint8_t b[] = {0x40, 0, 0, 0, uint8_t(low), uint8_t(low >> 8), uint8_t(low >> 16), uint8_t(low >> 24), 5, 0,
                       0,    0, uint8_t(cls),     uint8_t(cls >> 8)};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

class RuntimeIndexes : public ::testing::Test {
 protected:
  RuntimeIndexes() {
    s.sEntry->SetUnique();
    longsEntry.membername = "longs";
    AddIndex("CLongs", &longsEntry);
    compoundS.membername = "s";
    compoundName.membername = "name";
    compoundName.significance = 4;
    compound.Append(&compoundS);
    compound.Append(&compoundName);
    AddIndex("CSName", &compound);
    c = s.Prepared(kSampleC);
    d = s.Prepared(kSampleD);
    base = std::make_unique<FakeMgrBase>(&s.dict);
    bucket = new FakeIndexBucket(base.get(), c, kSampleC);
    base->Mgr().AddBucket(kSampleC, bucket);
  }

  void AddIndex(const char* name, KoIdxEntry* entry) {
    idx.push_back(std::make_unique<KoIdxDesc>());
    idx.back()->linkname = "C";
    idx.back()->indexname = name;
    idx.back()->AppendIdxEntry(entry);
    descs.push_back(std::make_unique<KoIndexDesc>());
    descs.back()->indexname = name;
    descs.back()->desc = idx.back().get();
    s.c->AppendIdxDesc(descs.back().get());
  }

  // The record an object is stored as.
  Bytes Record(KoMetaPersClass* cls, KoObject& object, const KoRef& ref, KoDataFormat format = KoDF_LITTLE) {
    KoObjBuffer buffer(512, 0, 0);
    KoObjStream os(base.get(), 0, format);
    os.SetResolver(&objects);
    os.Attach(&buffer);
    EXPECT_EQ(0, os.WriteHeader(KoObjHeader(ref)));
    EXPECT_EQ(0, cls->StoreMembers(&object, &os, 8));
    Bytes bytes(buffer.Data(), buffer.Data() + buffer.DataLength());
    os.Release();
    return bytes;
  }

  // Runs an operation on a stream over the record's bytes (as the bucket's load and store do).
  template <class Op>
  int OnRecord(const Bytes& bytes, Op op, KoDataFormat format = KoDF_LITTLE) {
    KoObjBuffer buffer(512, 0, 0);
    buffer.Reserve(static_cast<uint32_t>(bytes.size()));
    std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    KoObjStream os(base.get(), 3, format);
    os.Attach(&buffer);
    const int rc = op(&os);
    os.Release();
    return rc;
  }

  int Store(KoMetaPersClass* cls, SampleC& object, KoObjectDesc& desc) {
    const Bytes record = Record(cls, object, *desc.GetRef());
    return OnRecord(record, [&](KoObjStream* os) { return cls->UpdateIndexKeys(os, &desc); });
  }

  int Load(KoMetaPersClass* cls, SampleC& object, KoObjectDesc& desc) {
    const Bytes record = Record(cls, object, *desc.GetRef());
    return OnRecord(record, [&](KoObjStream* os) { return cls->MakeKeyImage(os, &desc); });
  }

  static void Fill(SampleC& o, int16_t sv, const char* name, std::vector<int32_t> longs) {
    o.s = sv;
    o.name = name;
    o.longs.values = std::move(longs);
  }

  // The object with the usual values stored once through desc, then the bucket's call log and
  // the desc's flags cleared for what a second store does.
  void StoreOnce(SampleC& o, KoSharedObjectDesc& desc) {
    Fill(o, 0x1234, "ab", {7, 8});
    ASSERT_EQ(0, Store(c, o, desc));
    bucket->log.clear();
    desc.flags = 0;
  }

  static Bytes Image(KoObjectDesc& desc) {
    MemFile* image = desc.keyImage.Get();
    return image != nullptr ? Bytes(image->Data(), image->Data() + image->Size()) : Bytes();
  }

  SampleDict s;
  KoIdxMemberEntry longsEntry;
  KoIdxMemberEntry compoundS;
  KoIdxMemberEntry compoundName;
  KoIdxCompoundEntry compound;
  std::vector<std::unique_ptr<KoIdxDesc>> idx;
  std::vector<std::unique_ptr<KoIndexDesc>> descs;
  FakeObjects objects;
  KoMetaPersClass* c = nullptr;
  KoMetaPersClass* d = nullptr;
  std::unique_ptr<FakeMgrBase> base;
  FakeIndexBucket* bucket = nullptr;  // the object manager's
};

// s 0x1234, longs {7, 8}, name "ab": the short's segment, the set's count and two segments, and
// the compound of the short and the text (2 + 4 + 3 bytes, the text zero-filled).
const Bytes kImage = {
    0x34, 0x12,                                                              // CShortIdx
    0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  // CLongs
    0x34, 0x12, 0x03, 0x00, 0x61, 0x62, 0x00, 0x00, 0x00,                    // CSName
};

TEST_F(RuntimeIndexes, LoadBuildsTheKeyImageWithoutTouchingTheIndex) {
  ASSERT_EQ(3, c->GetNumIndexMP());
  SampleC o;
  Fill(o, 0x1234, "ab", {7, 8});
  KoSharedObjectDesc desc(RefOf(0x11), c, nullptr, nullptr);
  desc.flags = kDescKeysChanged;
  ASSERT_EQ(0, Load(c, o, desc));
  EXPECT_EQ(kImage, Image(desc));
  EXPECT_EQ(kDescKeysBuilt, desc.flags);
  EXPECT_TRUE(bucket->log.empty());
}

TEST_F(RuntimeIndexes, KeysAreTheSameWhateverTheRecordsByteOrderAndTheStreamStaysPut) {
  SampleC o;
  Fill(o, 0x1234, "ab", {7, 8});
  const Bytes big = Record(c, o, RefOf(0x11), KoDF_BIG);
  ASSERT_EQ(0x00, big[12]);  // the body's first table entry, big-endian
  KoSharedObjectDesc desc(RefOf(0x11), c, nullptr, nullptr);
  ASSERT_EQ(0, OnRecord(
                   big,
                   [&](KoObjStream* os) {
                     EXPECT_EQ(0, os->Seek(20));
                     os->Mark();
                     EXPECT_EQ(0, os->Seek(3));
                     const int rc = c->UpdateIndexKeys(os, &desc);
                     EXPECT_EQ(20, os->MarkValue());
                     EXPECT_EQ(23, os->Position());
                     return rc;
                   },
                   KoDF_BIG));
  EXPECT_EQ(kImage, Image(desc));
  EXPECT_EQ(1u, bucket->Tree("00100_CShortIdx")->entries.count({Str({0x34, 0x12}), RefValue(0x11)}));
}

TEST_F(RuntimeIndexes, NewObjectInsertsEveryKeyAndCreatesTheTrees) {
  SampleC o;
  Fill(o, 0x1234, "ab", {7, 8});
  KoSharedObjectDesc desc(RefOf(0x11), c, nullptr, nullptr);
  ASSERT_EQ(0, Store(c, o, desc));
  EXPECT_EQ(kImage, Image(desc));
  EXPECT_NE(0, desc.flags & kDescKeysChanged);
  const std::string v = RefValue(0x11);
  const std::multiset<std::pair<std::string, std::string>> shortKeys = {{Str({0x34, 0x12}), v}};
  const std::multiset<std::pair<std::string, std::string>> longKeys = {{Str({7, 0, 0, 0}), v}, {Str({8, 0, 0, 0}), v}};
  const std::multiset<std::pair<std::string, std::string>> compoundKeys = {
      {Str({0x34, 0x12, 0x03, 0x00, 0x61, 0x62, 0x00, 0x00, 0x00}), v}};
  ASSERT_NE(nullptr, bucket->Tree("00100_CShortIdx"));
  ASSERT_NE(nullptr, bucket->Tree("00100_CLongs"));
  ASSERT_NE(nullptr, bucket->Tree("00100_CSName"));
  EXPECT_EQ(shortKeys, bucket->Tree("00100_CShortIdx")->entries);
  EXPECT_EQ(longKeys, bucket->Tree("00100_CLongs")->entries);
  EXPECT_EQ(compoundKeys, bucket->Tree("00100_CSName")->entries);
  EXPECT_EQ(4u, bucket->Count("insert"));
  // The unique index's tree has no duplicate keys; the others have.
  EXPECT_EQ(1, bucket->Tree("00100_CShortIdx")->unique);
  EXPECT_EQ(0, bucket->Tree("00100_CLongs")->unique);
  EXPECT_EQ(0, bucket->Tree("00100_CSName")->unique);
  // Each tree was looked for first and created when it was not there.
  EXPECT_EQ(3u, bucket->Count("open"));
  EXPECT_EQ(3u, bucket->Count("create"));
}

TEST_F(RuntimeIndexes, KeySegmentDescriptors) {
  SampleC o;
  Fill(o, 1, "x", {3});
  KoSharedObjectDesc desc(RefOf(0x11), c, nullptr, nullptr);
  ASSERT_EQ(0, Store(c, o, desc));
  struct Seg {
    uint8_t type, length, flags, count;
  };
  struct Case {
    const char* tree;
    std::vector<Seg> segs;
  };
  const Case cases[] = {
      {"00100_CShortIdx", {{1, 2, 0, 1}}},
      {"00100_CLongs", {{2, 4, 0, 1}}},
      // header: type 128, the key's length, the descriptors it spans; the text is variable.
      {"00100_CSName", {{128, 9, 3, 1}, {1, 2, 0, 1}, {11, 7, 0x02, 1}}},
  };
  for (const Case& k : cases) {
    FakeIndexTree* tree = bucket->Tree(k.tree);
    ASSERT_NE(nullptr, tree) << k.tree;
    ASSERT_EQ(k.segs.size(), tree->segments.size()) << k.tree;
    for (size_t i = 0; i < k.segs.size(); ++i) {
      EXPECT_EQ(k.segs[i].type, tree->segments[i].type) << k.tree << i;
      EXPECT_EQ(k.segs[i].length, tree->segments[i].length) << k.tree << i;
      EXPECT_EQ(k.segs[i].flags, tree->segments[i].flags) << k.tree << i;
      EXPECT_EQ(k.segs[i].count, tree->segments[i].count) << k.tree << i;
      EXPECT_EQ(k.segs[i].type != 128, tree->segments[i].cmp != nullptr) << k.tree << i;
    }
  }
  KoIndexMP* compoundPart = nullptr;
  ASSERT_EQ(0, c->GetIndexMP(compoundPart, 2, 0));
  EXPECT_NE(0, compoundPart->flags & KoIMP_VARIABLE);
}

TEST_F(RuntimeIndexes, StoringAnUnchangedObjectMakesNoIndexCall) {
  SampleC o;
  KoSharedObjectDesc desc(RefOf(0x11), c, nullptr, nullptr);
  ASSERT_NO_FATAL_FAILURE(StoreOnce(o, desc));
  ASSERT_EQ(0, Store(c, o, desc));
  EXPECT_TRUE(bucket->log.empty());
  EXPECT_EQ(0, desc.flags & kDescKeysChanged);
  EXPECT_EQ(kImage, Image(desc));
}

TEST_F(RuntimeIndexes, OnlyChangedKeysAreReplaced) {
  struct Case {
    const char* what;
    int16_t s;
    const char* name;
    std::vector<int32_t> longs;
    size_t deletes, inserts;
  };
  const Case cases[] = {
      {"short changed: its key and the compound's", 0x99, "ab", {7, 8}, 2, 2},
      {"text changed: the compound only", 0x1234, "zz", {7, 8}, 1, 1},
      {"last element changed", 0x1234, "ab", {7, 9}, 1, 1},
      {"first element changed", 0x1234, "ab", {9, 8}, 1, 1},
      {"elements swapped: nothing", 0x1234, "ab", {8, 7}, 0, 0},
      {"element added", 0x1234, "ab", {7, 8, 5}, 0, 1},
      {"a repeated element added: keyed once already", 0x1234, "ab", {7, 8, 8}, 0, 0},
      {"both elements the same", 0x1234, "ab", {8, 8}, 1, 0},
      {"element removed", 0x1234, "ab", {7}, 1, 0},
      {"all removed", 0x1234, "ab", {}, 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SampleC o;
    KoSharedObjectDesc desc(RefOf(0x11), c, nullptr, nullptr);
    ASSERT_NO_FATAL_FAILURE(StoreOnce(o, desc));
    Fill(o, k.s, k.name, k.longs);
    ASSERT_EQ(0, Store(c, o, desc));
    EXPECT_EQ(k.deletes, bucket->Count("delete"));
    EXPECT_EQ(k.inserts, bucket->Count("insert"));
    EXPECT_EQ(k.deletes + k.inserts != 0, (desc.flags & kDescKeysChanged) != 0);
    // The image is the one a load of the new record makes.
    KoSharedObjectDesc loaded(RefOf(0x11), c, nullptr, nullptr);
    ASSERT_EQ(0, Load(c, o, loaded));
    EXPECT_EQ(Image(loaded), Image(desc));
    ASSERT_EQ(0, c->RemoveIndexKeys(&desc, base.get()));
    for (auto& [name, tree] : bucket->trees) {
      EXPECT_TRUE(tree.entries.empty()) << name;
    }
  }
}

TEST_F(RuntimeIndexes, OneElementOfAThousandChangedIsOneDeleteAndOneInsert) {
  SampleC o;
  std::vector<int32_t> values(1000);
  for (int32_t i = 0; i < 1000; ++i) values[size_t(i)] = i * 3;
  Fill(o, 1, "big", values);
  KoSharedObjectDesc desc(RefOf(0x12), c, nullptr, nullptr);
  ASSERT_EQ(0, Store(c, o, desc));
  EXPECT_EQ(1000u, bucket->Tree("00100_CLongs")->entries.size());
  for (size_t at : {size_t(0), size_t(500), size_t(999)}) {
    SCOPED_TRACE(at);
    bucket->log.clear();
    o.longs.values[at] = -1 - int32_t(at);
    ASSERT_EQ(0, Store(c, o, desc));
    ASSERT_EQ(1u, bucket->Count("delete"));
    ASSERT_EQ(1u, bucket->Count("insert"));
    const int32_t old = int32_t(at) * 3;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&old), 4), bucket->log[0].key);
    EXPECT_EQ(1000u, bucket->Tree("00100_CLongs")->entries.size());
  }
}

TEST_F(RuntimeIndexes, RemoveDeletesEveryKeyAndDropsTheImage) {
  SampleC o;
  Fill(o, 0x1234, "ab", {7, 8, 9});
  KoSharedObjectDesc desc(RefOf(0x11), c, nullptr, nullptr);
  EXPECT_EQ(-2017, c->RemoveIndexKeys(&desc, base.get()));  // never stored: no image
  EXPECT_TRUE(bucket->log.empty());
  ASSERT_EQ(0, Store(c, o, desc));
  bucket->log.clear();
  desc.flags = 0;
  ASSERT_EQ(0, c->RemoveIndexKeys(&desc, base.get()));
  EXPECT_EQ(5u, bucket->Count("delete"));  // the short, three elements, the compound
  EXPECT_EQ(nullptr, desc.keyImage.Get());
  EXPECT_NE(0, desc.flags & kDescKeysChanged);
  for (auto& [name, tree] : bucket->trees) {
    EXPECT_TRUE(tree.entries.empty()) << name;
  }
  EXPECT_EQ(-2017, c->RemoveIndexKeys(&desc, base.get()));
}

TEST_F(RuntimeIndexes, DerivedClassIsKeyedInTheBasesTrees) {
  ASSERT_EQ(3, d->GetNumIndexMP());
  for (long i = 0; i < 3; ++i) {
    KoIndexMP* own = nullptr;
    KoIndexMP* taken = nullptr;
    ASSERT_EQ(0, c->GetIndexMP(own, i, 0));
    ASSERT_EQ(0, d->GetIndexMP(taken, i, 0));
    EXPECT_NE(own, taken);
    EXPECT_EQ(c, taken->indexedclass);
    EXPECT_EQ(d, taken->recclass);
    EXPECT_EQ(own->slot, taken->slot);
  }
  SampleD o;
  Fill(o, 0x1234, "ab", {7, 8});
  o.note = "a note";
  KoSharedObjectDesc desc(RefOf(0x21, kSampleD), d, nullptr, nullptr);
  ASSERT_EQ(0, Store(d, o, desc));
  EXPECT_EQ(kImage, Image(desc));
  const std::string v = RefValue(0x21, kSampleD);
  EXPECT_EQ(1u, bucket->Tree("00100_CShortIdx")->entries.count({Str({0x34, 0x12}), v}));
  EXPECT_EQ(2u, bucket->Tree("00100_CLongs")->entries.size());
  ASSERT_EQ(0, d->RemoveIndexKeys(&desc, base.get()));
  EXPECT_TRUE(bucket->Tree("00100_CShortIdx")->entries.empty());
}

TEST_F(RuntimeIndexes, AReopenedStoreOpensTheExistingTrees) {
  SampleC o;
  Fill(o, 0x1234, "ab", {7, 8});
  KoSharedObjectDesc desc(RefOf(0x11), c, nullptr, nullptr);
  ASSERT_EQ(0, Store(c, o, desc));
  bucket->CloseTrees();
  bucket->log.clear();
  Fill(o, 0x55, "ab", {7, 8});
  ASSERT_EQ(0, Store(c, o, desc));
  EXPECT_EQ(0u, bucket->Count("create"));
  EXPECT_EQ(2u, bucket->Count("open"));  // the trees of the two changed keys, when first needed
  EXPECT_EQ(1u, bucket->Tree("00100_CShortIdx")->entries.count({Str({0x55, 0x00}), RefValue(0x11)}));
  EXPECT_EQ(1u, bucket->Tree("00100_CShortIdx")->entries.size());
}

TEST_F(RuntimeIndexes, OpeningTheClassesIndexesMakesEveryTree) {
  ASSERT_EQ(0, c->OpenIndexes(base.get()));
  EXPECT_EQ(3u, bucket->Count("create"));
  for (int16_t slot = 1; slot <= 3; ++slot) EXPECT_EQ(1, bucket->HasIndex(slot)) << slot;
  // Open already: the trees are taken as they are.
  ASSERT_EQ(0, c->OpenIndexes(base.get()));
  EXPECT_EQ(3u, bucket->Count("create"));
  // The derived class's indexes are the base's trees.
  ASSERT_EQ(0, d->OpenIndexes(base.get()));
  EXPECT_EQ(3u, bucket->trees.size());
}

TEST_F(RuntimeIndexes, ATreeWithOtherDescriptorsIsRefused) {
  FakeIndexTree& other = bucket->trees["00100_CLongs"];
  other.name = "00100_CLongs";
  IdxKeySeg seg;
  seg.type = 11;
  seg.length = 13;
  other.segments = {seg};
  SampleC o;
  Fill(o, 1, "x", {4});
  KoSharedObjectDesc desc(RefOf(0x11), c, nullptr, nullptr);
  EXPECT_EQ(-2020, Store(c, o, desc));
  EXPECT_EQ(nullptr, desc.keyImage.Get());  // a failed store keeps the old (here: no) image
  EXPECT_TRUE(other.entries.empty());
  KoIndexMP* longs = nullptr;
  ASSERT_EQ(0, c->GetIndexMP(longs, 1, 0));
  EXPECT_EQ(-2020, longs->OpenIndex(base.get()));
  // The refused tree stays open in the store, but no key goes into it.
  bucket->log.clear();
  Fill(o, 2, "y", {5});
  KoSharedObjectDesc second(RefOf(0x12), c, nullptr, nullptr);
  EXPECT_EQ(-2020, Store(c, o, second));
  EXPECT_EQ(1u, bucket->Count("insert"));  // the short's key only: the set's tree is refused
  EXPECT_EQ(0u, bucket->Count("open"));
  EXPECT_TRUE(other.entries.empty());
  // The same descriptors: the open tree is taken.
  other.segments = {};
  ASSERT_EQ(0, longs->BuildKeySegments(other.segments));
  EXPECT_EQ(0, longs->OpenIndex(base.get()));
}

// Every descriptor of an existing compound tree counts, not only its header.
TEST_F(RuntimeIndexes, ACompoundTreeDifferingBehindItsHeaderIsRefused) {
  KoIndexMP* compound = nullptr;
  ASSERT_EQ(0, c->GetIndexMP(compound, 2, 0));
  std::vector<IdxKeySeg> mine;
  ASSERT_EQ(0, compound->BuildKeySegments(mine));
  ASSERT_EQ(3u, mine.size());
  for (size_t changed : {1u, 2u}) {
    SCOPED_TRACE(changed);
    FakeIndexTree& other = bucket->trees["00100_CSName"];
    other.name = "00100_CSName";
    other.segments = mine;
    other.segments[changed].length = static_cast<uint8_t>(other.segments[changed].length + 1);
    EXPECT_EQ(-2020, compound->OpenIndex(base.get()));
  }
}

TEST_F(RuntimeIndexes, ADamagedKeyImageIsAnErrorNotAReadPastItsEnd) {
  SampleC o;
  Fill(o, 0x1234, "ab", {7, 8});
  KoSharedObjectDesc desc(RefOf(0x11), c, nullptr, nullptr);
  ASSERT_EQ(0, Store(c, o, desc));
  // A count that promises more elements than the image holds.
  MemFile* image = desc.keyImage.Get();
  const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0x7F};
  image->Put(huge, 2, 4);
  image->SizeSet(6);
  EXPECT_EQ(-2016, c->RemoveIndexKeys(&desc, base.get()));
  EXPECT_NE(nullptr, desc.keyImage.Get());  // kept for the transaction's undo
}

TEST_F(RuntimeIndexes, SearchKeysFromTheRecordAndFromTheImage) {
  SampleC o;
  Fill(o, 0x1234, "ab", {7, 8});
  KoSharedObjectDesc desc(RefOf(0x11), c, nullptr, nullptr);
  ASSERT_EQ(0, Store(c, o, desc));
  const Bytes record = Record(c, o, RefOf(0x11));
  const Bytes compoundKey = {0x34, 0x12, 0x03, 0x00, 0x61, 0x62, 0x00, 0x00, 0x00};
  struct Case {
    int16_t slot;
    Bytes key;
  };
  const Case cases[] = {{1, {0x34, 0x12}}, {2, {7, 0, 0, 0}}, {3, compoundKey}};
  for (const Case& k : cases) {
    for (bool fromRecord : {true, false}) {
      SCOPED_TRACE(std::to_string(k.slot) + (fromRecord ? " record" : " image"));
      char buffer[64] = {};
      char* out = buffer;
      uint32_t remaining = sizeof buffer;
      int rc = fromRecord ? OnRecord(record,
                                     [&](KoObjStream* os) { return c->MakeSearchKey(k.slot, remaining, out, os, nullptr); })
                          : c->MakeSearchKey(k.slot, remaining, out, nullptr, &desc);
      ASSERT_EQ(0, rc);
      EXPECT_EQ(k.key.size(), remaining);
      EXPECT_EQ(k.key, Bytes(buffer, buffer + remaining));
    }
  }
  char small[4];
  char* out = small;
  uint32_t remaining = sizeof small;
  EXPECT_EQ(-2016, c->MakeSearchKey(3, remaining, out, nullptr, &desc));
  KoSharedObjectDesc none(RefOf(0x13), c, nullptr, nullptr);
  remaining = sizeof small;
  EXPECT_EQ(-2099, c->MakeSearchKey(1, remaining, out, nullptr, &none));
}

// Random stores, changes and deletes of objects: every tree holds exactly the keys of the live
// objects, built here from their values by the key rules.
TEST_F(RuntimeIndexes, IndexContentsFollowTheLiveObjects) {
  using Entries = std::multiset<std::pair<std::string, std::string>>;
  std::mt19937 random(20261227);
  constexpr int kObjects = 24;
  struct Live {
    std::unique_ptr<SampleC> object;
    std::unique_ptr<KoSharedObjectDesc> desc;
  };
  std::map<uint32_t, Live> live;
  auto randomName = [&] {
    std::string text(random() % 7, 'a');
    for (char& ch : text) ch = char('a' + random() % 3);
    return text;
  };
  auto randomLongs = [&] {
    std::vector<int32_t> v(random() % 6);
    for (int32_t& x : v) x = int32_t(random() % 5);  // repeated elements included
    return v;
  };
  for (int step = 0; step < 600; ++step) {
    const uint32_t id = 1 + random() % kObjects;
    auto found = live.find(id);
    if (found != live.end() && random() % 4 == 0) {
      ASSERT_EQ(0, c->RemoveIndexKeys(found->second.desc.get(), base.get()));
      live.erase(found);
    } else {
      Live& l = live[id];
      if (!l.object) {
        l.object = std::make_unique<SampleC>();
        l.object->s = int16_t(id * 10);
        l.desc = std::make_unique<KoSharedObjectDesc>(RefOf(id), c, nullptr, nullptr);
      }
      SampleC& o = *l.object;
      switch (random() % 3) {
        case 0:
          o.s = int16_t(id * 10 + random() % 4);  // the short's index is unique
          break;
        case 1:
          o.name = randomName().c_str();
          break;
        default:
          o.longs.values = randomLongs();
      }
      ASSERT_EQ(0, Store(c, o, *l.desc));
    }
    Entries shorts, longs, compounds;
    for (auto& [key, l] : live) {
      const std::string v = RefValue(key);
      const SampleC& o = *l.object;
      const std::string s2(reinterpret_cast<const char*>(&o.s), 2);
      shorts.insert({s2, v});
      // A set keys its object once per distinct element.
      const std::set<int32_t> distinct(o.longs.values.begin(), o.longs.values.end());
      for (int32_t x : distinct) longs.insert({std::string(reinterpret_cast<const char*>(&x), 4), v});
      // The text's disk form: a 2-byte total (text and zero), the text, the zero; cut or
      // zero-filled to 4 + 3 bytes.
      const std::string text = o.name.StrGet();
      std::string disk = std::string(1, char(text.size() + 1)) + std::string(1, '\0') + text + std::string(1, '\0');
      disk.resize(7, '\0');
      compounds.insert({s2 + disk, v});
    }
    // A tree is made with its first key.
    auto contents = [&](const char* name) {
      FakeIndexTree* tree = bucket->Tree(name);
      return tree != nullptr ? tree->entries : Entries();
    };
    ASSERT_EQ(shorts, contents("00100_CShortIdx")) << step;
    ASSERT_EQ(longs, contents("00100_CLongs")) << step;
    ASSERT_EQ(compounds, contents("00100_CSName")) << step;
  }
}

}  // namespace
