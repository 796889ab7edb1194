#pragma once
// Drives a keyed container through entries leaving in four orders (oldest first, newest first,
// at random, and a sliding window of 50 in hand), for tests that compare it with a model: the
// caller's insert and remove keep the model, check compares the two, and halfway hooks a check
// of its own while half the entries are gone.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace kolutest {

enum class Leaving { kOldestFirst, kNewestFirst, kRandom, kWindow };

struct LeaveOrder {
  const char* name;
  Leaving order;
};

inline constexpr LeaveOrder kLeaveOrders[] = {{"oldest first", Leaving::kOldestFirst},
                                              {"newest first", Leaving::kNewestFirst},
                                              {"random", Leaving::kRandom},
                                              {"sliding window", Leaving::kWindow}};

// Window: each key in lets the one 50 before it out. Otherwise all go in, half leave in the
// order, come back (forgotten is called: they are no longer gone), then all leave.
template <class Key, class Random, class Insert, class Remove, class Check, class Halfway, class Forgotten>
void LeaveInOrder(Leaving order, const std::vector<Key>& keys, Random& random, Insert insert, Remove remove,
                  Check check, Halfway halfway, Forgotten forgotten) {
  constexpr size_t kWindowSize = 50;
  constexpr size_t kWindowCheckEvery = 61;
  constexpr size_t kCheckEvery = 97;
  std::vector<Key> leaving = keys;
  if (order == Leaving::kWindow) {
    for (size_t i = 0; i < leaving.size(); ++i) {
      insert(leaving[i]);
      if (i >= kWindowSize) remove(leaving[i - kWindowSize]);
      if (i % kWindowCheckEvery == 0) check();
    }
    check();
    return;
  }
  for (const Key& key : keys) insert(key);
  if (order == Leaving::kNewestFirst) std::reverse(leaving.begin(), leaving.end());
  if (order == Leaving::kRandom) std::shuffle(leaving.begin(), leaving.end(), random);
  const size_t half = leaving.size() / 2;
  for (size_t i = 0; i < half; ++i) {
    remove(leaving[i]);
    if (i % kCheckEvery == 0) check();
  }
  check();
  halfway();
  for (size_t i = 0; i < half; ++i) insert(leaving[i]);
  forgotten();
  check();
  for (const Key& key : leaving) remove(key);
  check();
}

}  // namespace kolutest
