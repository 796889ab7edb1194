// Conversion of records written under an older class version into the current version's body,
// against literal record bytes: members matched by name, types changed through their text form,
// arrays resized, references kept or cleared by class, old-format references in the fixed part,
// new members with their empty values, and the nesting limit of the conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "dict/kometadict.h"
#include "kotypes/koloadswitch.h"
#include "object/objbuffer.h"
#include "object/objpool.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kValue = 1;
constexpr int32_t kPtr = 2;
constexpr uint32_t kArray = KoMOD_ARRAY;
constexpr int32_t kLong = 2;
constexpr int32_t kShort = 1;
constexpr int32_t kText = 11;
constexpr int32_t kObjIdType = 15;
constexpr int32_t kClassIdType = 16;
constexpr int32_t kNone = 100;

KoStaticMember Type(const char* name, int32_t type, uint32_t n = 1) {
  return {&KoTypeMemberFactory, name, kValue, 1, 1, n > 1 ? kArray : 0, nullptr, type, n};
}
KoStaticMember Pointer(const char* name, const char* cls) {
  return {&KoPersClassMemberFactory, name, kPtr, 1, 1, 0, cls, kNone, 1};
}
KoStaticMember Lazy(const char* name, const char* type) {
  return {&KoOnDemandMemberFactory, name, kValue, 1, 1, 0, type, kNone, 1};
}
KoStaticMember Contained(const char* name, const char* set) {
  return {&KoContainerMemberFactory, name, kValue, 1, 1, 0, set, kNone, 1};
}
KoStaticMember Embedded(const char* name, const char* cls) {
  return {&KoNonPersClassMemberFactory, name, kValue, 1, 1, 0, cls, kNone, 1};
}

// A class description made from a list of member records, kept alive with its statics.
struct ClassSpec {
  ClassSpec(const char* name, uint16_t number, std::vector<KoStaticMember> list, bool persistent = true)
      : id(number, 0), members(std::move(list)) {
    for (const KoStaticMember& m : members) pointers.push_back(&m);
    statics = {persistent ? &KoMetaPersClassFactory : &KoMetaNonPersClassFactory,
               nullptr,
               nullptr,
               0,
               &id,
               name,
               1,
               1,
               static_cast<uint32_t>(members.size()),
               pointers.data(),
               {0, nullptr}};
  }
  KoClassId id;
  std::vector<KoStaticMember> members;
  std::vector<const KoStaticMember*> pointers;
  KoStaticSystemClass statics{};
};

constexpr uint16_t kT = 130;
constexpr uint16_t kU = 131;
constexpr uint16_t kTOnDemand = 132;

class Convert : public ::testing::Test {
 protected:
  Convert() {
    dict.factorytab = nullptr;
    KoBootstrapMetaClasses(&dict);
    Add(t);
    Add(u);
    auto* od = new KoMetaOnDemand(&dict, nullptr, noTuple_);
    od->typeName = "TOnDemand";
    od->descid = KoClassId(kTOnDemand, 0);
    od->linkname = "T";
    dict.AddClass(od);
    for (auto [name, number, type] : {std::tuple{"LongSet", uint16_t(133), kLong}, {"TextSet", uint16_t(134), kText}}) {
      auto* set = new KoMetaTypeSet(&dict, nullptr, noTuple_);
      set->typeName = name;
      set->descid = KoClassId(number, 0);
      set->typeId = static_cast<KoTypeId>(type);
      dict.AddClass(set);
    }
    pool.Init(512, 0, 0, 4);
  }
  ~Convert() override { Setkoloadv2refs(0), Setkov21refs(0), Setkoloadv2odregs(0); }

  void Add(ClassSpec& spec) {
    KoPtr2SurrTuple* none = nullptr;
    auto* made = static_cast<KoMetaType*>(static_cast<KoObject*>(spec.statics.descFactory(&dict, nullptr, none)));
    ASSERT_EQ(made->ReadStaticDesc(&spec.statics), 0);
    dict.AddClass(made);
  }
  KoMetaClass* Class(const ClassSpec& spec) {
    KoMetaType* found = nullptr;
    EXPECT_EQ(dict.Get(&found, static_cast<uint32_t>(spec.id.classNumber)), 0) << spec.statics.name;
    return found != nullptr ? found->AsMetaClass() : nullptr;
  }

  // The new record converted from the old record's bytes: 0 and the bytes, or the error.
  int ConvertRecord(KoMetaClass* from, KoMetaClass* to, const Bytes& old, Bytes& out) {
    KoObjBuffer buffer(512, 0, 0);
    buffer.Reserve(static_cast<uint32_t>(old.size()));
    std::memcpy(buffer.Data(), old.data(), old.size());
    KoObjStream in(&base, 3, KoDF_LITTLE);
    in.Attach(&buffer);
    KoObjHeader header;
    int rc = in.ReadHeader(header);
    KoObjStream os(&base, 0, KoDF_LITTLE);
    int found = 0;
    const KoRef ref(KoObjId(header.B, header.L, header.H), 0, to->descid);
    if (rc == 0) rc = os.OpenNew(&pool, ref, to->varcount, static_cast<uint32_t>(to->fixedlen), found, nullptr, 0);
    if (rc == 0) rc = os.WriteHeader(KoObjHeader(ref));
    // The new record's buffer holds other bytes before: every byte of the body must be written.
    if (rc == 0) {
      std::memset(os.Buffer()->Data() + KoOBJHEADER_LEN, 0xEE, os.Buffer()->DataLength() - KoOBJHEADER_LEN);
    }
    if (rc == 0) rc = to->ConvertFrom(&in, &os, from);
    if (rc == 0) out.assign(os.Buffer()->Data(), os.Buffer()->Data() + os.Buffer()->DataLength());
    os.Release();
    in.Release();
    return rc;
  }

  // A record of the class with its initial values.
  Bytes InitialRecord(KoMetaClass* cls) {
    KoObjStream os(&base, 0, KoDF_LITTLE);
    int found = 0;
    const KoRef ref(KoObjId(1, 0x77, 0), 0, cls->descid);
    EXPECT_EQ(os.OpenNew(&pool, ref, cls->varcount, static_cast<uint32_t>(cls->fixedlen), found, nullptr, 0), 0);
    EXPECT_EQ(os.WriteHeader(KoObjHeader(ref)), 0);
    EXPECT_EQ(cls->InitMembers(&os), 0);
    Bytes out(os.Buffer()->Data(), os.Buffer()->Data() + os.Buffer()->DataLength());
    os.Release();
    return out;
  }

  static std::string Hex(const Bytes& b) {
    std::string s;
    char cell[8];
    for (uint8_t v : b) {
      std::snprintf(cell, sizeof cell, "%02X ", v);
      s += cell;
    }
    return s;
  }

  KoPtr2SurrTuple* noTuple_ = nullptr;
  ClassSpec t{"T", kT, {Type("x", kLong)}};
  ClassSpec u{"U", kU, {Type("y", kLong)}};
  KoClassDict dict;
  FakeBase base;
  KoObjBufferPool pool;
};

TEST_F(Convert, ValueMembersByNameTypeAndCount) {
  ClassSpec oldK{"K", 120,
                 {Type("number", kLong), Type("name", kText), Type("shorts", kShort, 4), Type("texts", kText, 2),
                  Type("ids", kObjIdType, 1), Type("gone", kShort), Type("changed", kLong)}};
  ClassSpec newK{"K1", 121,
                 {Type("name", kLong), Type("number", kText), Type("shorts", kShort, 2), Type("texts", kText, 3),
                  Type("ids", kObjIdType, 2), Type("renamed", kShort), Type("added", kClassIdType),
                  Type("changed", kObjIdType), Type("tail", kText)}};
  Add(oldK);
  Add(newK);
  KoMetaClass* from = Class(oldK);
  KoMetaClass* to = Class(newK);
  ASSERT_NE(from, nullptr);
  ASSERT_NE(to, nullptr);
  // number 42, name "17", shorts {1, 2, 3, 4}, texts {"a,b", "c"}, one object id, gone 0x0909,
  // changed 5.
  const Bytes old = {
      0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, class 120
      0x28, 0x00, 0x00, 0x00, 0x2D, 0x00, 0x00, 0x00, 0x35, 0x00, 0x00, 0x00,  // table: name, texts, end
      0x2A, 0x00, 0x00, 0x00,                                                  // number
      0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00,                          // shorts
      0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33,              // ids
      0x09, 0x09,                                                              // gone
      0x05, 0x00, 0x00, 0x00,                                                  // changed
      0x03, 0x00, 0x31, 0x37, 0x00,                                            // name
      0x06, 0x00, 0x61, 0x2C, 0x62, 0x00, 0x63, 0x00,                          // texts
  };
  // Matched by name in the new order: the long becomes the text "42" and the text "17" the
  // long 17; the shorts keep their first two, the texts their two (commas and all) and a third
  // empty one, the object ids their first and an empty second; "gone" is dropped, "renamed",
  // the class id and the text behind it get their empty values, and so does the long that
  // became an object id (a long has no object-id text form): none is left unwritten.
  const Bytes expected = {
      0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x79, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, class 121
      0x3C, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x4A, 0x00, 0x00, 0x00,  // table: number, texts,
      0x4D, 0x00, 0x00, 0x00,                                                  //   tail, end
      0x11, 0x00, 0x00, 0x00,                                                  // name
      0x01, 0x00, 0x02, 0x00,                                                  // shorts
      0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33,              // ids
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              //
      0x00, 0x00,                                                              // renamed
      0x00, 0x00, 0x00, 0x00,                                                  // added
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // changed
      0x03, 0x00, 0x34, 0x32, 0x00,                                            // number
      0x07, 0x00, 0x61, 0x2C, 0x62, 0x00, 0x63, 0x00, 0x00,                    // texts
      0x01, 0x00, 0x00,                                                        // tail
  };
  Bytes out;
  ASSERT_EQ(ConvertRecord(from, to, old, out), 0);
  EXPECT_EQ(Hex(out), Hex(expected));
  // A record cut inside its fixed part is refused.
  EXPECT_EQ(ConvertRecord(from, to, Bytes(old.begin(), old.begin() + 30), out), KoERR_BUFFER_CORRUPT);
}

TEST_F(Convert, PointersBecomeLazyReferencesCheckedByClass) {
  ClassSpec oldR{"R", 122, {Pointer("ptr", "T"), Pointer("other", "T"), Type("n", kLong)}};
  ClassSpec newR{"R1", 123, {Lazy("ptr", "TOnDemand"), Lazy("other", "TOnDemand"), Type("n", kLong)}};
  Add(oldR);
  Add(newR);
  KoMetaClass* from = Class(oldR);
  KoMetaClass* to = Class(newR);
  ASSERT_NE(from, nullptr);
  ASSERT_NE(to, nullptr);
  // ptr names a T object, other an object of the unrelated class U; n is 7. The references in
  // the current form, in the old form and in the old form without database number.
  const Bytes refT = {0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x82, 0x00};
  const Bytes refU = {0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x83, 0x00};
  const Bytes oldT = {0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes oldU = {0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x83, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The record headers of the three forms: L 0x77, B 1, class 122.
  const Bytes header = {0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7A, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes oldHeader = {0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x7A, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes oldHeaderWithoutDatabase = {0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7A, 0x00, 0x00, 0x00};
  const Bytes seven = {0x07, 0x00, 0x00, 0x00};
  auto record = [&](const Bytes& head, const Bytes& first, const Bytes& second) {
    Bytes r = head;
    const uint32_t end = 4 + uint32_t(first.size() + second.size() + seven.size());
    r.insert(r.end(), {uint8_t(end), 0x00, 0x00, 0x00});
    for (const Bytes* part : {&first, &second, &seven}) r.insert(r.end(), part->begin(), part->end());
    return r;
  };
  Bytes expected = record(header, refT, Bytes(14, 0));
  expected[6] = 0x7B;  // class 123
  struct Case {
    const char* form;
    int32_t oldRefs;
    int32_t v21;
    Bytes old;
  };
  const Case cases[] = {
      {"current", 0, 0, record(header, refT, refU)},
      {"old", 1, 0, record(oldHeader, oldT, oldU)},
      {"old without database", 1, 1,
       record(oldHeaderWithoutDatabase, Bytes(oldT.begin(), oldT.end() - 2), Bytes(oldU.begin(), oldU.end() - 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Setkoloadv2refs(c.oldRefs);
    Setkov21refs(c.v21);
    Bytes out;
    ASSERT_EQ(ConvertRecord(from, to, c.old, out), 0);
    EXPECT_EQ(Hex(out), Hex(expected));
  }
}

TEST_F(Convert, SetElementsAndEmbeddedBodiesConvertOneByOne) {
  ClassSpec oldE{"E", 124, {Type("n", kLong), Type("s", kText)}, false};
  ClassSpec newE{"E1", 125, {Type("n", kText), Type("s", kText)}, false};
  ClassSpec oldS{"S", 126, {Contained("longs", "LongSet"), Embedded("inner", "E")}};
  ClassSpec newS{"S1", 127, {Contained("longs", "TextSet"), Embedded("inner", "E1")}};
  for (ClassSpec* spec : {&oldE, &newE, &oldS, &newS}) Add(*spec);
  KoMetaClass* from = Class(oldS);
  KoMetaClass* to = Class(newS);
  ASSERT_NE(from, nullptr);
  ASSERT_NE(to, nullptr);
  // longs {7, -1}, inner {42, "x"}.
  const Bytes old = {
      0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, class 126
      0x0C, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00,  // table: longs, inner, end
      0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // longs
      0x0C, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,                          // inner: table s, end
      0x2A, 0x00, 0x00, 0x00, 0x02, 0x00, 0x78, 0x00,                          //   n, s
  };
  // Each element in its text form; the embedded body in its own new layout.
  const Bytes expected = {
      0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, class 127
      0x0C, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00,  // table: longs, inner, end
      0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x37, 0x00, 0x03, 0x00, 0x2D, 0x31, 0x00,  // longs
      0x0C, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00,  // inner: table n, s, end
      0x03, 0x00, 0x34, 0x32, 0x00, 0x02, 0x00, 0x78, 0x00,                    //   n, s
  };
  Bytes out;
  ASSERT_EQ(ConvertRecord(from, to, old, out), 0);
  EXPECT_EQ(Hex(out), Hex(expected));
  // A set whose count runs past the record is refused.
  Bytes cut = old;
  cut[24] = 0xFF;
  EXPECT_EQ(ConvertRecord(from, to, cut, out), KoERR_BUFFER_CORRUPT);
}

// Classes nested depth bodies deep: a persistent class embedding the first of depth - 1
// embedded classes, each embedding the next, the innermost holding a long.
struct Chain {
  Chain(const char* prefix, uint16_t firstNumber, int depth) {
    for (int i = 0; i < depth; ++i) names.push_back(prefix + std::to_string(i));
    for (int i = 0; i < depth; ++i) {
      const bool last = i + 1 == depth;
      std::vector<KoStaticMember> m{last ? Type("v", kLong) : Embedded("inner", names[size_t(i + 1)].c_str())};
      specs.push_back(
          std::make_unique<ClassSpec>(names[size_t(i)].c_str(), static_cast<uint16_t>(firstNumber + i), m, i == 0));
    }
  }
  std::vector<std::string> names;
  std::vector<std::unique_ptr<ClassSpec>> specs;
};

TEST_F(Convert, NestingIsRefusedFromTheTenthLevelOn) {
  struct Case {
    const char* prefix;
    uint16_t number;
    int depth;
    int rc;
  };
  const Case cases[] = {{"Nine", 150, 10, 0}, {"Ten", 170, 11, -2021}, {"Again", 190, 10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Chain chain(c.prefix, c.number, c.depth);
    for (auto& spec : chain.specs) Add(*spec);
    KoMetaClass* top = Class(*chain.specs.front());
    ASSERT_NE(top, nullptr);
    const Bytes record = InitialRecord(top);
    Bytes out;
    ASSERT_EQ(ConvertRecord(top, top, record, out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(Hex(out), Hex(record));
    }
  }
}

}  // namespace
