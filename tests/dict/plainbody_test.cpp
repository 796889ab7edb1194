// Bodies of value members only are moved in one piece: the bytes and the loaded values must be
// those of the member-by-member passes, in both byte orders, and damage must be found alike.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

// Compares two ways of moving an object of value members: in one piece, or member by member.
// Fixture describes the class Values by hand and puts it in a dictionary; Store and Load set the
// description's switches and then run the same stream calls, so a difference in bytes, values or
// error codes comes from the chosen way. The switches stay on the shared description after a call,
// which is why both helpers set them each time.
class Values : public KoObject {
 public:
  int16_t s = 0;
  int32_t l = 0;
  double d = 0;
  uint8_t b = 0;
  KoString text;
  KoDateTime when{2000, 1, 1, 0, 0, 0};
  int16_t arr[3] = {};
  KoObjId id;
  KoString pair[2];
  uint32_t w = 0;
};

// Answers the memory offset of member i. The order here must be that of the member list in
// Fixture, since the index is all that connects a type with its place in the object; an index
// outside 0 to 9 answers 0.
int ValuesOffsets(KoClassId&, int i) {
  static const int t[] = {KO_MEMBER_OFFSET(Values, s),    KO_MEMBER_OFFSET(Values, l),   KO_MEMBER_OFFSET(Values, d),
                          KO_MEMBER_OFFSET(Values, b),    KO_MEMBER_OFFSET(Values, text), KO_MEMBER_OFFSET(Values, when),
                          KO_MEMBER_OFFSET(Values, arr),  KO_MEMBER_OFFSET(Values, id),  KO_MEMBER_OFFSET(Values, pair),
                          KO_MEMBER_OFFSET(Values, w)};
  return i >= 0 && i < 10 ? t[i] : 0;
}

struct Fixture {
  Fixture() {
    cls = new KoMetaPersClass();
    cls->typeName = "Values";
    cls->descid = KoClassId(140, 0);
    cls->offsets = &ValuesOffsets;
    cls->instsize = sizeof(Values);
    const struct {
      // Type and element count for each member, in the order of the offset table: {1, 3} is arr
      // with three values, {11, 2} is pair with two texts. A member added to Values needs an entry
      // here, one in ValuesOffsets and a higher bound there.
      KoTypeId type;
      uint32_t n;
    } members[] = {{1, 1}, {2, 1}, {3, 1}, {10, 1}, {11, 1}, {19, 1}, {1, 3}, {15, 1}, {11, 2}, {6, 1}};
    for (const auto& m : members) {
      KoTypeMember* t = new KoTypeMember();
      t->membername = KoString(static_cast<int>(cls->GetNumMember()));
      t->typeId = m.type;
      t->NumArrItems = m.n;
      t->accmeth = KoACC_EMBEDDED;
      cls->AppendMember(t);
    }
    dict.AddClass(cls);
    KoMetaType* t = nullptr;
    // The fixture does not prepare the description itself; this lookup is its last step before the
    // tests use cls, and the answer in t is not needed.
    dict.Get(&t, 140u);
  }
  KoClassDict dict;
  KoMetaPersClass* cls = nullptr;
};

// With plain false both shortcuts are off and the values take the general member passes, which
// serve as the reference.
std::vector<uint8_t> Store(KoMetaPersClass* cls, Values& v, KoDataFormat format, bool plain) {
  cls->useplain = plain;
  cls->usedirect = plain;
  FakeBase base;
  KoObjBuffer buffer(512, 0, 0);
  KoObjStream os(&base, 0, format);
  os.Attach(&buffer);
  EXPECT_EQ(0, os.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 1, 0), 0, cls->descid))));
  EXPECT_EQ(0, cls->StoreMembers(&v, &os, 8));
  // The stream must end exactly where the data ends, so neither way may leave unwritten bytes
  // behind or stop short.
  EXPECT_EQ(static_cast<int64_t>(buffer.DataLength()), os.Position());
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.DataLength());
}

// Answers the first error, from the header or from the members. After a failure out may be partly
// filled, so callers pass a fresh object for each load.
int Load(KoMetaPersClass* cls, const std::vector<uint8_t>& bytes, KoDataFormat format, bool plain, Values& out) {
  cls->useplain = plain;
  cls->usedirect = plain;
  FakeBase base;
  KoObjBuffer buffer(512, 0, 0);
  buffer.Reserve(static_cast<uint32_t>(bytes.size()));
  if (!bytes.empty()) {
    std::memcpy(buffer.Data(), bytes.data(), bytes.size());
  }
  KoObjStream in(&base, 3, format);
  in.Attach(&buffer);
  KoObjHeader h;
  const int rc = in.ReadHeader(h);
  return rc != 0 ? rc : cls->LoadMembers(&out, &in, 0);
}

// The double is compared by its bytes: the tests fill it with random bits, which may form a NaN,
// and a NaN is unequal even to itself. The block id B gets a comparison of its own beside that of
// the ids.
bool Same(const Values& a, const Values& b) {
  return a.s == b.s && a.l == b.l && std::memcmp(&a.d, &b.d, sizeof(double)) == 0 && a.b == b.b &&
         a.text == b.text && a.when == b.when && std::memcmp(a.arr, b.arr, sizeof(a.arr)) == 0 && a.id == b.id &&
         a.id.B == b.id.B && a.pair[0] == b.pair[0] && a.pair[1] == b.pair[1] && a.w == b.w;
}

TEST(PlainBody, SameBytesAndValuesAsTheMemberPasses) {
  Fixture f;
  // Without this the one-piece way would not be open to the class, and the comparison below would
  // prove nothing.
  ASSERT_TRUE(f.cls->plain);
  // The fixed seed gives the same number sequence in each run, so a failing round can be repeated.
  std::mt19937 rng(77);
  const char* texts[] = {"", "a", "some text", "0123456789abcdef"};
  for (int round = 0; round < 200; ++round) {
    Values v;
    v.s = static_cast<int16_t>(rng());
    v.l = static_cast<int32_t>(rng());
    const uint64_t bits = (uint64_t(rng()) << 32) | rng();
    std::memcpy(&v.d, &bits, sizeof(double));
    v.b = static_cast<uint8_t>(rng());
    v.text = texts[rng() % 4];
    // Days stop at 28, so the date exists in whatever month is drawn; years run from 1900 to 2099.
    v.when = KoDateTime(static_cast<int16_t>(1900 + rng() % 200), 1 + rng() % 12, 1 + rng() % 28, rng() % 24,
                        rng() % 60, rng() % 60);
    for (int16_t& a : v.arr) a = static_cast<int16_t>(rng());
    v.id = KoObjId(rng(), rng(), static_cast<uint16_t>(rng()));
    v.pair[0] = texts[rng() % 4];
    v.pair[1] = texts[rng() % 4];
    v.w = rng();
    for (KoDataFormat format : {KoDF_LITTLE, KoDF_BIG}) {
      const std::vector<uint8_t> general = Store(f.cls, v, format, false);
      ASSERT_EQ(general, Store(f.cls, v, format, true)) << round;
      Values a, b;
      ASSERT_EQ(0, Load(f.cls, general, format, false, a));
      // Both loads start from one record, which is enough because the two stores have just been
      // shown to give equal bytes.
      ASSERT_EQ(0, Load(f.cls, general, format, true, b));
      ASSERT_TRUE(Same(v, a)) << round;
      ASSERT_TRUE(Same(v, b)) << round;
      // Cutting at each length is slow, so it is done in ten of the 200 rounds (0, 20, up to 180),
      // in both byte orders.
      if (round % 20 == 0) {
        for (size_t len = 0; len < general.size(); ++len) {
          const std::vector<uint8_t> cut(general.begin(), general.begin() + static_cast<std::ptrdiff_t>(len));
          Values x, y;
          ASSERT_EQ(KoERR_BUFFER_CORRUPT, Load(f.cls, cut, format, false, x)) << len;
          ASSERT_EQ(KoERR_BUFFER_CORRUPT, Load(f.cls, cut, format, true, y)) << len;
        }
      }
    }
  }
}

// Tests the combination that Store and Load cannot set, as they turn both switches together:
// member passes, but with the values moved directly.
TEST(PlainBody, DirectValuesInsideMemberPassesGiveTheSameBytes) {
  Fixture f;
  Values v;
  v.s = -2;
  v.text = "direct";
  v.pair[1] = "b";
  v.arr[2] = 0x1234;
  v.d = 2.5;
  for (KoDataFormat format : {KoDF_LITTLE, KoDF_BIG}) {
    const std::vector<uint8_t> general = Store(f.cls, v, format, false);
    // This must come after the call to Store, which has just turned both switches off.
    f.cls->useplain = false;
    f.cls->usedirect = true;
    FakeBase base;
    KoObjBuffer buffer(512, 0, 0);
    KoObjStream os(&base, 0, format);
    os.Attach(&buffer);
    ASSERT_EQ(0, os.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 1, 0), 0, f.cls->descid))));
    ASSERT_EQ(0, f.cls->StoreMembers(&v, &os, 8));
    EXPECT_EQ(general, std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.DataLength()));
    Values back;
    // Storing left the stream at the end of the record. Going back to the first byte behind the
    // header lets the same stream read the body without reading the header again.
    os.Seek(KoOBJHEADER_LEN);
    ASSERT_EQ(0, f.cls->LoadMembers(&back, &os, 0));
    EXPECT_TRUE(Same(v, back));
  }
}

// Class C has a pointer, a lazy reference and a set beside its values, so its description must not
// be marked as plain.
TEST(PlainBody, AClassWithAPointerStaysOnTheMemberPasses) {
  SampleDict s;
  KoMetaPersClass* c = s.Prepared(kSampleC);
  ASSERT_NE(nullptr, c);
  EXPECT_FALSE(c->plain);
}

}  // namespace
