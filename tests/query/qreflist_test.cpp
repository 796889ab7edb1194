// Deferred-reference lists against a plain model under random operations, and the marks an
// in-memory operand keeps on them.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kocore/koqreflist.h"
#include "kocore/koqtree.h"

namespace {

// Each distinct n gives a distinct object id, so an entry that ends up in the wrong place shows in
// a comparison. The class number cycles through 1 to 7 and is never 0; flags keep their default.
KoQueryRefEntry Entry(uint32_t n, uint16_t database, int32_t index) {
  KoQueryRefEntry e;
  e.objId = KoObjId(n, n + 1, 0);
  e.database = database;
  e.classNumber = static_cast<uint16_t>(n % 7 + 1);
  e.classVersion = 1;
  e.index = index;
  return e;
}

bool Same(const KoQueryRefEntry& a, const KoQueryRefEntry& b) {
  return a.objId == b.objId && a.database == b.database && a.classNumber == b.classNumber &&
         a.classVersion == b.classVersion && a.flags == b.flags && a.index == b.index;
}

// What the list should hold after each step. The cursor is an index into entries or
// KoQREF_NO_CURSOR, and the mark is a count of entries, never above their number.
struct Model {
  std::vector<KoQueryRefEntry> entries;
  int32_t cursor = KoQREF_NO_CURSOR;
  uint32_t mark = 0;
  uint16_t flags = 0;
};

void ExpectEqual(KoQueryRefList& list, const Model& m) {
  ASSERT_EQ(m.entries.size(), list.Count());
  ASSERT_EQ(m.cursor, list.cursor);
  ASSERT_EQ(m.mark, list.mark);
  ASSERT_EQ(m.flags, list.flags);
  for (uint32_t i = 0; i < list.Count(); ++i) {
    KoQueryRefEntry e;
    // The cast picks the base class's Get by position. Reading through it must leave the list's
    // cursor alone, since the next steps still compare that cursor with the model's.
    ASSERT_EQ(0, static_cast<LList&>(list).Get(i, &e));
    ASSERT_TRUE(Same(m.entries[i], e)) << "entry " << i;
  }
}

TEST(QueryRefList, FollowsAModelUnderRandomOperations) {
  // The fixed seed repeats the same sequence of operations on every run, so a failing step can be
  // reproduced.
  std::mt19937 rng(1607);
  KoQueryRefList list(3);
  Model m;
  uint32_t serial = 0;
  for (int step = 0; step < 6000; ++step) {
    const int n = static_cast<int>(m.entries.size());
    switch (rng() % 8) {
      case 0:
      case 1: {  // append, now and then naming another database
        const uint16_t db = rng() % 9 == 0 ? static_cast<uint16_t>(rng() % 3 + 1) : 0;
        KoQueryRefEntry e = Entry(++serial, db, static_cast<int32_t>(rng() % 50));
        ASSERT_EQ(0, list.Append(e));
        m.entries.push_back(e);
        // The flag is sticky: deleting or cutting the foreign entry does not take it back, only
        // ClearAll does.
        if (db != 0) m.flags |= KoQREFLIST_FOREIGN;
        break;
      }
      case 2: {  // get in each seek mode, in and outside the list
        const KoSeekMode mode = static_cast<KoSeekMode>(rng() % 3);
        // Ranges from -1 to n + 1, so both ends are overstepped, and an empty list is asked too.
        const int32_t pos = static_cast<int32_t>(rng() % (n + 3)) - 1;
        // The last mode counts back from the last entry: with n = 5, pos = 1 gives index 3. A seek
        // that lands outside leaves the cursor where it was.
        int64_t at = mode == KoSM_START ? pos : mode == KoSM_CURRENT ? int64_t{m.cursor} + pos : int64_t{n} - 1 - pos;
        KoQueryRefEntry e;
        const int rc = list.Get(e, pos, mode);
        if (at < 0 || at >= n) {
          ASSERT_EQ(KoQREF_END, rc);
        } else {
          ASSERT_EQ(0, rc);
          m.cursor = static_cast<int32_t>(at);
          ASSERT_TRUE(Same(m.entries[at], e));
        }
        break;
      }
      case 3: {  // update the current entry
        KoQueryRefEntry e = Entry(++serial, 0, 7);
        e.flags = KoQREF_MATCHED;
        const int rc = list.UpdateCurrent(e);
        if (m.cursor < 0) {
          ASSERT_EQ(KoQREF_END, rc);
        } else {
          ASSERT_EQ(0, rc);
          m.entries[m.cursor] = e;
        }
        break;
      }
      case 4: {  // delete the current entry
        const int rc = list.DeleteCurrent();
        if (m.cursor < 0) {
          ASSERT_EQ(KoQREF_END, rc);
        } else {
          ASSERT_EQ(0, rc);
          m.entries.erase(m.entries.begin() + m.cursor);
          // The cursor keeps its index and so names the entry that followed the deleted one; after
          // deleting the last entry there is none.
          if (m.cursor >= static_cast<int32_t>(m.entries.size())) m.cursor = KoQREF_NO_CURSOR;
          // The mark moves only when it would exceed the count: with 5 entries, a mark of 5
          // becomes 4, while a mark of 3 stays 3 even if entry 1 was deleted.
          if (m.mark > m.entries.size()) m.mark = static_cast<uint32_t>(m.entries.size());
        }
        break;
      }
      case 5:
        list.SetMark();
        m.mark = static_cast<uint32_t>(m.entries.size());
        break;
      case 6:
        list.CutToMark();
        // Entries from the mark on go and the mark itself stays, so a second cut without appends
        // changes nothing.
        if (m.entries.size() > m.mark) m.entries.resize(m.mark);
        if (m.cursor >= static_cast<int32_t>(m.entries.size())) m.cursor = KoQREF_NO_CURSOR;
        break;
      default:
        if (rng() % 40 == 0) {
          // Set to a nonzero value first, so that the reset by ClearAll can be seen.
          list.database = 3;
          list.ClearAll();
          m = Model();
          EXPECT_EQ(0, list.database);
        }
        break;
    }
    ExpectEqual(list, m);
  }
}

TEST(QueryRefList, EntryCarriesItsReference) {
  const KoRef ref(KoObjId(5, 9, 1), 2, KoClassId(12, 3));
  KoQueryRefEntry e;
  e.SetRef(ref);
  const KoRef back = e.Ref();
  EXPECT_TRUE(back == ref);
  EXPECT_EQ(12, back.classId.classNumber);
  EXPECT_EQ(3, back.classId.version);
}

TEST(QueryRefList, OperandMarksAndDropsTheEntriesOfOneObject) {
  KoQueryRefList first;
  KoQueryRefList second;
  // The empty slot in the middle must be passed over by marking, testing and dropping alike.
  KoQueryRefList* lists[] = {&first, nullptr, &second};
  KoQueryOperandObj obj;
  obj.deferred = lists;
  obj.deferredCount = 3;
  ASSERT_EQ(0, first.Append(Entry(1, 0, 0)));
  // Marks each list at its present length, so the entry appended before does not count as deferred
  // for this object.
  obj.SetObject(nullptr, 1);
  EXPECT_EQ(1, obj.index);
  EXPECT_FALSE(obj.HasDeferred());
  ASSERT_EQ(0, first.Append(Entry(2, 0, 1)));
  ASSERT_EQ(0, second.Append(Entry(3, 0, 1)));
  ASSERT_EQ(0, second.Append(Entry(4, 0, 1)));
  EXPECT_TRUE(obj.HasDeferred());
  // An object reached through a pointer keeps the marks of the scanned one.
  obj.Enter(nullptr);
  EXPECT_TRUE(obj.HasDeferred());
  // Cuts each list back to its mark: first goes from 2 entries to 1, second from 2 to 0.
  obj.DropDeferred();
  EXPECT_EQ(1u, first.Count());
  EXPECT_EQ(0u, second.Count());
  EXPECT_FALSE(obj.HasDeferred());
}

}  // namespace
