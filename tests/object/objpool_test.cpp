// Record buffers and the buffer pool: pins with the keep flag, bounded reads, and the pool in
// each search mode against a simple model under random acquire, release, lookup and delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "kocore/kobase.h"
#include "object/objbuffer.h"
#include "object/objpool.h"
#include "object/objqueue.h"
#include "object/objstream.h"

namespace {

TEST(ObjBuffer, UnpinDropsTheKeepFlagAndNeverWraps) {
  struct Case {
    int pins;
    bool keep;
    uint16_t after;
  };
  for (const Case& k : {Case{1, false, 0}, Case{2, false, 1}, Case{1, true, 0}, Case{2, true, 0}, Case{3, true, 1},
                        Case{0, false, 0}}) {
    KoObjBuffer b(512, 0, 0);
    for (int i = 0; i < k.pins; ++i) {
      if (k.keep && i == k.pins - 1) {
        b.PinKeep();
      } else {
        b.Pin();
      }
    }
    EXPECT_EQ(k.after, b.Unpin()) << k.pins << (k.keep ? " kept" : "");
    EXPECT_FALSE(b.Kept());
  }
}

TEST(ObjBuffer, ReadsNothingPastTheData) {
  KoObjBuffer b(512, 4, 0);
  const int32_t v = 0x01020304;
  ASSERT_EQ(4u, b.WriteValue(&v, 2, 1, KoDF_LITTLE));
  EXPECT_EQ(4u, b.DataLength());
  const uint8_t expect[] = {0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(expect, b.Data(), 4));
  int32_t out = 0;
  EXPECT_EQ(0u, b.ReadValue(&out, 2, 1, KoDF_LITTLE));
  EXPECT_EQ(4u, b.Tell());
  b.Seek(2);
  EXPECT_EQ(0u, b.ReadValue(&out, 2, 1, KoDF_LITTLE));  // only two bytes left
  EXPECT_EQ(2u, b.Tell());
  b.Seek(0);
  EXPECT_EQ(4u, b.ReadValue(&out, 2, 1, KoDF_LITTLE));
  EXPECT_EQ(v, out);
  b.SetPrefixBlockId(0x0A0B0C0D);
  EXPECT_EQ(0x0A0B0C0Du, b.PrefixBlockId());
}

TEST(ObjBufferPool, SecondAcquireSharesTheBufferAndALowLimitFreesInsteadOfRecycling) {
  KoObjBufferPool pool;
  pool.Init(100, 0, 0, 1);
  int found = -1;
  KoObjBuffer* a = pool.Acquire(KoObjId(0, 1, 0), nullptr, 0, found, 0, KoBUF_EXACT);
  EXPECT_EQ(0, found);
  KoObjBuffer* again = pool.Acquire(KoObjId(0, 1, 0), nullptr, 0, found, 0, KoBUF_EXACT);
  EXPECT_EQ(a, again);
  EXPECT_EQ(1, found);
  EXPECT_EQ(2, a->PinCount());
  KoObjBuffer* b = pool.Acquire(KoObjId(0, 2, 0), nullptr, 0, found, 0, KoBUF_EXACT);
  KoObjBuffer* c = pool.Acquire(KoObjId(0, 3, 0), nullptr, 0, found, 0, KoBUF_EXACT);
  EXPECT_EQ(1, pool.Release(a));
  EXPECT_EQ(0, pool.Release(a));
  EXPECT_EQ(0u, pool.FreeCount());  // two others still in use: freed, not recycled
  pool.Release(b);
  pool.Release(c);
  EXPECT_EQ(1u, pool.FreeCount());
}

// A buffer the pool does not hold in use (another pool's, one already given back, one of no
// pool) is refused by Release and CommitBuffer with -502 and left as it is; neither pool changes.
TEST(ObjBufferPool, RefusesBuffersItDoesNotHold) {
  KoObjBufferPool first;
  KoObjBufferPool second;
  first.Init(512, 0, 0, 2);
  second.Init(512, 0, 0, 2);
  const int owner = 1;
  const KoObjId id(0, 9, 1);
  int found = -1;
  KoObjBuffer* mine = first.Acquire(id, &owner, 1, found, 0, KoBUF_THIS_LEVEL);
  KoObjBuffer* theirs = second.Acquire(id, &owner, 1, found, 0, KoBUF_THIS_LEVEL);
  ASSERT_NE(nullptr, mine);
  ASSERT_NE(nullptr, theirs);
  KoObjBuffer loose(512, 0, 0);
  loose.objId = id;
  loose.owner = &owner;
  loose.level = 1;
  loose.Pin();
  struct Case {
    KoObjBufferPool* pool;
    KoObjBuffer* buffer;
    const char* what;
  };
  for (const Case& k : {Case{&first, theirs, "the second pool's"}, Case{&second, mine, "the first pool's"},
                        Case{&first, &loose, "no pool's"}, Case{&second, &loose, "no pool's"}}) {
    const uint16_t pins = k.buffer->PinCount();
    EXPECT_EQ(KoERR_NOT_IN_LIST, k.pool->Release(k.buffer)) << k.what;
    EXPECT_EQ(KoERR_NOT_IN_LIST, k.pool->CommitBuffer(k.buffer, 0)) << k.what;
    EXPECT_EQ(pins, k.buffer->PinCount()) << k.what;
    EXPECT_EQ(1, k.buffer->level) << k.what;
  }
  EXPECT_EQ(1u, first.InUse());
  EXPECT_EQ(1u, second.InUse());
  EXPECT_TRUE(first.Holds(id, &owner, 1, KoBUF_THIS_LEVEL));
  EXPECT_TRUE(second.Holds(id, &owner, 1, KoBUF_THIS_LEVEL));
  // Given back, the buffer waits in the first pool's free stack and is refused from then on.
  EXPECT_EQ(0, first.Release(mine));
  EXPECT_EQ(KoERR_NOT_IN_LIST, first.Release(mine));
  EXPECT_EQ(KoERR_NOT_IN_LIST, first.CommitBuffer(mine, 0));
  EXPECT_FALSE(first.Holds(id, &owner, 1, KoBUF_THIS_LEVEL));
  EXPECT_EQ(0u, first.InUse());
  EXPECT_TRUE(second.Holds(id, &owner, 1, KoBUF_THIS_LEVEL));
  EXPECT_EQ(0, second.Release(theirs));
  EXPECT_EQ(0u, second.InUse());
}

TEST(ObjBufferPool, NestedLevelWorksOnACopyThatAbortDrops) {
  KoObjBufferPool pool;
  pool.Init(512, 0, 0, 4);
  const char owner = 0;
  int found = 0;
  KoObjBuffer* l1 = pool.Acquire(KoObjId(0, 9, 0), &owner, 1, found, 0, KoBUF_THIS_LEVEL);
  const int32_t v = 77;
  l1->WriteValue(&v, 2, 1, KoDF_LITTLE);
  KoObjBuffer* l2 = pool.Acquire(KoObjId(0, 9, 0), &owner, 2, found, 0, KoBUF_COPY_LOWER);
  ASSERT_NE(l1, l2);
  EXPECT_EQ(1, found);
  EXPECT_EQ(4u, l2->DataLength());
  const int32_t w = 88;
  l2->Seek(0);
  l2->WriteValue(&w, 2, 1, KoDF_LITTLE);
  pool.DropAbove(1);
  EXPECT_EQ(1u, pool.InUse());
  int32_t out = 0;
  l1->Seek(0);
  l1->ReadValue(&out, 2, 1, KoDF_LITTLE);
  EXPECT_EQ(77, out);
}

// The model: every in-use buffer with its key, pins and deleted mark, newest last among equal
// keys. Modes as the pool documents them.
struct ModelBuf {
  KoObjBuffer* real;
  uint32_t id;
  int owner;
  uint16_t level;
  int pins;
  bool deleted;
};

struct Model {
  std::vector<ModelBuf> bufs;

  // Newest last among equal keys: ordered as the pool's list is.
  void Sort() {
    std::stable_sort(bufs.begin(), bufs.end(), [](const ModelBuf& a, const ModelBuf& b) {
      const int oa = a.level > 0 ? a.owner + 1 : 0;
      const int ob = b.level > 0 ? b.owner + 1 : 0;
      return a.id != b.id ? a.id < b.id : oa != ob ? oa < ob : a.level < b.level;
    });
  }

  ModelBuf* Exact(uint32_t id, int owner, uint16_t level) {
    ModelBuf* hit = nullptr;
    for (ModelBuf& b : bufs) {
      if (b.id == id && b.level == level && (level == 0 || b.owner == owner)) {
        hit = &b;
      }
    }
    return hit;
  }
  ModelBuf* Lower(uint32_t id, int owner, uint16_t level) {
    ModelBuf* best = nullptr;
    ModelBuf* zero = nullptr;
    for (ModelBuf& b : bufs) {
      if (b.id != id) continue;
      if (b.level == 0) {
        zero = &b;
      } else if (b.owner == owner && b.level < level && (best == nullptr || b.level >= best->level)) {
        best = &b;
      }
    }
    return best != nullptr ? best : zero;
  }
  // What Acquire must give: an existing buffer, none (nullptr with deleted true), or a new one.
  struct Want {
    ModelBuf* existing;
    bool none;
    uint16_t newLevel;
    bool copied;
  };
  Want Predict(uint32_t id, int owner, uint16_t level, int mode) {
    ModelBuf* hit = Exact(id, owner, level);
    if (hit == nullptr && mode != KoBUF_THIS_LEVEL && level != 0) {
      hit = Lower(id, owner, level);
    }
    if (hit != nullptr) {
      if (hit->deleted) {
        if (mode == KoBUF_THIS_LEVEL && hit->level == level) {
          hit->deleted = false;
          return {hit, false, 0, false};
        }
        if (mode != KoBUF_EXACT) {
          return {nullptr, true, 0, false};
        }
        return {hit, false, 0, false};
      }
      if (!(mode == KoBUF_COPY_LOWER && hit->level < level)) {
        return {hit, false, 0, false};
      }
    }
    const bool keepsLevel = mode == KoBUF_COPY_LOWER || mode == KoBUF_THIS_LEVEL;
    const bool copied = mode == KoBUF_COPY_LOWER && (hit != nullptr || Lower(id, owner, level) != nullptr);
    return {nullptr, false, static_cast<uint16_t>(keepsLevel ? level : 0), copied};
  }
};

// Thousands of objects grow the pool's id table and their release shrinks it again: every buffer
// still in use is found whatever was taken out around it, and none of those given back.
TEST(ObjBufferPool, FindsEveryBufferInUseWhileTheTableGrowsAndShrinks) {
  KoObjBufferPool pool;
  pool.Init(512, 4, 0, 0);
  constexpr uint32_t kObjects = 3000;
  const auto idOf = [](uint32_t k) { return KoObjId(0, k * 7919u, static_cast<uint16_t>(k % 5)); };
  std::vector<KoObjBuffer*> held(kObjects);
  for (uint32_t k = 0; k < kObjects; ++k) {
    int found = -1;
    held[k] = pool.Acquire(idOf(k), nullptr, 0, found, 0, KoBUF_EXACT);
    ASSERT_NE(nullptr, held[k]);
    ASSERT_EQ(0, found);
  }
  std::vector<uint32_t> order(kObjects);
  for (uint32_t k = 0; k < kObjects; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), std::mt19937(77));
  std::vector<bool> released(kObjects, false);
  for (uint32_t n = 0; n < kObjects; ++n) {
    ASSERT_EQ(0, pool.Release(held[order[n]]));
    released[order[n]] = true;
    if (n % 97 != 0 && n + 1 != kObjects) continue;
    for (uint32_t k = 0; k < kObjects; ++k) {
      ASSERT_EQ(!released[k], pool.Holds(idOf(k), nullptr, 0, KoBUF_EXACT)) << n << " " << k;
    }
  }
  EXPECT_EQ(0u, pool.InUse());
}

TEST(ObjBufferPool, MatchesTheModelUnderRandomOperations) {
  for (uint16_t limit : {0, 2, 8}) {
    std::mt19937 rng(1234 + limit);
    KoObjBufferPool pool;
    pool.Init(512, 4, 0, limit);
    Model model;
    const int owners[2] = {1, 2};
    // Ids of both halves, so that the table's hash sees the high part too.
    const auto idOf = [](uint32_t id) { return KoObjId(0, id, static_cast<uint16_t>(id % 3)); };
    for (int step = 0; step < 3000; ++step) {
      const int op = static_cast<int>(rng() % 12);
      if (op < 5 || model.bufs.empty()) {
        // Mostly a few objects with many buffers each; now and then one of many, so that the
        // pool's table grows and its probe runs close up again.
        const uint32_t id = rng() % 4 != 0 ? 1 + rng() % 4 : 1 + rng() % 300;
        const int owner = static_cast<int>(rng() % 2);
        const uint16_t level = static_cast<uint16_t>(rng() % 3);
        const int modes[] = {KoBUF_EXACT, KoBUF_COPY_LOWER, KoBUF_THIS_LEVEL, KoBUF_AT_OR_BELOW};
        const int mode = modes[rng() % 4];
        Model::Want want = model.Predict(id, owner, level, mode);
        int found = -1;
        KoObjBuffer* got = pool.Acquire(idOf(id), &owners[owner], level, found, 0, mode);
        if (want.none) {
          ASSERT_EQ(nullptr, got) << step;
          ASSERT_EQ(0, found);
        } else if (want.existing != nullptr) {
          ASSERT_EQ(want.existing->real, got) << step << " mode " << mode;
          ASSERT_EQ(1, found);
          ++want.existing->pins;
        } else {
          ASSERT_NE(nullptr, got) << step;
          for (const ModelBuf& b : model.bufs) {
            ASSERT_NE(b.real, got) << step;
          }
          ASSERT_EQ(want.newLevel, got->level) << step;
          ASSERT_EQ(want.copied ? 1 : 0, found) << step << " mode " << mode;
          model.bufs.push_back({got, id, owner, got->level, 1, false});
          model.Sort();
        }
      } else if (op < 8) {
        ModelBuf& b = model.bufs[rng() % model.bufs.size()];
        KoObjBuffer* real = b.real;
        --b.pins;
        const int left = pool.Release(real);
        ASSERT_EQ(b.pins, left) << step;
        if (b.pins == 0) {
          model.bufs.erase(model.bufs.begin() + (&b - model.bufs.data()));
        }
      } else if (op == 8) {
        ModelBuf& b = model.bufs[rng() % model.bufs.size()];
        b.deleted = true;
        b.real->deleted = 1;
      } else if (op == 9) {
        // A committed buffer goes after every other buffer of its new key.
        const size_t at = rng() % model.bufs.size();
        ModelBuf b = model.bufs[at];
        if (b.level == 0) continue;
        b.level = static_cast<uint16_t>(rng() % b.level);
        ASSERT_EQ(0, pool.CommitBuffer(b.real, b.level)) << step;
        model.bufs.erase(model.bufs.begin() + static_cast<std::ptrdiff_t>(at));
        model.bufs.push_back(b);
        model.Sort();
      } else if (op == 10) {
        const uint32_t id = rng() % 2 != 0 ? 1 + rng() % 4 : 1 + rng() % 300;
        const int owner = static_cast<int>(rng() % 2);
        const uint16_t level = static_cast<uint16_t>(rng() % 3);
        ModelBuf* hit = model.Exact(id, owner, level);
        if (hit == nullptr && level != 0) {
          hit = model.Lower(id, owner, level);
        }
        KoObjectDesc* tag = hit != nullptr && !hit->deleted ? reinterpret_cast<KoObjectDesc*>(hit->real) : nullptr;
        for (ModelBuf& b : model.bufs) {
          b.real->objectState = reinterpret_cast<KoObjectDesc*>(b.real);
        }
        ASSERT_EQ(tag, pool.Lookup(idOf(id), &owners[owner], level)) << step;
        for (ModelBuf& b : model.bufs) {
          b.real->objectState = nullptr;
        }
      } else if (rng() % 8 != 0) {
        continue;
      } else if (rng() % 2 == 0) {
        // A whole commit down to a level: every buffer above it comes down, each behind the
        // buffers of the key it joins.
        const uint16_t level = static_cast<uint16_t>(rng() % 2);
        pool.CommitAll(level);
        for (ModelBuf& b : model.bufs) {
          b.level = std::min(b.level, level);
        }
        model.Sort();
      } else {
        // An abort down to a level lets go of one pin of every buffer above it.
        const uint16_t level = static_cast<uint16_t>(rng() % 2);
        pool.DropAbove(level);
        for (size_t i = model.bufs.size(); i-- > 0;) {
          ModelBuf& b = model.bufs[i];
          if (b.level > level && --b.pins == 0) {
            model.bufs.erase(model.bufs.begin() + static_cast<std::ptrdiff_t>(i));
          }
        }
      }
      ASSERT_EQ(model.bufs.size(), pool.InUse()) << step;
      for (const ModelBuf& b : model.bufs) {
        ASSERT_EQ(b.pins, b.real->PinCount()) << step;
      }
    }
    ASSERT_LE(pool.FreeCount(), static_cast<size_t>(limit));
  }
}



TEST(ObjStream, LoadKeepsAHeldBufferAndAnswersDeletedObjects) {
  KoObjBufferPool pool;
  pool.Init(512, 0, 0, 4);
  KoBase base;
  const KoRef ref(KoObjId(0, 7, 0), 0, KoClassId(100, 0));
  KoObjStream writer(&base, 0);
  int found = 0;
  ASSERT_EQ(0, writer.OpenNew(&pool, ref, 2, 10, found, nullptr, 0));
  EXPECT_EQ(10 + 12 + 12, writer.End());
  EXPECT_EQ(12, writer.Position());
  EXPECT_EQ(0, writer.Seek(writer.End()));
  EXPECT_EQ(KoERR_BUFFER_CORRUPT, writer.Seek(writer.End() + 1));
  EXPECT_EQ(KoERR_BUFFER_CORRUPT, writer.Seek(-1));
  writer.Release();  // positions the buffer at its end; the pool frees it (pin 0)

  KoObjStream reader(&base, 3);
  int bufferFound = -1;
  ASSERT_EQ(0, reader.Load(&pool, found, ref.objId, bufferFound, 0, KoBUF_AT_OR_BELOW, nullptr));
  EXPECT_EQ(0, bufferFound);
  EXPECT_EQ(0, reader.End());
  ASSERT_EQ(0, reader.Load(&pool, found, ref.objId, bufferFound, 0, KoBUF_AT_OR_BELOW, nullptr));
  EXPECT_EQ(1, found);
  EXPECT_EQ(1, reader.Buffer()->PinCount());  // the held buffer was kept, not pinned again
  reader.Buffer()->deleted = 1;
  KoObjStream other(&base, 3);
  EXPECT_EQ(KoERR_OBJ_DELETED, other.Load(&pool, found, ref.objId, bufferFound, 0, KoBUF_AT_OR_BELOW, nullptr));
  EXPECT_EQ(nullptr, other.Buffer());
}

TEST(ObjBufferQueue, CarriesBuffersFirstInFirstOutWithTheirEnds) {
  KoObjBufferPool pool;
  pool.Init(512, 0, 0, 4);
  KoBase base;
  KoObjBufferQueue queue(&pool);
  for (uint32_t id : {1u, 2u}) {
    KoObjStream s(&base, 0);
    int found = 0;
    ASSERT_EQ(0, s.OpenNew(&pool, KoRef(KoObjId(0, id, 0), 0, KoClassId(100, 0)), 0, id * 4, found, nullptr, 0));
    ASSERT_EQ(0, queue.Put(s));
  }
  EXPECT_EQ(2u, pool.InUse());  // the queue keeps them pinned after their streams closed
  KoObjStream reader(&base, 3);
  ASSERT_EQ(0, queue.Get(reader));
  EXPECT_EQ(1u, reader.Buffer()->objId.L);
  EXPECT_EQ(12 + 4 + 4, reader.End());
  ASSERT_EQ(0, queue.Get(reader));
  EXPECT_EQ(2u, reader.Buffer()->objId.L);
  EXPECT_EQ(12 + 4 + 8, reader.End());
  EXPECT_EQ(1u, pool.InUse());
  EXPECT_EQ(KoERR_SEEK_END, queue.Get(reader));
  reader.Release();
  EXPECT_EQ(0u, pool.InUse());
}

}  // namespace
