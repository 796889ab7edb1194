// The nested-transaction action log against a recording bucket: which stores and deletes reach
// the bucket at the outermost commit, what inner commits fold together and what aborts undo.
#include "tx/actionlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/fakebucket.h"

namespace {

// Descriptors are one record per object and level, each pointing at the one below; streams
// carry the record image as text. Both travel through the log as opaque pointers.
struct FakeDesc {
  uint32_t object;
  int level;
  FakeDesc* below;
};

struct FakeStream {
  std::string image;
  int pendingDelete = 0;
};

class FakeHost : public KoTxActionHost {
 public:
  KoRecStream* CopyStream(KoRecStream* stream, int pendingDelete) override {
    auto* copy = new FakeStream(*fromStream(stream));
    copy->pendingDelete = pendingDelete;
    flagsGiven.push_back(pendingDelete);
    ++liveCopies;
    return reinterpret_cast<KoRecStream*>(copy);
  }
  void FreeStream(KoRecStream* copy) override {
    delete fromStream(copy);
    --liveCopies;
  }
  int CommitBuffer(KoRecStream*, int) override { return 0; }
  KoObjectDesc* EndLevel(KoObjectDesc* desc, KoRecStream*, int level, int commit) override {
    FakeDesc* d = fromDesc(desc);
    events.push_back((commit ? "commit " : "abort ") + std::to_string(d->object) + "@" + std::to_string(d->level) +
                     ">" + std::to_string(level));
    return reinterpret_cast<KoObjectDesc*>(d->below);
  }
  int LevelOf(KoObjectDesc* desc) override { return fromDesc(desc)->level; }
  int StoreObject(KoBucket* bucket, KoRecStream* stream, KoRef& ref, KoObjectDesc*) override {
    return static_cast<kolutest::FakeBucket*>(bucket)->StoreObject(ref, fromStream(stream)->image);
  }
  int DeleteObject(KoBucket* bucket, KoRef& ref, KoObjectDesc*) override {
    return static_cast<kolutest::FakeBucket*>(bucket)->DeleteObject(ref);
  }
  int Release(const KoRef& ref, KoObjectDesc* desc) override {
    events.push_back("release " + std::to_string(ref.objId.L) + "@" + std::to_string(fromDesc(desc)->level));
    return 0;
  }

  static FakeStream* fromStream(KoRecStream* s) { return reinterpret_cast<FakeStream*>(s); }
  static FakeDesc* fromDesc(KoObjectDesc* d) { return reinterpret_cast<FakeDesc*>(d); }

  int liveCopies = 0;
  std::vector<int> flagsGiven;
  std::vector<std::string> events;
};

// What a small transaction may leave held in the log (object-map buckets and slots together).
constexpr size_t kBoundedRoom = 4096;

class ActionLogTest : public ::testing::Test {
 protected:
  // The object's descriptor at a level (made with those below it on first use).
  KoObjectDesc* desc(uint32_t object, int level) {
    auto& chain = descs_[object];
    while (int(chain.size()) <= level)
      chain.push_back(std::make_unique<FakeDesc>(
          FakeDesc{object, int(chain.size()), chain.empty() ? nullptr : chain.back().get()}));
    return reinterpret_cast<KoObjectDesc*>(chain[level].get());
  }
  KoRecStream* stream(const std::string& image) {
    streams_.push_back(std::make_unique<FakeStream>(FakeStream{image, 0}));
    return reinterpret_cast<KoRecStream*>(streams_.back().get());
  }
  static KoRef ref(uint32_t object, uint32_t block = 0) { return KoRef(KoObjId(block, object, 0), 0, KoClassId(100, 1)); }
  int store(int level, uint32_t object, const std::string& image, uint32_t block = 0) {
    return log_.RecordStore(level, &bucket_, stream(image), ref(object, block), desc(object, level));
  }
  int remove(int level, uint32_t object) {
    return log_.RecordDelete(level, &bucket_, stream(""), ref(object), desc(object, level));
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& c : bucket_.calls) out.push_back(c.what + " " + std::to_string(c.ref.objId.L) + " " + c.image);
    return out;
  }

  FakeHost host_;
  kolutest::FakeBucket bucket_{nullptr, 100};
  KoTxActionLog log_{&host_};
  std::map<uint32_t, std::vector<std::unique_ptr<FakeDesc>>> descs_;
  std::vector<std::unique_ptr<FakeStream>> streams_;
};

TEST_F(ActionLogTest, OutermostCommitStoresEachObjectOnceWithItsNewestImage) {
  ASSERT_EQ(store(1, 7, "first"), 0);
  ASSERT_EQ(store(1, 8, "other"), 0);
  // A later store may carry another block id: the object is the same.
  ASSERT_EQ(store(1, 7, "second", 99), 0);
  ASSERT_EQ(log_.CommitToLevel(0), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"store 8 other", "store 7 second"}));
  EXPECT_EQ(log_.size(), 0u);
  EXPECT_EQ(host_.liveCopies, 0);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"commit 8@1>0", "release 8@0", "commit 7@1>0", "release 7@0"}));
}

TEST_F(ActionLogTest, InnerCommitKeepsOnlyTheNewestActionAtTheLevelBelow) {
  ASSERT_EQ(store(1, 3, "kept"), 0);
  ASSERT_EQ(store(2, 5, "image"), 0);
  ASSERT_EQ(remove(2, 5), 0);
  ASSERT_EQ(log_.CommitToLevel(1), 0);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_.at(1).kind(), kTxActionDelete);
  EXPECT_EQ(log_.at(1).level(), 1);
  EXPECT_EQ(log_.at(0).kind(), kTxActionStore);
  EXPECT_TRUE(bucket_.calls.empty());
  ASSERT_EQ(log_.CommitToLevel(0), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"store 3 kept", "delete 5 "}));
}

TEST_F(ActionLogTest, AbortUndoesEachObjectOfTheLevelOnceAndLeavesTheLevelBelow) {
  ASSERT_EQ(store(1, 1, "outer"), 0);
  ASSERT_EQ(store(2, 2, "a"), 0);
  ASSERT_EQ(store(2, 2, "b"), 0);
  ASSERT_EQ(remove(2, 3), 0);
  log_.AbortToLevel(1);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_.at(0).level(), 1);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"abort 3@2>1", "abort 2@2>1"}));
  EXPECT_EQ(host_.liveCopies, 1);
  // The outermost abort ends the client's use of every object.
  host_.events.clear();
  log_.AbortToLevel(0);
  EXPECT_EQ(log_.size(), 0u);
  EXPECT_EQ(host_.events, (std::vector<std::string>{"abort 1@1>0", "release 1@0"}));
  EXPECT_EQ(host_.liveCopies, 0);
  EXPECT_TRUE(bucket_.calls.empty());
}

TEST_F(ActionLogTest, BucketAnswersDecideTheCommitsResult) {
  struct Case {
    const char* name;
    int storeAnswer;
    int deleteAnswer;
    int result;
  } cases[] = {
      {"all succeed", 0, 0, 0},
      {"object already gone", 0, kTxActionObjectGone, 0},
      {"failed store is answered although the delete after it succeeds", -311, 0, -311},
      {"failed delete", 0, -2998, -2998},
  };
  for (const Case& c : cases) {
    bucket_.calls.clear();
    bucket_.storeAnswer = c.storeAnswer;
    bucket_.deleteAnswer = c.deleteAnswer;
    ASSERT_EQ(store(1, 10, "x"), 0);
    ASSERT_EQ(remove(1, 11), 0);
    EXPECT_EQ(log_.CommitToLevel(0), c.result) << c.name;
    EXPECT_EQ(bucket_.calls.size(), 2u) << c.name;
    EXPECT_EQ(log_.size(), 0u) << c.name;
  }
}

TEST_F(ActionLogTest, AnActionSeveralLevelsDeepIsStillCarriedOut) {
  ASSERT_EQ(store(3, 4, "deep"), 0);
  ASSERT_EQ(log_.CommitToLevel(0), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"store 4 deep"}));
  EXPECT_EQ(host_.events,
            (std::vector<std::string>{"commit 4@3>0", "commit 4@2>0", "commit 4@1>0", "release 4@0"}));
}

TEST_F(ActionLogTest, StoreAndDeleteCopiesCarryThePendingDeleteFlag) {
  ASSERT_EQ(store(1, 1, "s"), 0);
  ASSERT_EQ(remove(1, 2), 0);
  EXPECT_EQ(host_.flagsGiven, (std::vector<int>{0, 1}));
  // The copies are the log's own: the caller's streams are untouched.
  for (auto& s : streams_) EXPECT_EQ(s->pendingDelete, 0);
  EXPECT_EQ(host_.liveCopies, 2);
}

// A big transaction ended by a commit or an abort leaves the log no bigger than a small one
// does: what it keeps is walked again by every later commit.
TEST_F(ActionLogTest, ABigTransactionLeavesNoRoomBehindAfterItsEnd) {
  constexpr uint32_t kBig = 20000;
  log_.CommitToLevel(0);
  const size_t fresh = log_.HeldRoom();
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    for (uint32_t object = 1; object <= kBig; ++object)
      ASSERT_EQ(object % 2 ? store(1, object, "x") : remove(1, object), 0);
    ASSERT_GT(log_.HeldRoom(), size_t(kBig));
    if (commit)
      ASSERT_EQ(log_.CommitToLevel(0), 0);
    else
      log_.AbortToLevel(0);
    EXPECT_EQ(log_.size(), 0u);
    EXPECT_EQ(host_.liveCopies, 0);
    EXPECT_LE(log_.HeldRoom(), fresh + kBoundedRoom);
    // A small transaction afterwards works with the room given back.
    ASSERT_EQ(store(1, kBig + 1, "small"), 0);
    ASSERT_EQ(log_.CommitToLevel(0), 0);
    EXPECT_EQ(calls().back(), "store " + std::to_string(kBig + 1) + " small");
    EXPECT_LE(log_.HeldRoom(), fresh + kBoundedRoom);
  }
}

}  // namespace

// Random stores, deletes, nested commits and aborts against a model holding, per level, each
// object's newest action: the outermost commit must carry out exactly the model's survivors, in
// the order their newest actions were recorded, and give back every stream copy.
TEST_F(ActionLogTest, RandomNestingMatchesAModelOfNewestActionsPerLevel) {
  struct Action {
    uint64_t seq;
    std::string call;
  };
  std::mt19937 random(14);
  for (int run = 0; run < 40; ++run) {
    std::vector<std::map<uint32_t, Action>> model(2);  // index: level; level 0 unused
    int level = 1;
    uint64_t seq = 0;
    bucket_.calls.clear();
    for (int step = 0; step < 200; ++step) {
      uint32_t object = random() % 12;
      switch (random() % 6) {
        case 0:
        case 1: {
          std::string image = std::string("i").append(std::to_string(seq));  // gcc 12 -O2 warns wrongly on "i" + ...
          ASSERT_EQ(store(level, object, image), 0);
          model[level][object] = {seq++, "store " + std::to_string(object) + " " + image};
          break;
        }
        case 2:
          ASSERT_EQ(remove(level, object), 0);
          model[level][object] = {seq++, "delete " + std::to_string(object) + " "};
          break;
        case 3:
          if (level < 5) ++level, model.emplace_back();
          break;
        case 4:
          if (level > 1) {
            ASSERT_EQ(log_.CommitToLevel(level - 1), 0);
            for (auto& [o, a] : model[level]) model[level - 1][o] = a;
            model.pop_back(), --level;
          }
          break;
        default:
          if (level > 1) {
            log_.AbortToLevel(level - 1);
            model.pop_back(), --level;
          }
          break;
      }
    }
    while (level > 1) {
      ASSERT_EQ(log_.CommitToLevel(level - 1), 0);
      for (auto& [o, a] : model[level]) model[level - 1][o] = a;
      model.pop_back(), --level;
    }
    ASSERT_EQ(log_.CommitToLevel(0), 0);
    std::vector<Action> survivors;
    for (auto& [o, a] : model[1]) survivors.push_back(a);
    std::sort(survivors.begin(), survivors.end(), [](const Action& a, const Action& b) { return a.seq < b.seq; });
    std::vector<std::string> want;
    for (auto& a : survivors) want.push_back(a.call);
    ASSERT_EQ(calls(), want) << "run " << run;
    EXPECT_EQ(log_.size(), 0u);
    EXPECT_EQ(host_.liveCopies, 0);
  }
}
