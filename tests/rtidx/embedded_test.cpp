// Runtime indexes through embedded class values: a class X (a short s, an embedded value p of
// the class P with a short a and a text t, and a set ps of embedded P values) with indexes on p.a,
// on the compound (s, p.t), on ps.a and on ps.t. Records are written here by their layout; keys,
// key images and key-segment descriptors are checked against literal bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dict/koindexmp.h"
#include "kotypes/koref.h"
#include "lock/koobjdesc.h"
#include "object/komgr.h"
#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"
#include "support/fakeindexbucket.h"
#include "support/fakemgr.h"
#include "support/indexentries.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kolutest::FakeIndexBucket;
using kolutest::FakeIndexTree;
using kolutest::FakeMgrBase;

// Checks how index keys are drawn from records that hold class values inside other values. The
// fixture describes the classes and their indexes by hand and puts a fake bucket behind them,
// whose trees the tests read directly; the helpers above it write records byte by byte. Store runs
// UpdateIndexKeys on such a record, and the object descriptor carries the key image from one store
// to the next, so a later store has the old keys to compare with. An object must therefore keep
// its descriptor until RemoveIndexKeys has taken its keys out.
constexpr uint16_t kX = 130;
constexpr uint16_t kP = 131;
constexpr uint16_t kPSet = 132;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

KoTypeMember* TypeMember(const char* name, KoTypeId type) {
  KoTypeMember* m = new KoTypeMember();
  m->membername = name;
  m->typeId = type;
  m->accmeth = KoACC_EMBEDDED;
  return m;
}

struct PValue {
  // A constructor rather than aggregate initialisation: gcc 12 at -O2 warns (wrongly) that the
  // text of a case table's element may be used uninitialised.
  PValue(int16_t a0 = 0, std::string t0 = {}) : a(a0), t(std::move(t0)) {}
  int16_t a;
  std::string t;
};

void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
// The length counts the closing zero: "hi" becomes 03 00 68 69 00 and an empty text 01 00 00.
Bytes Text(const std::string& t) {
  Bytes b;
  Put16(b, uint32_t(t.size() + 1));
  b.insert(b.end(), t.begin(), t.end());
  b.push_back(0);
  return b;
}

// A body of P: table (t, end), a at 8, t's data from 10.
Bytes PBody(const PValue& v) {
  const Bytes text = Text(v.t);
  Bytes b;
  // Offsets count from the start of this body: the table takes 8 bytes and a takes 2, so t starts
  // at 10. For "hi" the text takes 5 bytes and the end is 15 (0x0F).
  Put32(b, 10);
  Put32(b, uint32_t(10 + text.size()));
  Put16(b, uint16_t(v.a));
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// A record of X: header, table (p, ps, end), s at 12, p's body from 14, then ps's set body.
Bytes XRecord(int16_t s, const PValue& p, const std::vector<PValue>& ps) {
  Bytes b = {0x44, 0x33, 0x22, 0x11, 0x05, 0x00, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes pBody = PBody(p);
  Bytes set;
  // The set body is the element count, then the P bodies back to back; where one ends is told only
  // by its own end offset.
  Put32(set, uint32_t(ps.size()));
  for (const PValue& e : ps) {
    const Bytes body = PBody(e);
    set.insert(set.end(), body.begin(), body.end());
  }
  // These offsets count from the table, after the 12 header bytes. In kRecord p's body has 15
  // bytes, so ps starts at 29 (0x1D); the set has 4 + 14 + 13 = 31 bytes, so the end is 60 (0x3C).
  Put32(b, 14);
  Put32(b, uint32_t(14 + pBody.size()));
  Put32(b, uint32_t(14 + pBody.size() + set.size()));
  Put16(b, uint16_t(s));
  b.insert(b.end(), pBody.begin(), pBody.end());
  b.insert(b.end(), set.begin(), set.end());
  return b;
}

// s 0x0102, p {0x0A0B, "hi"}, ps [{5, "x"}, {6, ""}].
const Bytes kRecord = {
    0x44, 0x33, 0x22, 0x11, 0x05, 0x00, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
    0x0E, 0x00, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00,  // table: p, ps, end
    0x02, 0x01,                                                              // s
    0x0A, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x0B, 0x0A, 0x03, 0x00, 0x68, 0x69, 0x00,  // p
    0x02, 0x00, 0x00, 0x00,                                                  // ps: count
    0x0A, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0x00, 0x78, 0x00,  // {5, "x"}
    0x0A, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00,        // {6, ""}
};

// The keys stand index by index, in the order the fixture defines the indexes. A set index has a
// count before its keys, as their number varies with the record. The last key is the empty text:
// length 1, its zero, and two bytes of padding.
const Bytes kImage = {
    0x0B, 0x0A,                                                  // XPa: p.a
    0x02, 0x01, 0x03, 0x00, 0x68, 0x69, 0x00, 0x00, 0x00,        // XSPt: s, then p.t (4 + 3 bytes)
    0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x06, 0x00,              // XSetA: count, each a
    0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x78, 0x00, 0x00,        // XSetT: count, each t (2 + 3 bytes)
    0x01, 0x00, 0x00, 0x00, 0x00,
};

class EmbeddedIndexes : public ::testing::Test, public kolutest::IndexEntries {
 protected:
  EmbeddedIndexes() {
    p = new KoMetaNonPersClass();
    p->descid = KoClassId(kP, 0);
    p->typeName = "P";
    p->Assign(&dict);
    p->AppendMember(TypeMember("a", 1));
    p->AppendMember(TypeMember("t", 11));
    KoMetaNonPersClassSet* set = new KoMetaNonPersClassSet();
    set->descid = KoClassId(kPSet, 0);
    set->typeName = "PCSet";
    set->linkname = "P";
    set->Assign(&dict);
    x = new KoMetaPersClass();
    x->descid = KoClassId(kX, 0);
    x->typeName = "X";
    x->Assign(&dict);
    indexed = x;
    x->AppendMember(TypeMember("s", 1));
    KoNonPersClassMember* pm = new KoNonPersClassMember();
    pm->membername = "p";
    pm->linkname = "P";
    pm->accmeth = KoACC_EMBEDDED;
    x->AppendMember(pm);
    KoContainerMember* cm = new KoContainerMember();
    cm->membername = "ps";
    cm->linkname = "PCSet";
    cm->accmeth = KoACC_EMBEDDED;
    x->AppendMember(cm);

    Index("XPa", Through("p", Member("a")));
    KoIdxCompoundEntry* spt = Compound();
    spt->Append(Member("s"));
    // With 4 as the text length this part of the key takes 7 bytes: 2 for the stored length and 5
    // for the text, padded with zeros.
    spt->Append(Through("p", Member("t", 4)));
    Index("XSPt", spt);
    Index("XSetA", Through("ps", Member("a")));
    Index("XSetT", Through("ps", Member("t", 2)));

    dict.AddClass(p);
    dict.AddClass(set);
    dict.AddClass(x);
    KoMetaType* t = nullptr;
    EXPECT_EQ(0, dict.Get(&t, uint32_t(kX)));
    base = std::make_unique<FakeMgrBase>(&dict);
    bucket = new FakeIndexBucket(base.get(), x, kX);
    base->Mgr().AddBucket(kX, bucket);
  }

  // Runs op on a stream over a copy of the bytes. Reserve comes before the copy so that the buffer
  // has room for the whole record, and the stream is released before the buffer goes out of scope.
  // KoDF_LITTLE matches the byte order the Put helpers write.
  template <class Op>
  int OnRecord(const Bytes& bytes, Op op) {
    KoObjBuffer buffer(512, 0, 0);
    buffer.Reserve(static_cast<uint32_t>(bytes.size()));
    std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    KoObjStream os(base.get(), 3, KoDF_LITTLE);
    os.Attach(&buffer);
    const int rc = op(&os);
    os.Release();
    return rc;
  }
  int Store(const Bytes& record, KoObjectDesc& desc) {
    return OnRecord(record, [&](KoObjStream* os) { return x->UpdateIndexKeys(os, &desc); });
  }
  static Bytes Image(KoObjectDesc& desc) {
    MemFile* image = desc.keyImage.Get();
    return image != nullptr ? Bytes(image->Data(), image->Data() + image->Size()) : Bytes();
  }

  // Stands before base, which is built on its address: members are destroyed in reverse order, so
  // the dictionary outlives it.
  KoClassDict dict;
  KoMetaNonPersClass* p = nullptr;
  KoMetaPersClass* x = nullptr;
  std::unique_ptr<FakeMgrBase> base;
  FakeIndexBucket* bucket = nullptr;
  const KoRef ref{KoObjId(0x40, 0x11223344, 5), 0, KoClassId(kX, 0)};
};

TEST_F(EmbeddedIndexes, KeysImageAndDescriptorsAreTheLiteralBytes) {
  // Ties the record writer to the literal bytes first, since the other tests build their records
  // with it.
  ASSERT_EQ(kRecord, XRecord(0x0102, {0x0A0B, "hi"}, {{5, "x"}, {6, ""}}));
  ASSERT_EQ(4, x->GetNumIndexMP());
  KoIndexMP* pa = nullptr;
  ASSERT_EQ(0, x->GetIndexMP(pa, 0, 0));
  EXPECT_STREQ("p.a", pa->GetName().StrGet());
  EXPECT_EQ(1, pa->GetTypeId());
  KoSharedObjectDesc desc(ref, x, nullptr, nullptr);
  ASSERT_EQ(0, Store(kRecord, desc));
  EXPECT_EQ(kImage, Image(desc));
  // The object's reference, stored with each key here: 0x40, then 0x11223344 low byte first, 5,
  // and class 130 (0x82). The cast is needed where char is signed, because braces refuse a
  // constant that does not fit.
  const std::string v = {0x40, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0, char(0x82), 0};
  struct Seg {
    uint8_t type, length, flags, count;
  };
  struct Case {
    const char* tree;
    std::vector<Bytes> keys;
    std::vector<Seg> segs;
  };
  // The compound has a descriptor for the whole key, of 9 bytes, before those of its parts, of 2
  // and 7. Each set index gets two keys, because the two elements differ in both a and t.
  const Case cases[] = {
      {"00130_XPa", {{0x0B, 0x0A}}, {{1, 2, 0, 1}}},
      {"00130_XSPt",
       {{0x02, 0x01, 0x03, 0x00, 0x68, 0x69, 0x00, 0x00, 0x00}},
       {{128, 9, 3, 1}, {1, 2, 0, 1}, {11, 7, 0x02, 1}}},
      {"00130_XSetA", {{0x05, 0x00}, {0x06, 0x00}}, {{1, 2, 0, 1}}},
      {"00130_XSetT", {{0x01, 0x00, 0x00, 0x00, 0x00}, {0x02, 0x00, 0x78, 0x00, 0x00}}, {{11, 5, 0, 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tree);
    FakeIndexTree* tree = bucket->Tree(k.tree);
    ASSERT_NE(nullptr, tree);
    // A multiset, so that an entry written twice would show as a difference.
    std::multiset<std::pair<std::string, std::string>> expected;
    for (const Bytes& key : k.keys) expected.insert({Str(key), v});
    EXPECT_EQ(expected, tree->entries);
    ASSERT_EQ(k.segs.size(), tree->segments.size());
    for (size_t i = 0; i < k.segs.size(); ++i) {
      EXPECT_EQ(k.segs[i].type, tree->segments[i].type) << i;
      EXPECT_EQ(k.segs[i].length, tree->segments[i].length) << i;
      EXPECT_EQ(k.segs[i].flags, tree->segments[i].flags) << i;
      EXPECT_EQ(k.segs[i].count, tree->segments[i].count) << i;
    }
  }
}

TEST_F(EmbeddedIndexes, ChangesInsideEmbeddedValuesTouchOnlyTheirKeys) {
  struct Case {
    const char* what;
    int16_t s;
    PValue pv;
    std::vector<PValue> ps;
    size_t deletes, inserts;
  };
  // Each set index counts on its own: adding {1, "y"} inserts an a key and a t key, while turning
  // {6, ""} into {5, ""} deletes the a key 6 and inserts nothing, because 5 is already there and
  // the text is unchanged.
  const Case cases[] = {
      {"nothing", 0x0102, {0x0A0B, "hi"}, {{5, "x"}, {6, ""}}, 0, 0},
      {"p.a", 0x0102, {7, "hi"}, {{5, "x"}, {6, ""}}, 1, 1},
      {"p.t: the compound", 0x0102, {0x0A0B, "ho"}, {{5, "x"}, {6, ""}}, 1, 1},
      {"an element's a", 0x0102, {0x0A0B, "hi"}, {{5, "x"}, {9, ""}}, 1, 1},
      {"an element added", 0x0102, {0x0A0B, "hi"}, {{5, "x"}, {6, ""}, {1, "y"}}, 0, 2},
      {"an element removed", 0x0102, {0x0A0B, "hi"}, {{5, "x"}}, 2, 0},
      {"elements swapped", 0x0102, {0x0A0B, "hi"}, {{6, ""}, {5, "x"}}, 0, 0},
      {"an element repeated: keyed once already", 0x0102, {0x0A0B, "hi"}, {{5, "x"}, {6, ""}, {5, "x"}}, 0, 0},
      {"a's of both elements the same", 0x0102, {0x0A0B, "hi"}, {{5, "x"}, {5, ""}}, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    KoSharedObjectDesc desc(ref, x, nullptr, nullptr);
    ASSERT_EQ(0, Store(kRecord, desc));
    // Only the second store is to be counted.
    bucket->log.clear();
    const Bytes changed = XRecord(k.s, k.pv, k.ps);
    ASSERT_EQ(0, Store(changed, desc));
    EXPECT_EQ(k.deletes, bucket->Count("delete"));
    EXPECT_EQ(k.inserts, bucket->Count("insert"));
    // The image left by the update must equal one made afresh from the same record, even when no
    // key changed; otherwise the next store would compare with wrong old keys.
    KoSharedObjectDesc loaded(ref, x, nullptr, nullptr);
    ASSERT_EQ(0, OnRecord(changed, [&](KoObjStream* os) { return x->MakeKeyImage(os, &loaded); }));
    EXPECT_EQ(Image(loaded), Image(desc));
    // Removal gets no record, only the descriptor, so the keys to delete must come from what that
    // holds. It also empties the trees for the next case, which uses the same bucket.
    ASSERT_EQ(0, x->RemoveIndexKeys(&desc, base.get()));
    for (auto& [name, tree] : bucket->trees) {
      EXPECT_TRUE(tree.entries.empty()) << name;
    }
  }
}

TEST_F(EmbeddedIndexes, RepeatedElementsOfANewObjectAreKeyedOnce) {
  KoSharedObjectDesc desc(ref, x, nullptr, nullptr);
  ASSERT_EQ(0, Store(XRecord(1, {2, "p"}, {{5, "x"}, {5, "x"}, {5, "y"}}), desc));
  // All three elements have a = 5, which gives one entry; the texts x, x and y give two.
  EXPECT_EQ(1u, bucket->Tree("00130_XSetA")->entries.size());
  EXPECT_EQ(2u, bucket->Tree("00130_XSetT")->entries.size());
  bucket->log.clear();
  ASSERT_EQ(0, x->RemoveIndexKeys(&desc, base.get()));
  EXPECT_EQ(5u, bucket->Count("delete"));  // p.a, the compound, one a, two t's
  for (auto& [name, tree] : bucket->trees) {
    EXPECT_TRUE(tree.entries.empty()) << name;
  }
}

// Random stores and deletes: the trees hold exactly the keys of the live objects' values.
TEST_F(EmbeddedIndexes, IndexContentsFollowTheLiveObjects) {
  using Entries = std::multiset<std::pair<std::string, std::string>>;
  std::mt19937 random(1227);
  const char* const texts[] = {"", "x", "yy", "zzzzz"};
  // desc stays with the object over all its stores, as it holds the keys written last; the other
  // fields are what the trees are checked against.
  struct Live {
    int16_t s;
    PValue p;
    std::vector<PValue> ps;
    std::unique_ptr<KoSharedObjectDesc> desc;
  };
  std::map<uint32_t, Live> live;
  auto text = [&](const std::string& t, size_t n) {
    std::string disk = Str(Text(t));
    // Cuts or pads to the key's width, while the length in front stays that of the full text:
    // "zzzzz" at 7 bytes is 06 00 and five z without the closing zero, at 5 bytes 06 00 and three
    // z.
    disk.resize(n, '\0');
    return disk;
  };
  auto short2 = [](int16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  for (int step = 0; step < 400; ++step) {
    // Few ids and few values, so that objects are often stored over, share keys with others, and
    // repeat elements within a set.
    const uint32_t id = 1 + random() % 16;
    auto found = live.find(id);
    if (found != live.end() && random() % 4 == 0) {
      ASSERT_EQ(0, x->RemoveIndexKeys(found->second.desc.get(), base.get()));
      live.erase(found);
    } else {
      Live& l = live[id];
      if (!l.desc) {
        l.desc = std::make_unique<KoSharedObjectDesc>(KoRef(KoObjId(0x40, id, 5), 0, KoClassId(kX, 0)), x, nullptr,
                                                      nullptr);
      }
      l.s = int16_t(random() % 3);
      l.p = {int16_t(random() % 3), texts[random() % 4]};
      l.ps.resize(random() % 5);
      for (PValue& e : l.ps) e = {int16_t(random() % 3), texts[random() % 4]};
      // The record header has the same id for each object, so the entries can be told apart only
      // by the descriptor's reference, which the expected values below use.
      ASSERT_EQ(0, Store(XRecord(l.s, l.p, l.ps), *l.desc));
    }
    Entries pa, spt, seta, sett;
    for (auto& [key, l] : live) {
      uint8_t v[14];
      KoRef::Store(v, l.desc->GetRef(), KoDF_LITTLE, 1);
      const std::string value(reinterpret_cast<const char*>(v), sizeof v);
      pa.insert({short2(l.p.a), value});
      spt.insert({short2(l.s) + text(l.p.t, 7), value});
      // Sets, since an object has one entry per distinct key; they compare the cut keys, not the
      // full texts.
      std::set<std::string> as, ts;
      for (const PValue& e : l.ps) {
        as.insert(short2(e.a));
        ts.insert(text(e.t, 5));
      }
      for (const std::string& k : as) seta.insert({k, value});
      for (const std::string& k : ts) sett.insert({k, value});
    }
    // A missing tree counts as empty, which is what is expected while no object has given that
    // index a key.
    auto contents = [&](const char* name) {
      FakeIndexTree* tree = bucket->Tree(name);
      return tree != nullptr ? tree->entries : Entries();
    };
    ASSERT_EQ(pa, contents("00130_XPa")) << step;
    ASSERT_EQ(spt, contents("00130_XSPt")) << step;
    ASSERT_EQ(seta, contents("00130_XSetA")) << step;
    ASSERT_EQ(sett, contents("00130_XSetT")) << step;
  }
}

TEST_F(EmbeddedIndexes, ADamagedRecordGivesAnErrorCode) {
  struct Case {
    const char* what;
    size_t cut;  // record bytes kept
    size_t at;   // a byte set to 0xFF (0: none)
  };
  // In kRecord p's body takes bytes 26 to 40 and ps starts at 41. Byte 44 is the top byte of the
  // count, which becomes 0xFF000002; byte 26 is the low byte of p's offset of t, which becomes
  // 255, beyond the 72 bytes of the record.
  const Case cases[] = {
      {"cut inside ps", 50, 0},
      {"cut inside p", 30, 0},
      {"a huge set count", kRecord.size(), 44},
      {"p's text offset out of the record", kRecord.size(), 26},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes damaged(kRecord.begin(), kRecord.begin() + long(k.cut));
    if (k.at != 0) damaged[k.at] = 0xFF;
    KoSharedObjectDesc desc(ref, x, nullptr, nullptr);
    // The code must be negative, and the failed run must leave no half-made image in the
    // descriptor.
    EXPECT_GT(0, OnRecord(damaged, [&](KoObjStream* os) { return x->MakeKeyImage(os, &desc); }));
    EXPECT_EQ(nullptr, desc.keyImage.Get());
  }
}

}  // namespace
