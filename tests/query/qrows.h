/*
 * Describes a small C++ class to the query code by hand and carries its values through the
 * little-endian forms the trees are tested on. Fixture registers the description in a fake
 * dictionary, and Cond builds leaves against it. Record writes an object as a header followed by
 * its members, and MatchRecord reads such bytes back through a new stream before running a tree.
 * The positions in Pos index the offset, type and count tables alike, so a new member must take
 * the same place in each.
 */
#pragma once
// The row class the query suites match against, and helpers to make condition values and
// records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kocore/koqtree.h"
#include "kotypes/kotypemgr.h"
#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace qtest {

constexpr uint16_t kRowClass = 150;
constexpr int kArr = 3;

class Row : public KoObject {
 public:
  int32_t a = 0;
  int16_t b = 0;
  double c = 0;
  KoString s;
  int16_t arr[kArr] = {};
};

// A position outside 0 to 4 gives 0 instead of reading past the table.
inline int RowOffsets(KoClassId&, int i) {
  static const int t[] = {KO_MEMBER_OFFSET(Row, a), KO_MEMBER_OFFSET(Row, b), KO_MEMBER_OFFSET(Row, c),
                          KO_MEMBER_OFFSET(Row, s), KO_MEMBER_OFFSET(Row, arr)};
  return i >= 0 && i < 5 ? t[i] : 0;
}

enum Pos : uint16_t { kA, kB, kC, kS, kArrPos };
inline const KoTypeId kTypes[] = {2, 1, 3, 11, 1};
inline const uint32_t kCounts[] = {1, 1, 1, 1, kArr};

struct Fixture {
  Fixture() {
    cls = new KoMetaPersClass();
    cls->typeName = "Row";
    cls->descid = KoClassId(kRowClass, 0);
    cls->offsets = &RowOffsets;
    cls->instsize = sizeof(Row);
    // Members are appended in Pos order, so a position finds the same member here as in the
    // tables; their object ids run from 100 to 104.
    for (int i = 0; i < 5; ++i) {
      auto* t = new KoTypeMember();
      t->membername = KoString(i);
      t->typeId = kTypes[i];
      t->NumArrItems = kCounts[i];
      t->accmeth = KoACC_EMBEDDED;
      t->SetObjId(KoObjId(0, 100u + static_cast<uint32_t>(i), 1));
      cls->AppendMember(t);
    }
    dict.AddClass(cls);
    KoMetaType* t = nullptr;
    dict.Get(&t, kRowClass);
  }
  KoClassDict dict;
  KoMetaPersClass* cls = nullptr;
};

// The length is computed first, and Store must then fill exactly that many bytes.
inline std::vector<uint8_t> DiskForm(KoTypeId type, const void* values, uint32_t n) {
  std::vector<uint8_t> out(KoTypeMgr::DiskLenGet(type, values, KoDF_LITTLE, n, KoDF_MEMORY));
  EXPECT_EQ(out.size(), KoTypeMgr::Store(type, out.data(), values, KoDF_LITTLE, n));
  return out;
}

// Position kA takes the full 32 bits. Other positions narrow the value to 16 bits (65537 becomes
// 1), so only kB and kArrPos fit here: kC or kS would read beyond v.
inline std::unique_ptr<KoQTreeCond> Cond(Fixture& f, uint16_t pos, int32_t value, uint8_t mask) {
  std::vector<uint8_t> disk;
  if (kTypes[pos] == 2) {
    disk = DiskForm(2, &value, 1);
  } else {
    const auto v = static_cast<int16_t>(value);
    disk = DiskForm(kTypes[pos], &v, 1);
  }
  auto c = std::make_unique<KoQTreeCond>(f.cls, f.cls->descid, pos, kTypes[pos], 1, disk.data(),
                                         static_cast<uint32_t>(disk.size()), mask, 1, 0);
  c->memberId = f.cls->GetMemberId(pos);
  return c;
}


// An object's record as the object manager stores it.
template <class T>
inline std::vector<uint8_t> Record(KoMetaPersClass* cls, T& row) {
  FakeBase base;
  KoObjBuffer buffer(512, 0, 0);
  KoObjStream os(&base, 0, KoDF_LITTLE);
  os.Attach(&buffer);
  EXPECT_EQ(0, os.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 1, 0), 0, cls->descid))));
  EXPECT_EQ(0, cls->StoreMembers(&row, &os, 8));
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.DataLength());
}

inline short MatchRecord(KoMetaPersClass* cls, KoQTree* tree, const std::vector<uint8_t>& bytes, int& status) {
  FakeBase base;
  KoObjBuffer buffer(512, 0, 0);
  // The memcpy below writes straight into the buffer, so room for the whole record must exist
  // first.
  buffer.Reserve(static_cast<uint32_t>(bytes.size()));
  std::memcpy(buffer.Data(), bytes.data(), bytes.size());
  KoObjStream in(&base, 3, KoDF_LITTLE);
  in.Attach(&buffer);
  KoObjHeader h;
  // Reading the header moves the stream on to the members, which the match reads next.
  EXPECT_EQ(0, in.ReadHeader(h));
  KoQueryOperandRef op;
  op.classDesc = cls;
  return KoQMatchRecord(tree, op, &in, status);
}

// Matches tree against object in memory, read as class cls.
inline short MatchObject(KoMetaClass* cls, KoQTree* tree, KoObject* object, int& status) {
  KoQueryOperandObj op;
  op.classDesc = cls;
  op.SetObject(object, 0);
  return KoQMatchInMemory(tree, op, status);
}

// An index key over these bytes, which must outlive it.
inline KoQueryOperandKey KeyOver(const std::vector<uint8_t>& bytes) {
  KoQueryOperandKey key;
  key.key = bytes.data();
  // Leaves with key advance lower this count: a 4-byte segment taken from 6 bytes leaves 2. Make a
  // new key for each evaluation.
  key.remaining = static_cast<int32_t>(bytes.size());
  return key;
}

}  // namespace qtest
