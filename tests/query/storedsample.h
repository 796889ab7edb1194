#pragma once
// Queries written for the tests that run them on real databases: conditions, sort members and
// constants in prefix form for one class, compiled for a description; and stores of numbered
// objects of the sample class C (support/objectbase.h), whose short s, long l and text name
// stand at positions 0, 1 and 2.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kocore/koqtree.h"
#include "kocore/koquery.h"
#include "support/objectbase.h"

namespace storedq {

constexpr uint16_t kS = 0;
constexpr uint16_t kL = 1;
constexpr uint16_t kName = 2;
constexpr char kShortType = 1;
constexpr char kLongType = 2;
constexpr char kStringType = 11;

// A prefix query on a class.
struct Query {
  explicit Query(const KoClassId& queried) : cls(queried), q(cls, KoQT_PREFIX, 0) {}
  explicit Query(kolutest::SampleDatabase& db) : Query(db.ClassOf(kSampleC)) {}
  Query& Op(uint8_t op) {
    EXPECT_EQ(0, q.SetBoolOp(op));
    return *this;
  }
  Query& Short(uint16_t position, int16_t v, uint8_t mask) {
    EXPECT_EQ(0, q.PutMember(cls, position, kShortType, 1, &v, mask, 1, 0));
    return *this;
  }
  Query& Long(uint16_t position, int32_t v, uint8_t mask) {
    EXPECT_EQ(0, q.PutMember(cls, position, kLongType, 1, &v, mask, 1, 0));
    return *this;
  }
  Query& Text(uint16_t position, const char* text, uint8_t mask) {
    KoString v(text);
    EXPECT_EQ(0, q.PutMember(cls, position, kStringType, 1, &v, mask, 1, 0));
    return *this;
  }
  // The members of C.
  Query& Short(int16_t v, uint8_t mask) { return Short(kS, v, mask); }
  Query& Long(int32_t v, uint8_t mask) { return Long(kL, v, mask); }
  Query& Name(const char* text, uint8_t mask) { return Text(kName, text, mask); }
  Query& SortBy(uint16_t position, char type, KoSortOp order) {
    EXPECT_EQ(0, q.PutSortMember(cls, position, type, 1, order));
    return *this;
  }
  Query& Constant(uint16_t value) {
    EXPECT_EQ(0, q.SetConstant(value));
    return *this;
  }
  // The tree for a description (null on failure, reported).
  std::unique_ptr<KoQTree> Tree(KoMetaClass* desc) {
    uint16_t sorts = 0;
    KoQTree* tree = nullptr;
    EXPECT_EQ(0, q.Rewind());
    EXPECT_EQ(0, q.Compile(desc, sorts, tree));
    EXPECT_EQ(0, q.Rewind());
    return std::unique_ptr<KoQTree>(tree);
  }
  std::unique_ptr<KoQTree> Tree(kolutest::SampleDatabase& db) { return Tree(db.sample.Prepared(kSampleC)); }

  KoClassId cls;
  KoGenQuery q;
};

// Stores one object of class T per value of l (s and the name given), and answers the references.
template <class T = SampleC>
std::vector<KoRef> StoreNumbered(kolutest::SampleDatabase& db, const std::vector<int32_t>& longs, int16_t s = 0,
                                 const char* name = "x") {
  std::vector<KoRef> refs;
  for (int32_t l : longs) {
    T& object = db.template Make<T>(s, l, name);
    EXPECT_EQ(0, db.Mgr().Store(&object, KoDM_OBJECT));
    refs.push_back(object.GetRef());
  }
  return refs;
}

}  // namespace storedq
