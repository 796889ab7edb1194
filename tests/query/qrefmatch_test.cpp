// Sub-queries through stored references: a holder's pointer or lazy reference is read from its
// record and the referenced object's own record is matched against the sub-tree, restricted to
// the sub-query's classes; objects that cannot be read do not match and leave a warning.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kocore/kobase.h"
#include "kocore/koqtree.h"
#include "dict/komember.h"
#include "dict/memberstream.h"
#include "kotypes/kotypemgr.h"
#include "object/komgr.h"
#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/objectbase.h"

namespace {

using kolutest::SampleDatabase;

constexpr uint16_t kPosL = 1;
constexpr uint16_t kPosPtr = 3;
constexpr uint16_t kPosLazy = 4;
constexpr KoTypeId kLongType = 2;

// A sub-query on a reference member of C: the referenced object's l equals value.
std::unique_ptr<KoQTreeSubQuery> RefSubQuery(KoMetaPersClass* c, uint16_t position, uint16_t subClass,
                                             std::vector<uint16_t> classes, int32_t value, uint32_t matchCount,
                                             uint8_t mcMask) {
  auto sq = std::make_unique<KoQTreeSubQuery>(c, c->descid, position, KoClassId(subClass, 0), matchCount, mcMask);
  sq->classList = std::move(classes);
  std::vector<uint8_t> d(KoTypeMgr::DiskLenGet(kLongType, &value, KoDF_LITTLE, 1, KoDF_MEMORY));
  EXPECT_EQ(d.size(), KoTypeMgr::Store(kLongType, d.data(), &value, KoDF_LITTLE, 1));
  sq->SetSubTree(
      new KoQTreeCond(c, c->descid, kPosL, kLongType, 1, d.data(), static_cast<uint32_t>(d.size()), KoQCMP_EQUAL, 1, 0));
  return sq;
}

// A class whose only member is a set of lazy references to C, known to the dictionary only (its
// records are written here by hand).
constexpr uint16_t kRefHolder = 170;
constexpr uint16_t kCOnDemandSet = 171;
KoClassId gRefHolder(kRefHolder, 0);
const KoStaticMember mLazies{&KoContainerMemberFactory, "lazies", 1, 1, 1, 0, "COnDemandLSet", 100, 1};
const KoStaticMember* const kRefHolderMembers[] = {&mLazies};
const KoStaticSystemClass sRefHolder{&KoMetaPersClassFactory, nullptr, nullptr, 0, &gRefHolder, "RefHolder", 1, 1, 1,
                                     kRefHolderMembers, {0, nullptr}};

void AddRefHolder(KoClassDict& dict) {
  KoPtr2SurrTuple* noTuple = nullptr;
  auto* set = new KoMetaOnDemandSet(&dict, nullptr, noTuple);
  set->typeName = "COnDemandLSet";
  set->descid = KoClassId(kCOnDemandSet, 0);
  set->settype = KoST_LSET;
  set->linkname = "COnDemand";
  dict.AddClass(set);
  auto* holder = new KoMetaPersClass(&dict, nullptr, noTuple);
  EXPECT_EQ(0, holder->ReadStaticDesc(&sRefHolder));
  dict.AddClass(holder);
}

class StoredRefs : public ::testing::Test {
 protected:
  void SetUp() override {
    AddRefHolder(db.sample.dict);
    ASSERT_EQ(0, db.Open(1));
    c = db.sample.Prepared(kSampleC);
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, db.sample.Prepared(kSampleD));
  }

  // A stored C (or D) with that l.
  template <class T>
  KoRef Target(int32_t l) {
    T& t = db.Make<T>(0, l, "t");
    EXPECT_EQ(0, db.Mgr().Store(&t, KoDM_OBJECT));
    return t.GetRef();
  }
  // A stored holder whose pointer and lazy reference name the target (none for a null ref).
  KoRef Holder(const KoRef& target) {
    SampleC& h = db.Make<SampleC>(0, -1, "h");
    if (target.objId.L != 0) {
      KoObject* t = nullptr;
      EXPECT_EQ(0, db.Load(target, t));
      h.ptr = t;
      h.lazy.SetRef(target);
    }
    EXPECT_EQ(0, db.Mgr().Store(&h, KoDM_OBJECT));
    return h.GetRef();
  }
  short Match(KoQTree* tree, const KoRef& holder, int& status) {
    KoQueryOperandRef op;
    op.ref = holder;
    return db.Mgr().MatchObject(tree, op, nullptr, nullptr, status);
  }

  SampleDatabase db;
  KoMetaPersClass* c = nullptr;
};

TEST_F(StoredRefs, PointersAndLazyReferencesReachTheReferencedRecords) {
  const KoRef seven = Target<SampleC>(7);
  const KoRef eight = Target<SampleC>(8);
  const KoRef derivedSeven = Target<SampleD>(7);
  const KoRef gone = Target<SampleC>(7);
  const KoRef toSeven = Holder(seven);
  const KoRef toEight = Holder(eight);
  const KoRef toDerived = Holder(derivedSeven);
  const KoRef toGone = Holder(gone);
  const KoRef toNone = Holder(KoRef());
  KoRef g = gone;
  ASSERT_EQ(0, db.Mgr().Delete(g, KoDM_OBJECT, &db.Base()));
  db.ForgetAll();  // every record is read from the database

  const std::vector<uint16_t> both = {kSampleC, kSampleD};
  const std::vector<uint16_t> derivedOnly = {kSampleD};
  const struct {
    const KoRef* holder;
    uint16_t subClass;
    const std::vector<uint16_t>* classes;
    uint32_t matchCount;
    uint8_t mcMask;
    short match;
    int status;
  } cases[] = {
      {&toSeven, kSampleC, &both, 1, 0, 1, 0},
      {&toEight, kSampleC, &both, 1, 0, 0, 0},
      {&toDerived, kSampleC, &both, 1, 0, 1, 0},
      {&toNone, kSampleC, &both, 1, 0, 0, 0},
      {&toSeven, kSampleD, &derivedOnly, 1, 0, 0, 0},  // a C is outside the sub-query's classes
      {&toDerived, kSampleD, &derivedOnly, 1, 0, 1, 0},
      {&toGone, kSampleC, &both, 1, 0, 0, KoWARN_Q_NOT_STORED},
      {&toEight, kSampleC, &both, 0, KoQCMP_EQUAL, 1, 0},  // none matches
      {&toSeven, kSampleC, &both, 0, KoQCMP_EQUAL, 0, 0},
      {&toGone, kSampleC, &both, 0, KoQCMP_EQUAL, 1, KoWARN_Q_NOT_STORED},
  };
  int i = 0;
  for (const auto& k : cases) {
    for (uint16_t position : {kPosPtr, kPosLazy}) {
      auto sq = RefSubQuery(c, position, k.subClass, *k.classes, 7, k.matchCount, k.mcMask);
      int status = 0;
      EXPECT_EQ(k.match, Match(sq.get(), *k.holder, status)) << i << " at " << position;
      EXPECT_EQ(k.status, status) << i << " at " << position;
    }
    ++i;
  }
}

// A condition on a stored pointer or lazy reference compares the KoRef in the record, or its
// object id; a null reference has the null id.
TEST_F(StoredRefs, ReferenceConditionsCompareTheStoredReference) {
  const KoRef seven = Target<SampleC>(7);
  const KoRef eight = Target<SampleC>(8);
  const KoRef toSeven = Holder(seven);
  const KoRef toEight = Holder(eight);
  const KoRef toNone = Holder(KoRef());
  db.ForgetAll();
  constexpr KoTypeId kObjIdType = 15;
  constexpr KoTypeId kRefType = 17;
  auto byId = [&](uint16_t position, const KoObjId& id, uint8_t mask) {
    std::vector<uint8_t> d(KoTypeMgr::DiskLenGet(kObjIdType, &id, KoDF_LITTLE, 1, KoDF_MEMORY));
    EXPECT_EQ(d.size(), KoTypeMgr::Store(kObjIdType, d.data(), &id, KoDF_LITTLE, 1));
    return std::make_unique<KoQTreeCond>(c, c->descid, position, kObjIdType, 1, d.data(),
                                         static_cast<uint32_t>(d.size()), mask, 1, 0);
  };
  auto byRef = [&](uint16_t position, const KoRef& r) {
    std::vector<uint8_t> d(KoTypeMgr::DiskLenGet(kRefType, &r, KoDF_LITTLE, 1, KoDF_MEMORY));
    EXPECT_EQ(d.size(), KoTypeMgr::Store(kRefType, d.data(), &r, KoDF_LITTLE, 1));
    return std::make_unique<KoQTreeCond>(c, c->descid, position, kRefType, 1, d.data(),
                                         static_cast<uint32_t>(d.size()), KoQCMP_EQUAL, 1, 0);
  };
  const struct {
    const KoRef* holder;
    const KoObjId id;
    uint8_t mask;
    short match;
  } cases[] = {
      {&toSeven, seven.objId, KoQCMP_EQUAL, 1},
      {&toEight, seven.objId, KoQCMP_EQUAL, 0},
      {&toNone, seven.objId, KoQCMP_EQUAL, 0},
      {&toEight, seven.objId, KoQCMP_LESS | KoQCMP_GREATER, 1},
      {&toNone, KoObjId(), KoQCMP_EQUAL, 1},
  };
  int i = 0;
  for (const auto& k : cases) {
    for (uint16_t position : {kPosPtr, kPosLazy}) {
      int status = 0;
      EXPECT_EQ(k.match, Match(byId(position, k.id, k.mask).get(), *k.holder, status)) << i << " at " << position;
      EXPECT_EQ(0, status) << i << " at " << position;
    }
    ++i;
  }
  for (const auto& [holder, match] : {std::pair{toSeven, 1}, std::pair{toEight, 0}, std::pair{toNone, 0}}) {
    for (uint16_t position : {kPosPtr, kPosLazy}) {
      int status = 0;
      EXPECT_EQ(match, Match(byRef(position, seven).get(), holder, status)) << holder.objId.L << " at " << position;
      EXPECT_EQ(0, status);
    }
  }
}

// NOT over a sub-query: no referenced object satisfies the sub-tree. A null reference has none,
// so it satisfies the negation, which "some referenced object fails the sub-tree" would not.
TEST_F(StoredRefs, ANegatedSubQueryHoldsForANullReference) {
  const KoRef seven = Target<SampleC>(7);
  const KoRef eight = Target<SampleC>(8);
  const KoRef toSeven = Holder(seven);
  const KoRef toEight = Holder(eight);
  const KoRef toNone = Holder(KoRef());
  db.ForgetAll();
  for (const auto& [holder, match] : {std::pair{toSeven, 0}, std::pair{toEight, 1}, std::pair{toNone, 1}}) {
    for (uint16_t position : {kPosPtr, kPosLazy}) {
      auto sq = RefSubQuery(c, position, kSampleC, {kSampleC, kSampleD}, 7, 1, 0);
      EXPECT_FALSE(sq->ApplyNegation(true));
      int status = 0;
      EXPECT_EQ(match, Match(sq.get(), holder, status)) << holder.objId.L << " at " << position;
      EXPECT_EQ(0, status);
    }
  }
}

TEST_F(StoredRefs, NestedSubQueriesFollowAChainOfRecords) {
  // h2 -> h1 -> seven: "ptr.ptr.l = 7" holds for h2 only.
  const KoRef seven = Target<SampleC>(7);
  const KoRef h1 = Holder(seven);
  const KoRef h2 = Holder(h1);
  db.ForgetAll();
  auto outer = std::make_unique<KoQTreeSubQuery>(c, c->descid, kPosPtr, c->descid, 1, 0);
  outer->classList = {kSampleC, kSampleD};
  outer->SetSubTree(RefSubQuery(c, kPosLazy, kSampleC, {kSampleC, kSampleD}, 7, 1, 0).release());
  for (const auto& [holder, match] : {std::pair{h2, 1}, std::pair{h1, 0}, std::pair{seven, 0}}) {
    int status = 0;
    EXPECT_EQ(match, Match(outer.get(), holder, status)) << holder.objId.L;
    EXPECT_EQ(0, status);
  }
}

// Without a batch slot a lazy reference of an object in memory is decided at once: its object
// where it lies when loaded (changed in memory, not stored), else by its record.
TEST_F(StoredRefs, LazyReferencesOfAnObjectInMemoryWithoutBatchAreDecidedAtOnce) {
  const KoRef seven = Target<SampleC>(7);
  const KoRef eight = Target<SampleC>(8);
  db.ForgetAll();
  auto lazyIs = [&](int32_t value) { return RefSubQuery(c, kPosLazy, kSampleC, {kSampleC}, value, 1, 0); };
  auto match = [&](KoQTree* tree, const KoRef& target, int& status) {
    SampleC holder;
    holder.lazy.SetRef(target);
    KoQueryOperandObj op;
    op.base = &db.Base();
    op.SetObject(&holder, 0);
    return db.Mgr().MatchObject(tree, op, nullptr, nullptr, status);
  };
  for (const auto& [target, wanted] : {std::pair{seven, 1}, std::pair{eight, 0}}) {
    int status = 0;
    EXPECT_EQ(wanted, match(lazyIs(7).get(), target, status)) << target.objId.L;
    EXPECT_EQ(0, status);
  }
  KoObject* loaded = nullptr;
  ASSERT_EQ(0, db.Load(seven, loaded));
  static_cast<SampleC*>(loaded)->l = 107;
  int status = 0;
  EXPECT_EQ(1, match(lazyIs(107).get(), seven, status));
  EXPECT_EQ(0, match(lazyIs(7).get(), seven, status));
  EXPECT_EQ(0, status);
}

// A stored set of lazy references: its count, then its references, each matched by its record.
TEST_F(StoredRefs, ASetOfReferencesInARecordCountsTheReferencedObjectsThatMatch) {
  KoMetaPersClass* holder = db.sample.Prepared(kRefHolder);
  ASSERT_NE(nullptr, holder);
  ASSERT_EQ(1, holder->GetNumMemberParam());
  KoMemberParam* param = holder->memberparams.At(0);
  const KoRef seven = Target<SampleC>(7);
  const KoRef eight = Target<SampleC>(8);
  const KoRef derivedSeven = Target<SampleD>(7);
  const KoRef gone = Target<SampleC>(7);
  KoRef g = gone;
  ASSERT_EQ(0, db.Mgr().Delete(g, KoDM_OBJECT, &db.Base()));
  db.ForgetAll();

  // The record of a holder whose set claims count references and holds refs.
  auto record = [&](uint32_t count, const std::vector<KoRef>& refs) {
    KoObjBuffer buffer(512, 0, 0);
    KoObjStream os(&db.Base(), 0, KoDF_LITTLE);
    os.Attach(&buffer);
    EXPECT_EQ(0, os.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 1, 0), 0, holder->descid))));
    {
      KoMemberStream ms(&os, holder->varcount, static_cast<uint32_t>(holder->fixedlen), true);
      EXPECT_EQ(0, ms.BeginWrite(param->recpos));
      EXPECT_EQ(4u, ms.Write(&count, 6, 1));
      for (const KoRef& r : refs) EXPECT_NE(0u, ms.Write(&r, 17, 1));
      EXPECT_EQ(0, ms.Finish());
    }
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.DataLength());
  };
  auto match = [&](KoQTree* tree, const std::vector<uint8_t>& bytes, int& status) {
    KoObjBuffer buffer(512, 0, 0);
    buffer.Reserve(static_cast<uint32_t>(bytes.size()));
    std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    KoObjStream in(&db.Base(), 3, KoDF_LITTLE);
    in.Attach(&buffer);
    KoObjHeader h;
    EXPECT_EQ(0, in.ReadHeader(h));
    KoQueryOperandRef op;
    op.base = &db.Base();
    op.classDesc = holder;
    return KoQMatchRecord(tree, op, &in, status);
  };
  const std::vector<uint16_t> both = {kSampleC, kSampleD};
  const struct {
    std::vector<KoRef> refs;
    int32_t extraCount;  // the count claims more references than the record holds
    bool withSubTree;
    uint32_t matchCount;
    uint8_t mcMask;
    short match;
    int status;
  } cases[] = {
      {{eight, seven}, 0, true, 1, 0, 1, 0},
      {{eight, KoRef()}, 0, true, 1, 0, 0, 0},
      {{}, 0, true, 1, 0, 0, 0},
      {{derivedSeven, seven, eight}, 0, true, 2, KoQCMP_EQUAL, 1, 0},
      {{eight, eight}, 0, true, 0, KoQCMP_EQUAL, 1, 0},
      {{gone, seven}, 0, true, 1, KoQCMP_EQUAL, 1, KoWARN_Q_NOT_STORED},
      {{eight, eight, seven}, 0, false, 3, KoQCMP_EQUAL, 1, 0},  // a pure count
      {{seven}, 4, true, 1, 0, 0, -2016},                         // cut short: no match, no read past it
  };
  // A condition by object id on the set compares each stored reference's id.
  const KoObjId wanted = seven.objId;
  std::vector<uint8_t> idBytes(KoTypeMgr::DiskLenGet(15, &wanted, KoDF_LITTLE, 1, KoDF_MEMORY));
  ASSERT_EQ(idBytes.size(), KoTypeMgr::Store(15, idBytes.data(), &wanted, KoDF_LITTLE, 1));
  for (const auto& [refs, expected] : {std::pair{std::vector<KoRef>{eight, seven}, 1},
                                    std::pair{std::vector<KoRef>{eight, KoRef()}, 0}}) {
    KoQTreeCond byId(holder, holder->descid, 0, 15, 1, idBytes.data(), static_cast<uint32_t>(idBytes.size()),
                     KoQCMP_EQUAL, 1, KoQCMP_EQUAL | KoQCMP_GREATER);
    int status = 0;
    EXPECT_EQ(expected, match(&byId, record(static_cast<uint32_t>(refs.size()), refs), status));
    EXPECT_EQ(0, status);
  }
  int i = 0;
  for (const auto& k : cases) {
    KoQTreeSubQuery sq(holder, holder->descid, 0, c->descid, k.matchCount, k.mcMask);
    sq.classList = both;
    if (k.withSubTree) {
      const int32_t l = 7;
      std::vector<uint8_t> d(4);
      ASSERT_EQ(4u, KoTypeMgr::Store(kLongType, d.data(), &l, KoDF_LITTLE, 1));
      sq.SetSubTree(new KoQTreeCond(c, c->descid, kPosL, kLongType, 1, d.data(), 4, KoQCMP_EQUAL, 1, 0));
    }
    int status = 0;
    const auto bytes = record(static_cast<uint32_t>(k.refs.size() + k.extraCount), k.refs);
    EXPECT_EQ(k.match, match(&sq, bytes, status)) << i;
    EXPECT_EQ(k.status, status) << i;
    ++i;
  }
}

}  // namespace
