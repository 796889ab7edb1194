#pragma once
// A bucket that keeps the index trees the runtime indexes open in it as plain sets of
// (key, value) byte strings (each pair at most once, as in the B-tree), and records every tree opening and every key inserted or deleted,
// so that tests can compare the calls and the index contents with what they expect.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/idxkey.h"
#include "support/fakebucket.h"

namespace kolutest {

struct FakeIndexCall {
  std::string what;  // "open", "create", "insert", "delete"
  int16_t slot = 0;
  std::string key;    // the tree name for "open" and "create"
  std::string value;
};

struct FakeIndexTree {
  std::string name;
  int16_t unique = 0;
  std::vector<IdxKeySeg> segments;
  std::multiset<std::pair<std::string, std::string>> entries;  // a pair twice only by a fault
};

class FakeIndexBucket : public FakeBucket {
 public:
  using FakeBucket::FakeBucket;

  int16_t HasIndex(int16_t slot) override { return open_.count(slot) != 0 ? 1 : 0; }
  int OpenIndexTree(const char* treeName, int16_t unique, uint16_t segmentCount, IdxKeySeg* segments,
                    int16_t* slot, int16_t create) override;
  int InsertKey(int16_t slot, uint8_t keyLength, const uint8_t* key, uint8_t valueLength,
                const uint8_t* value) override;
  int DeleteKey(int16_t slot, uint8_t keyLength, const uint8_t* key, const uint8_t* value,
                uint8_t valueLength) override;

  // The tree of that name, null when none was created.
  FakeIndexTree* Tree(const std::string& name);
  // The tree open in a slot, null when none is.
  FakeIndexTree* InSlot(int16_t slot);
  size_t Count(const std::string& what) const;
  // Forgets which trees are open (as a reopened database would), keeping their contents.
  void CloseTrees() { open_.clear(); }

  std::vector<FakeIndexCall> log;
  std::map<std::string, FakeIndexTree> trees;
  int insertAnswer = 0;  // a non-zero answer is given by every insert, which then changes nothing

 private:
  std::map<int16_t, std::string> open_;
};

}  // namespace kolutest
