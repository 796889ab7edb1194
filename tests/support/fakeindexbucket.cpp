/*
 * Keeps index trees by name and maps each slot to the name of the tree open in it. Key calls find
 * their tree through the slot, so a slot must be opened or created first, and closing the slots
 * loses no entries. Calls are logged before they are checked, so refused ones appear in the log
 * too.
 */
#include "support/fakeindexbucket.h"

#include <algorithm>

namespace kolutest {

namespace {
constexpr int kNoIndex = -2020;
constexpr int kTreeOpen = 1003;
constexpr int kNotFound = -2017;
constexpr int kDuplicate = -2019;

// The explicit length keeps zero bytes inside a key or value.
std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
}  // namespace

int FakeIndexBucket::OpenIndexTree(const char* treeName, int16_t unique, uint16_t segmentCount, IdxKeySeg* segments,
                                   int16_t* slot, int16_t create) {
  log.push_back({create ? "create" : "open", *slot, treeName, ""});
  if (*slot < 1) return kNoIndex;
  auto found = trees.find(treeName);
  if (!create) {
    if (found == trees.end()) return kNoIndex;
    const std::vector<IdxKeySeg>& stored = found->second.segments;
    // Opening hands the stored segments back to the caller, at most as many as its array holds.
    std::copy_n(stored.begin(), std::min<size_t>(stored.size(), segmentCount), segments);
    // Must be looked up before the slot is assigned below, or each open would answer 1003; only a
    // slot already in use should.
    bool already = open_.count(*slot) != 0;
    open_[*slot] = treeName;
    return already ? kTreeOpen : 0;
  }
  // Creating under an existing name replaces its uniqueness and segments but keeps its entries.
  FakeIndexTree& tree = trees[treeName];
  tree.name = treeName;
  tree.unique = unique;
  tree.segments.assign(segments, segments + segmentCount);
  open_[*slot] = treeName;
  return 0;
}

int FakeIndexBucket::InsertKey(int16_t slot, uint8_t keyLength, const uint8_t* key, uint8_t valueLength,
                               const uint8_t* value) {
  log.push_back({"insert", slot, Bytes(key, keyLength), Bytes(value, valueLength)});
  FakeIndexTree* tree = InSlot(slot);
  if (tree == nullptr) return kNoIndex;
  // The forced answer comes after the slot check, so an unopened slot still answers -2020.
  if (insertAnswer != 0) return insertAnswer;
  auto entry = std::make_pair(Bytes(key, keyLength), Bytes(value, valueLength));
  // Compares the key alone: in a unique tree (k, b) is refused once (k, a) is there, while a
  // non-unique tree takes both.
  bool taken = std::any_of(tree->entries.begin(), tree->entries.end(),
                           [&](const auto& e) { return e.first == entry.first; });
  // As the B-tree: a unique tree holds each key once, any tree each (key, value) pair once.
  if ((tree->unique && taken) || tree->entries.count(entry) != 0) return kDuplicate;
  tree->entries.insert(entry);
  return 0;
}

int FakeIndexBucket::DeleteKey(int16_t slot, uint8_t keyLength, const uint8_t* key, const uint8_t* value,
                               uint8_t valueLength) {
  log.push_back({"delete", slot, Bytes(key, keyLength), Bytes(value, valueLength)});
  FakeIndexTree* tree = InSlot(slot);
  if (tree == nullptr) return kNoIndex;
  // Key and value must both match, so deleting (k, b) leaves (k, a) in place and answers -2017.
  auto found = tree->entries.find(std::make_pair(Bytes(key, keyLength), Bytes(value, valueLength)));
  if (found == tree->entries.end()) return kNotFound;
  tree->entries.erase(found);
  return 0;
}

FakeIndexTree* FakeIndexBucket::Tree(const std::string& name) {
  auto found = trees.find(name);
  return found != trees.end() ? &found->second : nullptr;
}

FakeIndexTree* FakeIndexBucket::InSlot(int16_t slot) {
  auto open = open_.find(slot);
  return open != open_.end() ? Tree(open->second) : nullptr;
}

size_t FakeIndexBucket::Count(const std::string& what) const {
  return static_cast<size_t>(
      std::count_if(log.begin(), log.end(), [&](const FakeIndexCall& c) { return c.what == what; }));
}

}  // namespace kolutest
