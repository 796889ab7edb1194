#pragma once
// The query suites' database, made once per suite on a real folder with the classes of
// support/queryfolder.h: the suite's fill stores its rows in one transaction, the row objects'
// references are kept in the order stored, and Item's description and the class ids are looked
// up after. ItemQ writes a prefix query on Item token by token. Used by suites that link the
// quickstart database (examples/).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kocore/kobyname.h"
#include "kocore/kogenericquery.h"
#include "kocore/koqtree.h"
#include "kocore/koquery.h"
#include "kocore/koroot.h"
#include "quickstart/quickdb.h"
#include "support/queryfolder.h"
#include "support/tmpdir.h"

namespace kolutest {

struct ItemFolder {
  TempDir dir;
  std::unique_ptr<quickstart::Database> db;
  KoMetaClass* item = nullptr;
  KoClassId itemId;
  KoClassId ownerId;
  // The references fill appended, and each one's place among them by object id (L).
  std::vector<KoRef> rows;
  std::map<uint32_t, int32_t> rowOf;
  int status = 0;

  // fill stores what the suite needs inside the transaction, appends the rows' references to
  // rows, and answers 0 or the failing status.
  using Fill = std::function<int(KoBase&, std::vector<KoRef>&)>;
  void Build(const std::string& name, const Fill& fill) {
    const std::string folder = dir.file(name);
    status = qfolder::CreateFolder(folder);
    if (status != 0) return;
    db = std::make_unique<quickstart::Database>(qfolder::factoryTable);
    status = db->Open(KoString(folder.c_str()));
    if (status != 0) return;
    KoBase& base = db->Base();
    if (base.BeginTransaction() != 1) {
      status = -1;
      return;
    }
    status = fill(base, rows);
    if (status == 0) status = base.CommitTransaction();
    for (size_t i = 0; i < rows.size(); ++i) rowOf[rows[i].objId.L] = static_cast<int32_t>(i);
    item = GetMetaClass(&base, KoString("Item"));
    itemId = GetClassId(&base, KoString("Item"));
    ownerId = GetClassId(&base, KoString("Owner"));
    if (status == 0 && item == nullptr) status = -1;
  }
};

// A suite's SetUpTestSuite: the library started under the suite's name, the folder built (its
// status tells each test whether it may run). CloseItemSuite is the TearDownTestSuite.
inline ItemFolder* OpenItemSuite(const char* name, const ItemFolder::Fill& fill) {
  auto* folder = new ItemFolder();
  if (InitKOLU(name, nullptr) <= 0) {
    folder->status = -1;
    return folder;
  }
  folder->Build(name, fill);
  return folder;
}

inline void CloseItemSuite(ItemFolder*& folder) {
  delete folder;
  folder = nullptr;
  DeinitKOLU();
}

// A prefix query on Item, written token by token; each call expects the token to be taken.
class ItemQ {
 public:
  explicit ItemQ(const ItemFolder& folder) : folder_(folder), cls_(folder.itemId), q_(cls_, KoQT_PREFIX, 0) {}
  ItemQ& Op(uint8_t op) {
    EXPECT_EQ(0, q_.SetBoolOp(op));
    return *this;
  }
  ItemQ& Const(bool value) {
    EXPECT_EQ(0, q_.SetConstant(value ? 1 : 0));
    return *this;
  }
  ItemQ& Long(uint16_t position, int32_t v, uint8_t mask, uint32_t count = 1, uint8_t countMask = 0) {
    EXPECT_EQ(0, q_.PutMember(cls_, position, qfolder::kLongType, 1, &v, mask, count, countMask));
    return *this;
  }
  ItemQ& Short(uint16_t position, int16_t v, uint8_t mask) {
    EXPECT_EQ(0, q_.PutMember(cls_, position, qfolder::kShortType, 1, &v, mask, 1, 0));
    return *this;
  }
  ItemQ& Text(const char* v, uint8_t mask) {
    KoString s(v);
    EXPECT_EQ(0, q_.PutMember(cls_, qfolder::kT, qfolder::kTextType, 1, &s, mask, 1, 0));
    return *this;
  }
  ItemQ& Date(KoDate v, uint8_t mask) {
    EXPECT_EQ(0, q_.PutMember(cls_, qfolder::kD, qfolder::kDateType, 1, &v, mask, 1, 0));
    return *this;
  }
  ItemQ& Sort(uint16_t position, char type, KoSortOp order = KoSO_ASCENDING) {
    EXPECT_EQ(0, q_.PutSortMember(cls_, position, type, 1, order));
    return *this;
  }
  // A sub-query on the owner: its w compared with v.
  ItemQ& OwnerW(int32_t v, uint8_t mask, uint32_t count = 1, uint8_t countMask = 0) {
    KoClassId owner = folder_.ownerId;
    subs_.push_back(std::make_unique<KoGenQuery>(owner, KoQT_PREFIX, 0));
    EXPECT_EQ(0, subs_.back()->PutMember(owner, qfolder::kW, qfolder::kLongType, 1, &v, mask, 1, 0));
    EXPECT_EQ(0, q_.PutSubQuery(cls_, qfolder::kOwner, subs_.back().get(), count, countMask, &owner));
    return *this;
  }
  // The compiled tree and its compile status.
  KoQTree* Compile(uint16_t& sorts, int& rc) {
    sorts = 0;
    KoQTree* tree = nullptr;
    rc = q_.Compile(folder_.item, sorts, tree);
    return tree;
  }
  // The compiled tree; a failure is reported.
  KoQTree* Compile() {
    uint16_t sorts = 0;
    int rc = 0;
    KoQTree* tree = Compile(sorts, rc);
    EXPECT_GE(rc, 0);
    return tree;
  }

 private:
  const ItemFolder& folder_;
  KoClassId cls_;
  KoGenQuery q_;
  std::vector<std::unique_ptr<KoGenQuery>> subs_;
};

}  // namespace kolutest
