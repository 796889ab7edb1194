// Nested bodies: an array of an embedded non-persistent class writes complete bodies back to
// back, each with its own table, whichever way the embedded class moves its body.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

struct G {
  int16_t n = 0;
  KoString s;
};

class H : public KoObject {
 public:
  int16_t k = 0;
  G g[3];
  int16_t tail = 0;
};

int GOffsets(KoClassId&, int i) { return i == 0 ? KO_MEMBER_OFFSET(G, n) : KO_MEMBER_OFFSET(G, s); }
int HOffsets(KoClassId&, int i) {
  static const int t[] = {KO_MEMBER_OFFSET(H, k), KO_MEMBER_OFFSET(H, g), KO_MEMBER_OFFSET(H, tail)};
  return i >= 0 && i < 3 ? t[i] : 0;
}

KoTypeMember* Value(const char* name, KoTypeId type) {
  KoTypeMember* m = new KoTypeMember();
  m->membername = name;
  m->typeId = type;
  m->accmeth = KoACC_EMBEDDED;
  return m;
}

const std::vector<uint8_t> kRecord = {
    0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, class 170
    0x0C, 0x00, 0x00, 0x00, 0x36, 0x00, 0x00, 0x00,                          // table: g, end 54
    0x02, 0x01, 0x04, 0x03,                                                  // k, tail
    0x0A, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x61, 0x00,        // g[0]
    0x0A, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00,              // g[1]
    0x0A, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x62, 0x63, 0x00,  // g[2]
};

TEST(NestedBodies, AnEmbeddedArrayWritesThreeBodiesBackToBack) {
  KoClassDict dict;
  KoMetaNonPersClass* g = new KoMetaNonPersClass();
  g->typeName = "G";
  g->descid = KoClassId(171, 0);
  g->offsets = &GOffsets;
  g->instsize = sizeof(G);
  g->AppendMember(Value("n", 1));
  g->AppendMember(Value("s", 11));
  dict.AddClass(g);
  KoMetaPersClass* h = new KoMetaPersClass();
  h->typeName = "H";
  h->descid = KoClassId(170, 0);
  h->offsets = &HOffsets;
  h->instsize = sizeof(H);
  h->AppendMember(Value("k", 1));
  KoNonPersClassMember* gm = new KoNonPersClassMember();
  gm->membername = "g";
  gm->linkname = "G";
  gm->accmeth = KoACC_EMBEDDED;
  gm->NumArrItems = 3;
  h->AppendMember(gm);
  h->AppendMember(Value("tail", 1));
  dict.AddClass(h);
  KoMetaType* t = nullptr;
  ASSERT_EQ(0, dict.Get(&t, 170u));
  ASSERT_TRUE(g->plain);
  ASSERT_FALSE(h->plain);
  EXPECT_EQ(sizeof(G) * 3, gm->memsize);

  H object;
  object.k = 0x0102;
  object.tail = 0x0304;
  const char* texts[] = {"a", "", "bc"};
  for (int i = 0; i < 3; ++i) {
    object.g[i].n = static_cast<int16_t>(i + 1);
    object.g[i].s = texts[i];
  }
  FakeBase base;
  for (bool plain : {false, true}) {
    g->useplain = plain;
    KoObjBuffer buffer(512, 0, 0);
    {
      KoObjStream out(&base, 0);
      out.Attach(&buffer);
      ASSERT_EQ(0, out.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 5, 0), 0, h->descid))));
      ASSERT_EQ(0, h->StoreMembers(&object, &out, 8));
    }
    EXPECT_EQ(kRecord, std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.DataLength())) << plain;
    KoObjStream in(&base, 3);
    in.Attach(&buffer);
    KoObjHeader header;
    ASSERT_EQ(0, in.ReadHeader(header));
    H copy;
    ASSERT_EQ(0, h->LoadMembers(&copy, &in, 0));
    EXPECT_EQ(0x0102, copy.k);
    EXPECT_EQ(0x0304, copy.tail);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(i + 1, copy.g[i].n);
      EXPECT_STREQ(texts[i], copy.g[i].s.StrGet());
    }
  }
}

}  // namespace
