#pragma once
// Queries on the sample class C of a real database (support/objectbase.h): conditions on its
// short s, its long l and its text name, compiled for the class, and stores of numbered objects.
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

// A prefix query on C.
struct Query {
  explicit Query(kolutest::SampleDatabase& db) : cls(db.ClassOf(kSampleC)), q(cls, KoQT_PREFIX, 0) {}
  Query& Op(uint8_t op) {
    EXPECT_EQ(0, q.SetBoolOp(op));
    return *this;
  }
  Query& Short(int16_t v, uint8_t mask) {
    EXPECT_EQ(0, q.PutMember(cls, kS, kShortType, 1, &v, mask, 1, 0));
    return *this;
  }
  Query& Long(int32_t v, uint8_t mask) {
    EXPECT_EQ(0, q.PutMember(cls, kL, kLongType, 1, &v, mask, 1, 0));
    return *this;
  }
  Query& Name(const char* text, uint8_t mask) {
    KoString v(text);
    EXPECT_EQ(0, q.PutMember(cls, kName, kStringType, 1, &v, mask, 1, 0));
    return *this;
  }
  Query& SortBy(uint16_t position, char type, KoSortOp order) {
    EXPECT_EQ(0, q.PutSortMember(cls, position, type, 1, order));
    return *this;
  }
  Query& Constant(uint16_t value) {
    EXPECT_EQ(0, q.SetConstant(value));
    return *this;
  }
  // The tree for C (null on failure, reported).
  std::unique_ptr<KoQTree> Tree(kolutest::SampleDatabase& db) {
    uint16_t sorts = 0;
    KoQTree* tree = nullptr;
    EXPECT_EQ(0, q.Rewind());
    EXPECT_EQ(0, q.Compile(db.sample.Prepared(kSampleC), sorts, tree));
    return std::unique_ptr<KoQTree>(tree);
  }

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
