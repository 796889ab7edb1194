// Nested bodies: an array of an embedded non-persistent class writes complete bodies back to
// back, each with its own table, whichever way the embedded class moves its body.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"
#include "support/nestedclasses.h"

namespace {

using kolutest::nested::G;
using kolutest::nested::H;

// Offsets in a table count from the start of its own body. Outer body: 8 bytes of table and 4 of
// fixed members put the array at 12; the elements take 14 + 13 + 15 = 42 bytes, so the end is 54.
// In the first element the text starts at 10 and takes a 2-byte length, one letter and a
// terminating zero, so its end is 14.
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
  auto [g, h, gm] = kolutest::nested::AddClasses(dict);
  KoMetaType* t = nullptr;
  ASSERT_EQ(0, dict.Get(&t, 170u));
  ASSERT_TRUE(g->plain);
  ASSERT_FALSE(h->plain);
  // The member's size in memory covers the whole array, not one element.
  EXPECT_EQ(sizeof(G) * 3, gm->memsize);

  H object;
  object.k = 0x0102;
  object.tail = 0x0304;
  kolutest::nested::FillElements(object);
  FakeBase base;
  // Both settings are compared with the same bytes and loaded back, so a record written one way
  // can be read the other way.
  for (bool plain : {false, true}) {
    g->useplain = plain;
    KoObjBuffer buffer(512, 0, 0);
    {
      // The inner scope ends the writing stream before the buffer is examined and attached to the
      // reading one.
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
      EXPECT_STREQ(kolutest::nested::kTexts[i], copy.g[i].s.StrGet());
    }
  }
}

}  // namespace
