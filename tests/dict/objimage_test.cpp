// Member-wise store and load of the sample classes C and D against literal record bytes in both
// byte orders, the older header forms, and damaged records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kotypes/koloadswitch.h"
#include "object/objbuffer.h"
#include "object/objpool.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores sample objects as record bytes and loads them back, checking both directions against byte
// arrays written out by hand. Store opens a new record from the pool, writes the header and then
// the members; Load copies bytes into a buffer of its own, reads the header, makes an instance and
// then reads the members. Both take their layout from a class description prepared by the sample
// dictionary, and both use the fixture's resolver, through which a stored reference becomes the
// address of target again. Other tests change the bytes, the depth or the header settings around
// these same steps.
const KoRef kSelf(KoObjId(0x40, 0x11223344, 5), 0, KoClassId(kSampleC, 0));

// C with s 0x1234, l 0x01020304, name "ab", ptr to (9, 0x55, 0), lazy to (0x21, 0x66, 1), longs {7, 8}.
const Bytes kCLittle = {
    0x44, 0x33, 0x22, 0x11, 0x05, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
    0x2E, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00,  // table: name, longs, end
    0x34, 0x12,                                                              // s
    0x04, 0x03, 0x02, 0x01,                                                  // l
    0x09, 0x00, 0x00, 0x00, 0x55, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00,  // ptr
    0x21, 0x00, 0x00, 0x00, 0x66, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x64, 0x00,  // lazy
    0x03, 0x00, 0x61, 0x62, 0x00,                                            // name
    0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  // longs
};

// The same values with the bytes of each number reversed; field order and text bytes stay as they
// are. A record of C has 75 bytes: header 12, table 12, fixed part 34, variable part 17. Table
// entries count from the byte after the header, so 0x2E (46) puts name at byte 12 + 46 = 58, and
// the last entry, 0x3F (63), gives the end, 12 + 63 = 75. The text length 3 includes the closing
// zero.
const Bytes kCBig = {
    0x11, 0x22, 0x33, 0x44, 0x00, 0x05, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0x00, 0x3F,
    0x12, 0x34,
    0x01, 0x02, 0x03, 0x04,
    0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x55, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64,
    0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x66, 0x00, 0x01, 0x00, 0x00, 0x00, 0x64,
    0x00, 0x03, 0x61, 0x62, 0x00,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x08,
};

// D = C's values plus note "x" and extra -1: the inherited members come first.
const Bytes kDLittle = {
    0x44, 0x33, 0x22, 0x11, 0x05, 0x00, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x34, 0x00, 0x00, 0x00, 0x39, 0x00, 0x00, 0x00, 0x45, 0x00, 0x00, 0x00, 0x49, 0x00, 0x00, 0x00,
    0x34, 0x12,
    0x04, 0x03, 0x02, 0x01,
    0x09, 0x00, 0x00, 0x00, 0x55, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00,
    0x21, 0x00, 0x00, 0x00, 0x66, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x64, 0x00,
    0xFF, 0xFF,                                                              // extra
    0x03, 0x00, 0x61, 0x62, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x78, 0x00,                                                  // note
};

// Shared setup for the record tests. The class descriptions belong to the fixture's own
// dictionary, so a switch that one test turns on a description does not reach the next test.
class ObjImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // This id is the one in the ptr bytes of the literal records. Without the registration that
    // follows, the resolver would have no object to answer for (9, 0x55, 0) on loading.
    target.SetObjId(KoObjId(9, 0x55, 0));
    objects.Add(&target);
    pool.Init(512, 0, 0, 4);
  }

  // Sets exactly the values behind kCLittle and kCBig; a change here must be made in those bytes
  // and in ExpectC too. It takes the base class by reference, so it also fills the inherited part
  // of a SampleD.
  void Fill(SampleC& c) {
    c.s = 0x1234;
    c.l = 0x01020304;
    c.name = "ab";
    c.ptr = &target;
    c.lazy.SetRef(KoRef(KoObjId(0x21, 0x66, 1), 0, KoClassId(kSampleC, 0)));
    c.longs.values = {7, 8};
  }

  // Stores the object as a new record and answers the record's bytes.
  Bytes Store(KoMetaPersClass* desc, KoObject& object, const KoRef& ref, KoDataFormat format, int depth = 0) {
    // With the default depth of 0 no object behind a pointer is stored along; the record just gets
    // its reference.
    KoObjStream os(&base, depth, format);
    os.SetResolver(&objects);
    int found = 0;
    // The size of the table and of the fixed part come from the description, which therefore has
    // to be prepared before Store is called.
    EXPECT_EQ(0, os.OpenNew(&pool, ref, desc->varcount, static_cast<uint32_t>(desc->fixedlen), found, nullptr, 0));
    EXPECT_EQ(0, os.WriteHeader(KoObjHeader(ref)));
    EXPECT_EQ(0, desc->StoreMembers(&object, &os, 8));
    const KoObjBuffer* b = os.Buffer();
    // The bytes are copied out while the stream still exists, so the result does not depend on the
    // pool's buffer afterwards.
    return Bytes(b->Data(), b->Data() + b->DataLength());
  }

  // Loads a record into a new instance made by the description's factory.
  int Load(KoMetaPersClass* desc, const Bytes& bytes, KoDataFormat format, KoObject*& out, KoObjHeader* header = nullptr) {
    KoObjBuffer buffer(512, 0, 0);
    buffer.Reserve(static_cast<uint32_t>(bytes.size()));
    // An empty vector may answer a null data pointer, which memcpy must not be given even for zero
    // bytes. The truncation test gets here with length 0.
    if (!bytes.empty()) {
      std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    }
    KoObjStream os(&base, 3, format);
    os.SetResolver(&objects);
    os.Attach(&buffer);
    KoObjHeader h;
    int rc = os.ReadHeader(h);
    KoPtr2SurrTuple* tuple = nullptr;
    KoObjId id(h.B, h.L, h.H);
    // The instance is made even when the header could not be read, so that out is set on failure
    // as well. The caller owns it and can delete it whatever Load answers.
    out = static_cast<KoObject*>(desc->CreateInstance(&base, &id, tuple));
    // After a bad header the stream does not stand at a body, so the members are left unread and
    // the header's error is the answer.
    if (rc == 0) {
      rc = desc->LoadMembers(out, &os, 0);
    }
    if (header != nullptr) {
      *header = h;
    }
    os.Release();
    return rc;
  }

  // Checks a loaded object against the values of Fill. Pointers are compared by address: ptr must
  // be the registered object itself, not an equal copy.
  static void ExpectC(const SampleC& got, const KoObject* target) {
    EXPECT_EQ(0x1234, got.s);
    EXPECT_EQ(0x01020304, got.l);
    EXPECT_STREQ("ab", got.name.StrGet());
    EXPECT_EQ(target, got.ptr);
    EXPECT_TRUE(got.lazy.GetRef() == KoRef(KoObjId(0x21, 0x66, 1), 0, KoClassId(kSampleC, 0)));
    // The class number is checked by itself, so the test does not depend on whether comparing two
    // references looks at it.
    EXPECT_EQ(kSampleC, got.lazy.GetRef().classId.classNumber);
    EXPECT_EQ((std::vector<int32_t>{7, 8}), got.longs.values);
  }

  SampleDict sample;
  FakeBase base;
  FakeObjects objects;
  KoObjBufferPool pool;
  // The object behind ptr. Tests that change its base do so on this instance, which the resolver
  // knows by address.
  SampleC target;
};

// Pins the computed layout that the literal records rely on. If a number here changes, records
// already written can no longer be read with the new description.
TEST_F(ObjImage, LayoutOfCAndD) {
  KoMetaPersClass* c = sample.Prepared(kSampleC);
  KoMetaPersClass* d = sample.Prepared(kSampleD);
  ASSERT_NE(nullptr, c);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(KoLS_PREPARED, c->linkstate);
  EXPECT_EQ(KoLS_PREPARED, d->linkstate);
  EXPECT_EQ(2, c->varcount);
  // The fixed part is s 2 + l 4 + ptr 14 + lazy 14 = 34 bytes; name and longs are the two variable
  // members.
  EXPECT_EQ(34, c->fixedlen);
  EXPECT_EQ(KoRK_VARIABLE, c->recordkind);
  EXPECT_EQ(0, c->disklen);
  EXPECT_EQ(0, c->inheritedcount);
  struct Expect {
    const char* name;
    int32_t recpos;
    int32_t kind;
  };
  // For kind 1, recpos is the place of the value counted from the end of the header: two variable
  // members need three table entries of 4 bytes, so s starts at 12, l at 14, ptr at 18 and lazy at
  // 32. For kind 2 it is the place of the member's table entry: 0 for name, 4 for longs.
  const Expect cParams[] = {{"s", 12, 1}, {"l", 14, 1}, {"name", 0, 2}, {"ptr", 18, 1}, {"lazy", 32, 1}, {"longs", 4, 2}};
  ASSERT_EQ(6, c->GetNumMemberParam());
  for (long i = 0; i < 6; ++i) {
    KoMemberParam* p = nullptr;
    ASSERT_EQ(0, c->GetMemberParam(p, i, 0));
    EXPECT_STREQ(cParams[i].name, p->member->membername.StrGet());
    EXPECT_EQ(cParams[i].recpos, p->recpos) << cParams[i].name;
    EXPECT_EQ(cParams[i].kind, p->GetRecordKind()) << cParams[i].name;
    // The offset in memory has to agree with the class's own offset function, or a load would
    // write into the wrong member.
    EXPECT_EQ(SampleC::Offsets(SampleC::classId, static_cast<int>(i)), p->offset);
  }
  EXPECT_EQ(6, d->inheritedcount);
  EXPECT_EQ(3, d->varcount);
  EXPECT_EQ(36, d->fixedlen);
  ASSERT_EQ(8, d->GetNumMemberParam());
  KoMemberParam* note = nullptr;
  KoMemberParam* extra = nullptr;
  // Indexes 0 to 5 are the members inherited from C, so D's own begin at 6. This is declaration
  // order; in the record extra comes before note, because fixed values precede variable ones.
  d->GetMemberParam(note, 6, 0);
  d->GetMemberParam(extra, 7, 0);
  EXPECT_EQ(8, note->recpos);
  // D has three variable members and so a table of 4 * 4 = 16 bytes; behind C's 34 fixed bytes
  // extra lands at 16 + 34 = 50. The table entry of note is the third, at 8.
  EXPECT_EQ(50, extra->recpos);
  const int noteAt = KO_MEMBER_OFFSET(SampleD, note);
  EXPECT_EQ(noteAt, note->offset);
  // The derived class is registered once with its base, however often it is linked.
  EXPECT_EQ(1, c->GetNumDerived());
  d->ResetLinkState();
  EXPECT_EQ(0, d->Link(0));
  EXPECT_EQ(1, c->GetNumDerived());
}

// Storing is compared with literal bytes and loading starts from them, because a plain round trip
// would also pass if both directions shared the same mistake.
TEST_F(ObjImage, StoreGivesLiteralBytesInBothByteOrdersAndLoadsBack) {
  struct Case {
    KoDataFormat format;
    const Bytes* bytes;
  };
  // Both with the value members moved straight and through the type manager.
  for (const Case& k : {Case{KoDF_LITTLE, &kCLittle}, Case{KoDF_BIG, &kCBig}, Case{KoDF_LITTLE, &kCLittle},
                        Case{KoDF_BIG, &kCBig}}) {
    KoMetaPersClass* c = sample.Prepared(kSampleC);
    ASSERT_NE(nullptr, c);
    c->usedirect = !c->usedirect;
    SampleC object;
    Fill(object);
    EXPECT_EQ(*k.bytes, Store(c, object, kSelf, k.format)) << int(k.format);
    KoObject* loaded = nullptr;
    KoObjHeader h;
    ASSERT_EQ(0, Load(c, *k.bytes, k.format, loaded, &h));
    EXPECT_EQ(0x11223344u, h.L);
    EXPECT_EQ(5, h.H);
    EXPECT_EQ(kSampleC, h.classNumber);
    ExpectC(*static_cast<SampleC*>(loaded), &target);
    delete loaded;
  }
}

// The little-endian record is compared byte for byte; the big-endian one is checked by loading it
// back.
TEST_F(ObjImage, DerivedClassStoresInheritedMembersFirst) {
  KoMetaPersClass* d = sample.Prepared(kSampleD);
  ASSERT_NE(nullptr, d);
  SampleD object;
  Fill(object);
  object.note = "x";
  object.extra = -1;
  // Same object id, but D's class number: it goes into the header, where kDLittle has 0x65 in
  // place of C's 0x64.
  const KoRef self(kSelf.objId, 0, KoClassId(kSampleD, 0));
  EXPECT_EQ(kDLittle, Store(d, object, self, KoDF_LITTLE));
  const Bytes big = Store(d, object, self, KoDF_BIG);
  KoObject* loaded = nullptr;
  ASSERT_EQ(0, Load(d, big, KoDF_BIG, loaded));
  SampleD* got = static_cast<SampleD*>(loaded);
  ExpectC(*got, &target);
  EXPECT_STREQ("x", got->note.StrGet());
  EXPECT_EQ(-1, got->extra);
  delete loaded;
}

TEST_F(ObjImage, OlderHeaderFormsLoad) {
  // The body can be put behind a header of another length because its table counts from the body's
  // start: name stays at 46 whether 12, 20 or 22 bytes come before it.
  const Bytes body(kCLittle.begin() + 12, kCLittle.end());
  struct Case {
    int32_t v21;
    Bytes header;
  };
  const Case cases[] = {
      // version-2: L, H, B, version, class number (u32 each), database (u16)
      {0, {0x44, 0x33, 0x22, 0x11, 0x05, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0, 0, 0}},
      // version-2.1: L, H, B (u32 each), then the old 8-byte class id (version, number)
      {1, {0x44, 0x33, 0x22, 0x11, 0x05, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0}},
  };
  KoMetaPersClass* c = sample.Prepared(kSampleC);
  ASSERT_NE(nullptr, c);
  for (const Case& k : cases) {
    Bytes record = k.header;
    record.insert(record.end(), body.begin(), body.end());
    KoObjBuffer buffer(512, 0, 0);
    buffer.Reserve(static_cast<uint32_t>(record.size()));
    std::memcpy(buffer.Data(), record.data(), record.size());
    KoObjStream os(&base, 3, KoDF_LITTLE);
    os.SetResolver(&objects);
    os.Attach(&buffer);
    // These settings are not part of the stream. They have to be in place before ReadHeader, which
    // picks the header form by them.
    Setkoloadv2refs(1);
    Setkov21refs(k.v21);
    KoObjHeader h;
    const int rc = os.ReadHeader(h);
    // The references inside the body are current ones here: only the header is old.
    Setkoloadv2refs(0);
    // Both settings are back to 0 before the first assertion, so a failing one cannot leave them
    // on for later tests.
    Setkov21refs(0);
    ASSERT_EQ(0, rc) << k.v21;
    // The stream must stand right behind the old header, at 22 or 20. A few bytes off, and
    // LoadMembers would take the wrong bytes for its table.
    EXPECT_EQ(static_cast<int64_t>(k.header.size()), os.Position());
    EXPECT_EQ(0x11223344u, h.L);
    EXPECT_EQ(5, h.H);
    // The older forms carry the block id themselves; the 12 bytes of a current header have no room
    // for it.
    EXPECT_EQ(0x40u, h.B);
    EXPECT_EQ(kSampleC, h.classNumber);
    EXPECT_EQ(0, h.properties);
    SampleC loaded;
    EXPECT_EQ(0, c->LoadMembers(&loaded, &os, 0));
    ExpectC(loaded, &target);
    os.Release();
  }
}

// The length is judged from the bytes, the block id passed in and the global setting together; no
// member is loaded.
TEST_F(ObjImage, CheckedHeaderLengthTakesAnOldFormOnlyWhenPlausible) {
  Setkoloadv2refs(1);
  // A plausible old version-2 header (block id 0x40 equal to the prefix's) is 22 bytes long.
  const Bytes old = {0x44, 0x33, 0x22, 0x11, 0x05, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0, 0, 0};
  EXPECT_EQ(22, KoObjHeader::CheckedLength(old.data(), 22, KoDF_LITTLE, 0x40));
  // The same bytes with another block id in the prefix are a current header.
  EXPECT_EQ(12, KoObjHeader::CheckedLength(old.data(), 22, KoDF_LITTLE, 0x41));
  // Read in the old layout, a current record names class 1201: not plausible.
  Bytes current = kCLittle;
  // Bytes 16 and 17 belong to the table entry of longs in the current form and to the class number
  // in the old one: 0x04B1 is 1201. Bytes 8 to 11 are zero and equal the block id 0 passed below,
  // so a matching block id alone does not make a header old.
  current[16] = 0xB1;
  current[17] = 0x04;
  current[8] = 0;
  EXPECT_EQ(12, KoObjHeader::CheckedLength(current.data(), static_cast<uint32_t>(current.size()), KoDF_LITTLE, 0));
  Setkoloadv2refs(0);
  // With the setting off, the bytes that gave 22 above count as a current header.
  EXPECT_EQ(12, KoObjHeader::CheckedLength(old.data(), 22, KoDF_LITTLE, 0x40));
}

// Cuts the 75-byte record at each length from 0 to 74. Below 12 the header is short, below 24 the
// table, below 58 the fixed part, and from there on name or longs. Both ways of moving values must
// notice the end.
TEST_F(ObjImage, EveryTruncationIsADamagedRecord) {
  KoMetaPersClass* c = sample.Prepared(kSampleC);
  ASSERT_NE(nullptr, c);
  for (bool direct : {true, false}) {
    c->usedirect = direct;
    for (size_t len = 0; len < kCLittle.size(); ++len) {
      KoObject* loaded = nullptr;
      const Bytes cut(kCLittle.begin(), kCLittle.begin() + static_cast<std::ptrdiff_t>(len));
      EXPECT_EQ(KoERR_BUFFER_CORRUPT, Load(c, cut, KoDF_LITTLE, loaded)) << len << (direct ? " direct" : "");
      delete loaded;
    }
  }
}

TEST_F(ObjImage, DamagedTablesAndCountsAnswerCorrupt) {
  KoMetaPersClass* c = sample.Prepared(kSampleC);
  ASSERT_NE(nullptr, c);
  struct Patch {
    const char* what;
    size_t at;
    Bytes bytes;
  };
  // The patches keep the record's length, so the contents alone are wrong. The body has 63 bytes
  // and 0x40 is 64, one past its end; 0xFFFFFFFF is -1 when read as signed. The text claims 255
  // bytes where 15 follow its length, and the set claims 4294967295 values where 8 bytes leave
  // room for two.
  const Patch patches[] = {
      {"entry past the end", 12, {0x40, 0x00, 0x00, 0x00}},
      {"negative entry", 12, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"text length past the end", 58, {0xFF, 0x00}},
      {"set count far past the data", 63, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Patch& p : patches) {
    Bytes record = kCLittle;
    std::copy(p.bytes.begin(), p.bytes.end(), record.begin() + static_cast<std::ptrdiff_t>(p.at));
    KoObject* loaded = nullptr;
    EXPECT_EQ(KoERR_BUFFER_CORRUPT, Load(c, record, KoDF_LITTLE, loaded)) << p.what;
    delete loaded;
  }
}

// Covers when storing goes on to the object behind ptr, and what happens if that object is missing
// on load or belongs to another base.
TEST_F(ObjImage, PointerMembersFollowTheDepthRule) {
  KoMetaPersClass* c = sample.Prepared(kSampleC);
  ASSERT_NE(nullptr, c);
  // The target has to belong to the stream's base here; the last part of the test shows what a
  // foreign base does.
  target.Assign(&base);
  struct Case {
    int depth;
    size_t storesOfPointer;
  };
  // ptr is declared dependent (0x8): depth 1 stores it too; depth 0 never.
  for (const Case& k : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 1}}) {
    objects.stored.clear();
    SampleC object;
    Fill(object);
    // With the lazy reference cleared, whatever the resolver is asked to store comes from ptr.
    object.lazy.SetRef(KoRef());
    Store(c, object, kSelf, KoDF_LITTLE, k.depth);
    EXPECT_EQ(k.storesOfPointer, objects.stored.size()) << k.depth;
  }
  // A missing object loads as a null pointer and the load succeeds.
  objects.getResult = -2017;
  KoObject* loaded = nullptr;
  EXPECT_EQ(0, Load(c, kCLittle, KoDF_LITTLE, loaded));
  EXPECT_EQ(nullptr, static_cast<SampleC*>(loaded)->ptr);
  delete loaded;
  // An object of another base is never stored through a pointer; its reference is written.
  FakeBase other;
  target.ReAssign(&other);
  SampleC object;
  Fill(object);
  // Built by hand because Store expects success from StoreMembers. Depth 2 would follow ptr if its
  // object were in the same base.
  KoObjStream os(&base, 2, KoDF_LITTLE);
  int found = 0;
  os.OpenNew(&pool, kSelf, c->varcount, static_cast<uint32_t>(c->fixedlen), found, nullptr, 0);
  os.WriteHeader(KoObjHeader(kSelf));
  EXPECT_EQ(KoERR_OTHER_BASE, c->StoreMembers(&object, &os, 8));
  // Byte 34: header 12, then 18 for ptr within the body, then 4 to pass the block id. It holds the
  // low byte of the target's 0x55, so the reference was written although the call answered an
  // error.
  EXPECT_EQ(0x55, os.Buffer()->Data()[12 + 18 + 4]);
}

// The range is 12 + 18 = 30 up to 30 + 14 = 44. A null pointer leaves out the class number as
// well: where a set reference has 0x64 there is zero.
TEST_F(ObjImage, NullPointerIsFourteenZeroBytes) {
  KoMetaPersClass* c = sample.Prepared(kSampleC);
  ASSERT_NE(nullptr, c);
  SampleC object;
  Fill(object);
  object.ptr = nullptr;
  const Bytes bytes = Store(c, object, kSelf, KoDF_LITTLE);
  EXPECT_EQ(Bytes(14, 0), Bytes(bytes.begin() + 30, bytes.begin() + 44));
  KoObject* loaded = nullptr;
  ASSERT_EQ(0, Load(c, bytes, KoDF_LITTLE, loaded));
  EXPECT_EQ(nullptr, static_cast<SampleC*>(loaded)->ptr);
  delete loaded;
}

}  // namespace
