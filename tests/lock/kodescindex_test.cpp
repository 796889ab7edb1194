// The descriptor lookup and the user records of a descriptor against simple models under
// random operations; descriptors leave the lookup in any order without losing the others.
#include "lock/kodescindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lock/kodesctab.h"
#include "support/fakelocksite.h"
#include "support/leaveorders.h"

namespace {

// Drives the descriptor index and the descriptor table through long random or ordered sequences
// and compares the outcome with a standard container that serves as the model. Each change goes to
// the tested object and to the model in the same step, so the two can be compared at once. The
// index tests use made-up pointers, while the table tests acquire real descriptors through a fake
// site. The random generators have fixed seeds, so a reported step can be reached again.
TEST(DescIndexTest, FollowsAMapUnderRandomInsertsAndErases) {
  // The pointers only need to be distinct; they are never followed.
  std::vector<char> storage(4096);
  // Keys that differ only in their high part share a pointer, because 1 << 48 is a multiple of
  // 4096: 5 and 5 | (1 << 48) both give &storage[5] + 1. Removal by pointer still agrees with the
  // model, as such keys are both odd or both even.
  auto fake = [&](uint64_t key) {
    return reinterpret_cast<KoSharedObjectDesc*>(&storage[key % storage.size()] + 1);
  };
  KoDescIndex index;
  std::map<uint64_t, KoSharedObjectDesc*> model;
  std::mt19937_64 rng(5);
  for (int step = 0; step < 60000; ++step) {
    // Keys from a small range collide and cluster; some differ only in their high parts.
    uint64_t key = (rng() % 700) | ((rng() % 3) << 48);
    // Insert is called only for absent keys. With two inserts tried for each erase, the index
    // drifts towards two thirds of the 2100 possible keys between bulk removals.
    if (rng() % 3 != 0) {
      if (model.count(key) == 0) {
        index.Insert(key, fake(key));
        model[key] = fake(key);
      }
    } else {
      KoSharedObjectDesc* removed = index.Erase(key);
      auto it = model.find(key);
      ASSERT_EQ(removed, it != model.end() ? it->second : nullptr) << step;
      if (it != model.end()) model.erase(it);
    }
    ASSERT_EQ(index.Size(), model.size());
    if (step % 7919 == 0) {
      // Many at once: every key with an odd low part.
      index.RemoveIf([&](KoSharedObjectDesc* d) {
        // The predicate gets no key and has to look it up in the model, so the model is trimmed
        // after RemoveIf and not before.
        for (auto& [k, v] : model) {
          if (v == d && (k & 1)) return true;
        }
        return false;
      });
      for (auto it = model.begin(); it != model.end();)
        it = (it->first & 1) ? model.erase(it) : std::next(it);
      ASSERT_EQ(index.Size(), model.size());
    }
    if (step % 1000 == 0) {
      // These probes have a zero high part; entries with other high parts are compared in the
      // ForEach pass.
      for (uint64_t probe = 0; probe < 700; ++probe) {
        auto it = model.find(probe);
        ASSERT_EQ(index.Find(probe), it != model.end() ? it->second : nullptr) << probe;
      }
      size_t visited = 0;
      index.ForEach([&](uint64_t k, KoSharedObjectDesc* d) {
        ++visited;
        EXPECT_EQ(model.at(k), d);
      });
      ASSERT_EQ(visited, model.size());
    }
  }
}

TEST(DescIndexTest, DescriptorsLeaveInAnyOrder) {
  constexpr uint64_t kHigh = uint64_t(1) << 48;
  constexpr uint64_t kDatabase = uint64_t(1) << 32;
  // Runs of ids as they are handed out; runs of two databases and two high parts side by side;
  // ids a power of two apart, whose groups pile onto few home slots.
  std::vector<uint64_t> run;
  for (uint64_t low = 1; low <= 3000; ++low) run.push_back(low);
  std::vector<uint64_t> sideBySide;
  for (uint64_t low = 1; low <= 1000; ++low) {
    sideBySide.push_back(low);
    sideBySide.push_back(low | kDatabase);
    sideBySide.push_back(low | kHigh);
  }
  std::vector<uint64_t> apart;
  // For example, low = 5 gives 0x5001. Key 0 is in this pool too.
  for (uint64_t low = 0; low < 1500; ++low) apart.push_back((low << 12) | (low & 3));
  const struct {
    const char* name;
    const std::vector<uint64_t>& keys;
  } pools[] = {{"one run", run}, {"runs side by side", sideBySide}, {"keys apart", apart}};
  std::mt19937_64 rng(31);
  for (const auto& pool : pools) {
    for (const auto& order : kolutest::kLeaveOrders) {
      SCOPED_TRACE(std::string(pool.name) + ", " + order.name);
      // A distinct pointer for every key; they are never followed.
      std::vector<char> storage(pool.keys.size() + 1);
      std::map<uint64_t, KoSharedObjectDesc*> fakes;
      for (size_t i = 0; i < pool.keys.size(); ++i)
        fakes[pool.keys[i]] = reinterpret_cast<KoSharedObjectDesc*>(&storage[i + 1]);
      auto fake = [&](uint64_t key) { return fakes.at(key); };
      KoDescIndex index;
      std::map<uint64_t, KoSharedObjectDesc*> model;
      std::vector<uint64_t> gone;
      // Departed keys are looked up as well as present ones, so both a lost entry and a leftover
      // one show.
      auto check = [&] {
        ASSERT_EQ(index.Size(), model.size());
        for (auto& [key, desc] : model) ASSERT_EQ(index.Find(key), desc) << key;
        for (uint64_t key : gone) ASSERT_EQ(index.Find(key), nullptr) << key;
      };
      auto insert = [&](uint64_t key) {
        index.Insert(key, fake(key));
        model[key] = fake(key);
      };
      auto erase = [&](uint64_t key) {
        ASSERT_EQ(index.Erase(key), fake(key)) << key;
        // The second erase must find nothing, which shows that the first one really took the entry
        // out.
        ASSERT_EQ(index.Erase(key), nullptr) << key;
        model.erase(key);
        gone.push_back(key);
      };
      // insert does not take keys out of gone, so that list must be emptied before the same keys
      // come back, or check would demand their absence.
      kolutest::LeaveInOrder(order.order, pool.keys, rng, insert, erase, check, [] {}, [&] { gone.clear(); });
    }
  }
}

TEST(DescIndexTest, TablePositionsFollowTheReferenceOrder) {
  kolutest::FakeLockSite site;
  KoObjectDescTable table(&site);
  std::vector<uint32_t> numbers = {9, 3, 70000, 1, 512};
  for (uint32_t n : numbers) {
    KoRef ref = kolutest::fakeLockRef(n);
    ref.objId.H = static_cast<uint16_t>(n == 1 ? 2 : 0);  // a high part puts it last
    KoAcquireRequest request;
    request.ref = &ref;
    request.pin = 1;
    ASSERT_EQ(table.Acquire(request), kDescCreated);
  }
  std::vector<uint32_t> seen;
  KoSharedObjectDesc* desc = nullptr;
  for (int32_t i = 0; table.GetAt(i, desc) == 0; ++i) seen.push_back(desc->GetRef()->objId.L);
  EXPECT_EQ(seen, (std::vector<uint32_t>{3, 9, 512, 70000, 1}));
  // Five entries fill positions 0 to 4, so 5 is the first position past the end. The failing call
  // also leaves desc null.
  EXPECT_EQ(table.GetAt(5, desc), kErrPastEnd);
  EXPECT_EQ(desc, nullptr);
}

// Acquire takes the client from the request, Release takes it from site.client. The model notes
// only whether a client has a record, since one Release undoes any number of pinned acquires.
TEST(UserListTest, RecordsOfManyClientsStayInSerialOrder) {
  kolutest::FakeLockSite site;
  KoObjectDescTable table(&site);
  std::vector<std::unique_ptr<KoClientSession>> sessions;
  for (int i = 0; i < 7; ++i) sessions.push_back(std::make_unique<KoClientSession>(i, "c"));
  std::mt19937 rng(3);
  KoRef ref = kolutest::fakeLockRef(1);
  std::map<uint32_t, KoClientSession*> model;
  for (int step = 0; step < 2000; ++step) {
    KoClientSession* client = sessions[rng() % sessions.size()].get();
    site.client = client;
    if (rng() % 2 == 0) {
      KoAcquireRequest request;
      request.ref = &ref;
      request.client = client;
      request.pin = 1;
      ASSERT_GE(table.Acquire(request), 0);
      model[client->GetSerial()] = client;
    } else {
      int rc = table.Release(&ref, 1);
      ASSERT_EQ(rc == 0, model.count(client->GetSerial()) == 1) << step;
      model.erase(client->GetSerial());
    }
    KoSharedObjectDesc* desc = nullptr;
    // When the last client releases, the descriptor goes too and there is no user list to compare.
    if (model.empty()) {
      ASSERT_EQ(table.Find(&ref, desc), kErrNoObjectEntry);
      continue;
    }
    ASSERT_EQ(table.Find(&ref, desc), 0);
    std::vector<KoClientRef> users;
    for (const KoObjectUser& user : desc->GetUsers()) users.push_back(user.client);
    std::vector<KoClientRef> expected;
    for (auto& [serial, session] : model) expected.push_back(session);
    ASSERT_EQ(users, expected) << step;
  }
}

}  // namespace
