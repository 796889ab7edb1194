#include "index/idxprivate.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <map>
#include <memory_resource>
#include <new>
#include <set>
#include <utility>

#include "index/idxformat.h"
#include "tx/kotxmgr.h"

using Bytes = KoTxBytes;

namespace {
const uint8_t* u8(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }
uint8_t* u8(Bytes& b) { return reinterpret_cast<uint8_t*>(b.data()); }
// Probes of the value order: below and above every value of a key.
Bytes lowestValue(size_t n) { return Bytes(n, '\0'); }
Bytes highestValue(size_t n) { return Bytes(n, char(0xFF)); }
// Overwrites b with n bytes; bytes of the length b already has go in without the string's
// general replace.
void assignBytes(Bytes& b, const uint8_t* p, size_t n) {
  if (b.size() == n)
    std::memcpy(b.data(), p, n);
  else
    b.assign(reinterpret_cast<const char*>(p), n);
}
}  // namespace

// One pair a client touched: its identity (the key, and in a tree with duplicate keys the
// value too) and its versions, one per level it was changed at, the newest last.
struct KoTxIndexFile::Pair {
  struct Version {
    int16_t level;
    bool visible;
    Bytes value;
  };
  // Most pairs are changed at one level only: the newest version is kept inline.
  class Versions {
   public:
    bool empty() const { return !hasTop_; }
    bool single() const { return hasTop_ && older_.empty(); }
    Version& back() { return top_; }
    const Version& back() const { return top_; }
    void push_back(Version v) {
      if (hasTop_) older_.push_back(std::move(top_));
      top_ = std::move(v);
      hasTop_ = true;
    }
    void pop_back() {
      assert(hasTop_);
      if (older_.empty()) {
        hasTop_ = false;
        return;
      }
      top_ = std::move(older_.back());
      older_.pop_back();
    }

   private:
    Version top_{0, false, Bytes()};
    bool hasTop_ = false;
    std::vector<Version> older_;
  };
  // The stored pair's value when the pair was in the file (kept apart: most pairs are new), made
  // in the lists' arena: a transaction that deletes many stored pairs took a heap block for each.
  Bytes* storedValue = nullptr;
  Versions versions;

  Pair() = default;
  Pair(Pair&& other) noexcept : storedValue(std::exchange(other.storedValue, nullptr)), versions(std::move(other.versions)) {}
  Pair& operator=(Pair&&) = delete;
  ~Pair() {
    if (storedValue) std::destroy_at(storedValue);
  }

  bool inFile() const { return storedValue != nullptr; }
  bool visible() const { return versions.empty() ? inFile() : versions.back().visible; }
  const Bytes& value() const { return versions.empty() ? *storedValue : versions.back().value; }
  // What the pair adds to the stored key count in the merged view.
  int contribution() const { return visible() == inFile() ? 0 : (visible() ? 1 : -1); }
};

struct PairId {
  // A whole object-id key of a tree ordered by object ids: kIdentified with the key's identity,
  // which orders the pair without a look at the key's bytes (a search of a large list then reads
  // one word of each node it passes); 0 for any other key. Only a speed-up: a pair without it
  // compares by its bytes, in the same order.
  static constexpr uint64_t kIdentified = uint64_t(1) << 63;
  uint64_t ident = 0;
  // A rekey or a refill rewrites bytes of the key or value that its tree's order ignores, in place.
  mutable Bytes key;
  mutable Bytes value;
};

// A pair's identity seen in place, for searches that would otherwise copy key and value.
struct PairView {
  const Bytes& key;
  const Bytes& value;
};

// The key order of a tree, as IdxTreeDesc::CompareKeys gives it. A key of one fixed segment
// (the usual index key) is compared here directly, the same way, without the general walk.
struct KeyOrder {
  explicit KeyOrder(const IdxTreeDesc* d) : desc(d) {
    if (d->segs.size() == 1 && d->segs[0].type != idx::kSegCompound && !(d->segs[0].flags & idx::kSegVariable))
      single = &d->segs[0];
    objIds = single && d->objIdKeys;
  }
  // PairId::ident of a key: whole object-id keys (the lists' usual keys) compare by it in line,
  // as operator() compares them.
  uint64_t identOf(const Bytes& key) const {
    if (!objIds || key.size() < IdxTreeDesc::kObjIdWidth) return 0;
    return PairId::kIdentified | desc->ObjIdIdentity(u8(key));
  }
  PairId idOf(Bytes key, Bytes value) const {
    const uint64_t ident = identOf(key);
    return PairId{ident, std::move(key), std::move(value)};
  }
  int operator()(uint32_t la, const uint8_t* a, uint32_t lb, const uint8_t* b) const {
    if (!single) return desc->CompareKeys(la, a, lb, b);
    if (desc->objIdKeys && la >= IdxTreeDesc::kObjIdWidth && lb >= IdxTreeDesc::kObjIdWidth)
      return desc->CompareObjIdKeys(a, b);
    uint32_t ca = std::min<uint32_t>(single->length, la), cb = std::min<uint32_t>(single->length, lb);
    int r = 0;
    if (ca && cb) {
      int status = 0;
      if (single->cmp) {
        r = single->cmp(desc->byteOrder, ca, a, cb, b, single->count, status);
      } else {
        r = std::memcmp(a, b, std::min(ca, cb));
        if (r == 0) r = ca < cb ? -1 : (ca > cb ? 1 : 0);
      }
    } else if (ca || cb) {
      r = ca ? 1 : -1;
    }
    if ((single->flags & idx::kSegDescending) && r) r = -r;
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  const IdxTreeDesc* desc;
  const IdxKeySeg* single = nullptr;
  bool objIds = false;
};

struct KoTxIndexFile::PairLess {
  const KeyOrder* order;
  bool dups;
  using is_transparent = void;
  uint64_t identOf(const PairId& a) const { return a.ident; }
  uint64_t identOf(const PairView& a) const { return order->identOf(a.key); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const uint64_t x = identOf(a), y = identOf(b);
    if (x && y) {
      if (x != y || !dups) return x < y;
      return order->desc->CompareValues(u8(a.value), u8(b.value)) < 0;
    }
    int c = (*order)(uint32_t(a.key.size()), u8(a.key), uint32_t(b.key.size()), u8(b.key));
    if (c != 0 || !dups) return c < 0;
    return order->desc->CompareValues(u8(a.value), u8(b.value)) < 0;
  }
};

struct KoTxIndexFile::TreeChanges {
  explicit TreeChanges(const IdxTree* tree)
      : stored(tree),
        desc(&tree->desc()),
        dups(desc->flags & idx::kTreeDuplicates),
        order(desc),
        pairs(PairLess{&order, dups}, &arena),
        shown(ShownLess{PairLess{&order, dups}}, &arena),
        lowest(lowestValue(desc->valueSize)),
        highest(highestValue(desc->valueSize)) {}
  const IdxTree* stored;
  const IdxTreeDesc* desc;
  bool dups;
  KeyOrder order;
  // The pairs of one transaction live in one arena, given back whole when the lists empty.
  std::pmr::monotonic_buffer_resource arena;
  using Pairs = std::pmr::map<PairId, Pair, PairLess>;
  Pairs pairs;
  // Each version a pair was given, with its level, in level order: committing or aborting a
  // level visits only the pairs changed above the level that remains.
  struct Recent {
    int16_t level;
    Pairs::iterator pair;
  };
  std::vector<Recent> recent;
  // The visible private pairs in key order: a cursor steps over the client's deletes without
  // visiting them one by one.
  struct ShownLess {
    PairLess less;
    using is_transparent = void;
    bool operator()(Pairs::iterator a, Pairs::iterator b) const { return less(a->first, b->first); }
    template <class K>
    bool operator()(Pairs::iterator a, const K& b) const {
      return less(a->first, b);
    }
    template <class K>
    bool operator()(const K& a, Pairs::iterator b) const {
      return less(a, b->first);
    }
  };
  std::pmr::set<Pairs::iterator, ShownLess> shown;
  // Probes of the value order: below and above every value of a key.
  const Bytes lowest, highest;
  int32_t delta = 0;        // merged key count minus stored key count
  int32_t storedPairs = 0;  // touched pairs that were in the file
  // The pair rekeyed last: a commit rekeys the pairs in the order they were stored, so the
  // next one usually follows it. Valid until a pair is erased.
  Pairs::iterator rekeyed;
  bool rekeyedValid = false;
  // Where the last search of a key found its place in pairs: a delete under the cursor that
  // search placed goes there without a search of its own. Checked against its neighbours
  // before use; valid until a pair is erased.
  Pairs::iterator sought;
  bool soughtValid = false;

  void forgetPlaces() { rekeyedValid = soughtValid = false; }
  void clear() {
    forgetPlaces();
    recent.clear();
    shown.clear();
    pairs.clear();
    arena.release();
    delta = 0;
    storedPairs = 0;
  }

  int compareKeys(const Bytes& a, const Bytes& b) const {
    return order(uint32_t(a.size()), u8(a), uint32_t(b.size()), u8(b));
  }
  bool sameValue(const Bytes& a, const Bytes& b) const {
    return dups ? desc->CompareValues(u8(a), u8(b)) == 0 : a == b;
  }
  // Whether the client touched the pair. Keys are often sought in ascending order past every
  // touched pair (object ids): one comparison with the last pair says no without a search.
  bool hidden(const Bytes& key, const Bytes& value) const {
    if (pairs.empty()) return false;
    PairView id{key, value};
    if (pairs.key_comp()(std::prev(pairs.end())->first, id)) return false;
    return pairs.find(id) != pairs.end();
  }
  void set(Pairs::iterator it, int16_t level, bool visible, const Bytes& value) {
    Pair& p = it->second;
    int before = p.contribution();
    bool wasVisible = p.visible();
    if (!p.versions.empty() && p.versions.back().level == level) {
      p.versions.back().visible = visible;
      p.versions.back().value = value;
    } else {
      assert(p.versions.empty() || p.versions.back().level < level);
      assert(recent.empty() || recent.back().level <= level);
      p.versions.push_back({level, visible, value});
      recent.push_back({level, it});
    }
    delta += p.contribution() - before;
    reshow(it, wasVisible);
  }
  void reshow(Pairs::iterator it, bool wasVisible) {
    bool visible = it->second.visible();
    if (visible && !wasVisible) {
      // New keys often come in ascending order (object ids): one comparison places them last.
      if (shown.empty() || shown.key_comp()(*std::prev(shown.end()), it))
        shown.emplace_hint(shown.end(), it);
      else
        shown.insert(it);
    }
    if (!visible && wasVisible) shown.erase(it);
  }
  // Where the pair goes in pairs (its lower bound): the place the last search found when it
  // still lies there, past the last pair without a search when it sorts after it.
  Pairs::iterator placeOf(const PairId& id) {
    const auto& less = pairs.key_comp();
    if (soughtValid && (sought == pairs.end() || !less(sought->first, id)) &&
        (sought == pairs.begin() || less(std::prev(sought)->first, id))) {
      assert(sought == pairs.lower_bound(id));
      return sought;
    }
    if (pairs.empty() || less(std::prev(pairs.end())->first, id)) return pairs.end();
    return pairs.lower_bound(id);
  }
  // placeOf, remembered for the next placeOf of the same pair.
  Pairs::iterator seekPlace(const PairId& id) {
    sought = placeOf(id);
    soughtValid = true;
    return sought;
  }
  // Where the entries of the levels above the level begin in the recent list.
  size_t recentAbove(int16_t level) const {
    size_t from = recent.size();
    while (from > 0 && recent[from - 1].level > level) --from;
    return from;
  }
  // The counts agree with the pairs (checked in debug builds, on maps small enough that a walk
  // per level's end keeps big nested transactions linear).
  static constexpr size_t kCheckedPairs = 4096;
  bool consistent() const {
    if (pairs.size() > kCheckedPairs) return true;
    int32_t d = 0, stored = 0;
    for (auto& [id, p] : pairs) d += p.contribution(), stored += p.inFile();
    size_t visible = 0;
    for (auto& [id, p] : pairs) visible += p.visible();
    return d == delta && stored == storedPairs && visible == shown.size();
  }
};

struct KoTxIndexFile::ClientChanges {
  int16_t level = 0;
  std::vector<std::unique_ptr<TreeChanges>> trees;
};

namespace {

// The lists allocate as they grow; running out of memory answers a status like every other
// failure instead of leaving through an exception.
template <class Body>
int guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return idx::kNoMemory;
  }
}

// A merged cursor on a private pair the client just wrote.
void standOnPrivate(KoTxIndexCursor* c, int tree, const Bytes& key, const Bytes& value) {
  c->side = 0;
  c->edge = 0;
  c->onPair = true;
  c->merged = true;
  c->synced = false;
  c->tree = int16_t(tree);
  c->key = key;
  c->value = value;
}

}  // namespace

KoTxIndexFile::KoTxIndexFile(KoTransactionMgr* txMgr) : txMgr_(txMgr) {}

KoTxIndexFile::~KoTxIndexFile() {
  forgetLookup();
  clients_.clear();
}

KoTxIndexFile::ClientChanges* KoTxIndexFile::clientOf(const KoTxClientKey& client) const {
  if (lastClient_ && lastKey_ == client) return lastClient_;
  auto it = clients_.find(client);
  if (it == clients_.end()) return nullptr;
  lastKey_ = client;
  lastClient_ = it->second.get();
  return lastClient_;
}

int KoTxIndexFile::Create(const char* path, uint32_t granuleSize, uint32_t initialSize, uint16_t growthStep,
                          uint16_t userWord, uint8_t byteOrder, uint16_t modeFlags, KoTypeMgr* types,
                          KoLocalTransactionMgr* txMgr) {
  return file_.Create(path, granuleSize, initialSize, growthStep, userWord, byteOrder, modeFlags, types, txMgr);
}

int KoTxIndexFile::Open(const char* path, uint16_t modeFlags, int16_t* numberOfTrees, KoTypeMgr* types,
                        KoLocalTransactionMgr* txMgr) {
  return file_.Open(path, modeFlags, numberOfTrees, types, txMgr);
}

int KoTxIndexFile::Close() {
  forgetLookup();
  clients_.clear();
  plain_.clear();
  return file_.Close();
}

int KoTxIndexFile::EnterLevel(const KoTxClientKey& client, int16_t level) {
  return guarded([&]() -> int {
    if (level < 0) return kTxIdxNoClient;
    auto& slot = clients_[client];
    if (!slot) {
      slot.reset(new (std::nothrow) ClientChanges());
      if (!slot) {
        forgetLookup();
        clients_.erase(client);
        return idx::kNoMemory;
      }
    }
    // Levels are lowered only by a commit or an abort, which fold or drop the deeper changes.
    if (level < slot->level) return kTxIdxNoClient;
    slot->level = level;
    return 0;
  });
}

int16_t KoTxIndexFile::LevelOf(const KoTxClientKey& client) const {
  const ClientChanges* cc = clientOf(client);
  return cc ? cc->level : 0;
}

KoTxIndexFile::TreeChanges* KoTxIndexFile::changesFor(const KoTxClientKey& client, int tree, bool create,
                                                      int* status) {
  *status = 0;
  ClientChanges* cc = clientOf(client);
  if (!cc || cc->level <= 0 || tree < 0) return nullptr;
  auto& trees = cc->trees;
  if (size_t(tree) < trees.size() && trees[tree]) return trees[tree].get();
  if (!create) return nullptr;
  IdxTree* t = file_.GetTree(tree, status);
  if (!t) return nullptr;
  if (trees.size() <= size_t(tree)) trees.resize(size_t(tree) + 1);
  trees[tree].reset(new (std::nothrow) TreeChanges(t));
  if (!trees[tree]) *status = idx::kNoMemory;
  return trees[tree].get();
}

// The view a merged cursor walks: the client's changes, or none once they are gone.
KoTxIndexFile::TreeChanges* KoTxIndexFile::viewFor(KoTxIndexCursor* c, int tree) {
  int status = 0;
  TreeChanges* t = changesFor(c->client, tree, true, &status);
  if (t) return t;
  IdxTree* stored = file_.GetTree(tree, &status);
  if (!stored) return nullptr;
  if (plain_.size() <= size_t(tree)) plain_.resize(size_t(tree) + 1);
  if (!plain_[tree] || plain_[tree]->stored != stored) plain_[tree].reset(new (std::nothrow) TreeChanges(stored));
  return plain_[tree].get();
}

uint32_t KoTxIndexFile::GetNumKeys(const KoTxClientKey& client, int tree) {
  uint32_t stored = file_.GetNumKeys(tree);
  if (clients_.empty()) return stored;
  int status = 0;
  TreeChanges* t = changesFor(client, tree, false, &status);
  if (!t) return stored;
  int64_t merged = int64_t(stored) + t->delta;
  return merged < 0 ? 0 : uint32_t(merged);
}

// --- the stored side --------------------------------------------------------------------------

int KoTxIndexFile::storedStep(IdxCursor* sc, int16_t n, bool byKey, Bytes& key, Bytes& value) {
  // The lengths going in are the buffers' sizes.
  uint8_t kl = uint8_t(idx::kUnboundKeyBuffer), vl = uint8_t(value.size());
  uint8_t kb[idx::kUnboundKeyBuffer];
  int rc = file_.Move(sc, byKey ? 1 : 0, &n, &kl, kb, &vl, u8(value));
  if (rc == 0) assignBytes(key, kb, kl);
  return rc;
}

// Places the stored cursor on the first stored pair at or above (strict: above) the position
// of from, in merged order, hidden pairs included.
int KoTxIndexFile::storedAtOrAbove(TreeChanges* t, IdxCursor* sc, const KoTxIndexCursor& from, bool strict,
                                   Bytes& key, Bytes& value) {
  uint8_t kl = uint8_t(idx::kUnboundKeyBuffer), kb[idx::kUnboundKeyBuffer];
  int rc = file_.Seek(sc->tree, sc, uint8_t(from.key.size()), u8(from.key), nullptr, u8(value), 0);
  if (rc == idx::kNotFound) return storedStep(sc, 1, false, key, value);
  if (rc != 0) return rc;
  if ((rc = file_.GetCursorKey(sc, &kl, kb)) < 0) return rc;
  key.assign(kb, kb + kl);
  // Every stored pair of the key comes after a private position of that key.
  if (from.side <= 0) return 0;
  if (from.side > 1) return storedStep(sc, 1, true, key, value);
  for (;;) {
    int c = t->dups ? t->desc->CompareValues(u8(value), u8(from.value)) : 0;
    if (c > 0 || (c == 0 && !strict)) return 0;
    rc = storedStep(sc, 1, false, key, value);
    if (rc != 0 || t->compareKeys(key, from.key) != 0) return rc;
  }
}

bool KoTxIndexFile::storedInStep(const KoTxIndexCursor& c, const TreeChanges* t) const {
  const IdxCursor* sc = c.stored;
  return c.synced && c.side == 1 && c.edge == 0 && sc && sc->tree == c.tree && sc->state == 0 && sc->onEntry &&
         sc->epoch == t->stored->desc().epoch;
}

int KoTxIndexFile::takeStored(KoTxIndexCursor* c, const TreeChanges* t, int rc) {
  c->synced = false;
  if (rc == idx::kAfterLast || rc == idx::kBeforeFirst) {
    c->onPair = false;
    c->edge = rc == idx::kAfterLast ? 1 : -1;
    return rc;
  }
  if (rc != 0) return rc;
  const IdxCursor& sc = *c->stored;
  assignBytes(c->key, sc.key.data(), sc.keyLen);
  assignBytes(c->value, sc.val.value, t->desc->valueSize);
  c->side = 1;
  c->edge = 0;
  c->onPair = true;
  c->synced = true;
  return 0;
}

void KoTxIndexFile::adoptStored(KoTxIndexCursor* c, const TreeChanges* t) {
  const IdxCursor& sc = *c->stored;
  assert(sc.tree >= 0);
  c->tree = sc.tree;
  c->merged = true;
  c->synced = false;
  c->onPair = false;
  c->edge = sc.state == idx::kBeforeFirst ? -1 : (sc.state == idx::kAfterLast ? 1 : 0);
  if (c->edge != 0) return;
  assignBytes(c->key, sc.key.data(), sc.keyLen);
  c->side = -1;  // between keys: before every pair of the key sought
  if (!sc.onEntry) return;
  if (sc.val.index == IdxValuePos::kBefore) return;
  if (sc.val.index == IdxValuePos::kAfter) {
    c->side = 2;  // past the key's values
    return;
  }
  assignBytes(c->value, sc.val.value, t->desc->valueSize);
  c->side = 1;
  c->onPair = true;
  c->synced = true;
}

// The nearest stored pair beyond the position of from that the client has not touched.
int KoTxIndexFile::nextStored(TreeChanges* t, IdxCursor* sc, const KoTxIndexCursor& from, bool forward, Bytes& key,
                              Bytes& value) {
  uint8_t kl = uint8_t(idx::kUnboundKeyBuffer), kb[idx::kUnboundKeyBuffer];
  int rc;
  int16_t tree = sc->tree;
  if (storedInStep(from, t)) {
    rc = storedStep(sc, forward ? 1 : -1, false, key, value);
  } else if (from.edge != 0) {
    if ((from.edge < 0) != forward) return forward ? idx::kAfterLast : idx::kBeforeFirst;
    uint8_t vl = uint8_t(value.size());
    rc = forward ? file_.First(tree, sc, &kl, kb, &vl, u8(value))
                 : file_.Last(tree, sc, &kl, kb, &vl, u8(value));
    if (rc == 0) key.assign(kb, kb + kl);
  } else if (forward) {
    rc = storedAtOrAbove(t, sc, from, true, key, value);
  } else {
    rc = storedAtOrAbove(t, sc, from, false, key, value);
    if (rc == 0) {
      rc = storedStep(sc, -1, false, key, value);
    } else if (rc == idx::kAfterLast) {
      uint8_t vl = uint8_t(value.size());
      rc = file_.Last(tree, sc, &kl, kb, &vl, u8(value));
      if (rc == 0) key.assign(kb, kb + kl);
    }
  }
  while (rc == 0 && t->hidden(key, value)) rc = storedStep(sc, forward ? 1 : -1, false, key, value);
  if (rc == idx::kAfterLast || rc == idx::kBeforeFirst) return forward ? idx::kAfterLast : idx::kBeforeFirst;
  return rc;
}

// --- the merged view --------------------------------------------------------------------------

// Moves the cursor one pair on in the merged view, searching both sides from its position.
int KoTxIndexFile::place(KoTxIndexCursor* c, TreeChanges* t, bool forward) {
  const size_t valueSize = t->desc->valueSize;
  auto& shown = t->shown;
  auto s = shown.end();
  if (c->edge != 0) {
    if ((c->edge < 0) == forward) {
      if (forward) {
        s = shown.begin();
      } else if (!shown.empty()) {
        s = std::prev(shown.end());
      }
    }
  } else if (!shown.empty()) {
    PairView probe{c->key, c->side == 0 ? c->value : (c->side < 0 ? t->lowest : t->highest)};
    if (forward) {
      s = c->side < 0 ? shown.lower_bound(probe) : shown.upper_bound(probe);
    } else {
      auto bound = c->side <= 0 ? shown.lower_bound(probe) : shown.upper_bound(probe);
      s = bound == shown.begin() ? shown.end() : std::prev(bound);
    }
  }
  auto p = s == shown.end() ? t->pairs.end() : *s;
  assert(p == t->pairs.end() || p->second.visible());
  Bytes storedKey, storedValue(valueSize, '\0');
  int rc = nextStored(t, c->stored, *c, forward, storedKey, storedValue);
  c->synced = false;  // the stored cursor has moved
  if (rc < 0) return rc;
  bool haveStored = rc == 0;
  bool havePrivate = p != t->pairs.end();
  if (!haveStored && !havePrivate) {
    c->onPair = false;
    c->edge = forward ? 1 : -1;
    return forward ? idx::kAfterLast : idx::kBeforeFirst;
  }
  bool takePrivate = havePrivate;
  if (havePrivate && haveStored) {
    int cmp = t->compareKeys(p->first.key, storedKey);
    // A private pair comes before a stored pair of an equal key.
    takePrivate = forward ? cmp <= 0 : cmp > 0;
  }
  c->edge = 0;
  c->onPair = true;
  c->commits = commits_;
  if (takePrivate) {
    c->side = 0;
    c->key = p->first.key;
    c->value = p->second.value();
  } else {
    c->side = 1;
    c->key = std::move(storedKey);
    c->value = std::move(storedValue);
    c->synced = true;
  }
  return 0;
}

int KoTxIndexFile::copyOut(const KoTxIndexCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
                           uint8_t* value) {
  if (key) std::memcpy(key, u8(c->key), c->key.size());
  if (keyLength) *keyLength = uint8_t(c->key.size());
  if (value) std::memcpy(value, u8(c->value), c->value.size());
  if (valueLength) *valueLength = uint8_t(c->value.size());
  return 0;
}

int KoTxIndexFile::settleWritten(KoTxIndexCursor* c, TreeChanges* t) {
  c->commits = commits_;
  Bytes storedKey, storedValue(t->desc->valueSize, '\0');
  c->side = 1;
  int rc = storedAtOrAbove(t, c->stored, *c, false, storedKey, storedValue);
  c->synced = false;  // the search moved the stored cursor
  const bool written = rc == 0 && t->compareKeys(storedKey, c->key) == 0 && storedValue == c->value;
  if (!written) c->side = 0;
  if (rc < 0 && rc != idx::kAfterLast && rc != idx::kBeforeFirst) return rc;
  return 0;
}

int KoTxIndexFile::Seek(int tree, KoTxIndexCursor* c, uint8_t keyLength, const uint8_t* key, uint8_t* valueLength,
                        uint8_t* value, int mode) {
  return guarded([&]() -> int {
    if (!c || !key) return idx::kNotOpen;
    int status = 0;
    TreeChanges* t = changesFor(c->client, tree, true, &status);
    if (status < 0) return status;
    if (!t) {
      c->merged = false;
      return file_.Seek(tree, c->stored, keyLength, key, valueLength, value, mode);
    }
    uint32_t width = t->desc->keyWidth();
    if (keyLength > width) return idx::kKeyTooLong;
    if (keyLength == 0) keyLength = uint8_t(width);
    c->stored->tree = int16_t(tree);
    c->tree = int16_t(tree);
    c->merged = true;
    if (!t->dups && mode == 0 && keyLength == width) return seekUnique(t, c, keyLength, key, valueLength, value);
    Bytes sought(key, key + keyLength);
    auto park = [&] {
      c->key = sought;
      c->side = -1;
      c->edge = 0;
      c->onPair = false;
    };
    park();
    int rc = place(c, t, true);
    if (rc < 0) return rc;
    if (rc != 0 || t->compareKeys(c->key, sought) != 0) {
      park();
      return idx::kNotFound;
    }
    if (mode == 0) {
      if (value) std::memcpy(value, u8(c->value), c->value.size());
      if (valueLength) *valueLength = uint8_t(c->value.size());
      return 0;
    }
    if (!value) return idx::kNotFound;
    Bytes wanted(value, value + t->desc->valueSize);
    // Only a pair of the sought key with the sought value will do.
    while (!t->sameValue(c->value, wanted)) {
      rc = place(c, t, true);
      if (rc < 0) return rc;
      if (rc != 0 || t->compareKeys(c->key, sought) != 0) {
        park();
        return kTxIdxValueNotFound;
      }
    }
    if (mode == 2) return privateDelete(t, c, LevelOf(c->client));
    return 0;
  });
}

int KoTxIndexFile::seekUnique(TreeChanges* t, KoTxIndexCursor* c, uint8_t keyLength, const uint8_t* key,
                             uint8_t* valueLength, uint8_t* value) {
  assert(!t->dups);
  // A whole key of a tree without duplicate keys names one pair: the client's own version when it
  // touched the key, else the stored pair. One probe of the lists and one stored search decide,
  // as the merged walk from before the key would.
  PairId id = t->order.idOf(Bytes(key, key + keyLength), Bytes());
  auto it = t->seekPlace(id);
  const bool touched = it != t->pairs.end() && !t->pairs.key_comp()(id, it->first);
  c->synced = false;
  int rc = 0;
  if (touched && it->second.visible()) {
    c->side = 0;
    c->edge = 0;
    c->onPair = true;
    c->key = it->first.key;
    c->value = it->second.value();
  } else {
    uint8_t found[idx::kMaxValueSize];
    rc = touched ? idx::kNotFound : file_.Seek(c->tree, c->stored, keyLength, key, nullptr, found, 0);
    if (rc == 0) {
      takeStored(c, t, 0);
    } else {
      c->key = std::move(id.key);
      c->side = -1;
      c->edge = 0;
      c->onPair = false;
      return rc < 0 && rc != idx::kNotFound ? rc : idx::kNotFound;
    }
  }
  if (value) std::memcpy(value, u8(c->value), c->value.size());
  if (valueLength) *valueLength = uint8_t(c->value.size());
  return 0;
}

int KoTxIndexFile::First(int tree, KoTxIndexCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
                         uint8_t* value) {
  return guarded([&]() { return atEdge(tree, c, true, keyLength, key, valueLength, value); });
}

int KoTxIndexFile::Last(int tree, KoTxIndexCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
                        uint8_t* value) {
  return guarded([&]() { return atEdge(tree, c, false, keyLength, key, valueLength, value); });
}

int KoTxIndexFile::atEdge(int tree, KoTxIndexCursor* c, bool first, uint8_t* keyLength, uint8_t* key,
                          uint8_t* valueLength, uint8_t* value) {
  if (!c) return idx::kNotOpen;
  int status = 0;
  TreeChanges* t = changesFor(c->client, tree, true, &status);
  if (status < 0) return status;
  if (!t) {
    c->merged = false;
    return first ? file_.First(tree, c->stored, keyLength, key, valueLength, value)
                 : file_.Last(tree, c->stored, keyLength, key, valueLength, value);
  }
  c->stored->tree = int16_t(tree);
  c->tree = int16_t(tree);
  c->merged = true;
  c->edge = first ? -1 : 1;
  int rc = place(c, t, first);
  return rc != 0 ? rc : copyOut(c, keyLength, key, valueLength, value);
}

int KoTxIndexFile::Move(KoTxIndexCursor* c, int byKey, int16_t* n, uint8_t* keyLength, uint8_t* key,
                        uint8_t* valueLength, uint8_t* value) {
  return guarded([&]() -> int {
    if (!c || !n) return idx::kNotOpen;
    if (!c->merged) {
      // Placed before its client changed the tree: the client's own changes are seen from now on.
      int status = 0;
      TreeChanges* own = clients_.empty() || c->stored->tree < 0
                             ? nullptr
                             : changesFor(c->client, c->stored->tree, false, &status);
      if (!own || own->pairs.empty()) return file_.Move(c->stored, byKey, n, keyLength, key, valueLength, value);
      adoptStored(c, own);
    }
    TreeChanges* t = viewFor(c, c->tree);
    if (!t) return idx::kNoTree;
    int requested = *n;
    if (requested == 0) {
      if (!c->onPair) return kTxIdxNoClient;
      return copyOut(c, keyLength, key, valueLength, value);
    }
    // Without private changes in the tree the merged view is the stored one.
    if (t->pairs.empty() && storedInStep(*c, t)) {
      int rc = file_.Move(c->stored, byKey, n, nullptr, nullptr, nullptr, nullptr);
      rc = takeStored(c, t, rc);
      return rc != 0 ? rc : copyOut(c, keyLength, key, valueLength, value);
    }
    if (c->side == 0 && c->onPair && c->commits != commits_) {
      int settled = settleWritten(c, t);
      if (settled < 0) return settled;
    }
    bool forward = requested > 0;
    int steps = forward ? requested : -requested;
    int done = 0;
    for (; done < steps; ++done) {
      int rc;
      if (byKey && c->edge == 0) {
        if (forward) {
          c->side = 2;  // beyond every pair of the current key
          rc = place(c, t, true);
        } else {
          c->side = -1;
          rc = place(c, t, false);
          if (rc == 0) {
            c->side = -1;  // onto the first pair of the key reached
            rc = place(c, t, true);
          }
        }
      } else {
        rc = place(c, t, forward);
      }
      if (rc != 0) {
        *n = int16_t(forward ? done : -done);
        return rc;
      }
    }
    *n = int16_t(requested);
    return copyOut(c, keyLength, key, valueLength, value);
  });
}

int KoTxIndexFile::MoveRun(KoTxIndexCursor* c, int max, const IdxRunSink& sink, int* taken) {
  *taken = 0;
  return guarded([&]() -> int {
    if (!c) return idx::kNotOpen;
    if (!c->merged) {
      int status = 0;
      TreeChanges* own = clients_.empty() || c->stored->tree < 0
                             ? nullptr
                             : changesFor(c->client, c->stored->tree, false, &status);
      if (own && !own->pairs.empty()) return kTxIdxRunNotServed;
      return file_.MoveRun(c->stored, max, sink, taken);
    }
    TreeChanges* t = viewFor(c, c->tree);
    if (!t) return idx::kNoTree;
    if (!t->pairs.empty() || !storedInStep(*c, t)) return kTxIdxRunNotServed;
    int rc = file_.MoveRun(c->stored, max, sink, taken);
    if (rc < 0) return takeStored(c, t, rc);
    // The stored cursor stands on the last pair handed (or on the one it stood on).
    if (*taken > 0) (void)takeStored(c, t, 0);
    return rc;
  });
}

int KoTxIndexFile::Insert(int tree, KoTxIndexCursor* c, uint8_t keyLength, const uint8_t* key, uint8_t valueLength,
                          const uint8_t* value) {
  return guarded([&]() -> int {
    if (!c || !key || !value) return idx::kNotOpen;
    int status = 0;
    TreeChanges* t = changesFor(c->client, tree, true, &status);
    if (status < 0) return status;
    if (!t) {
      c->merged = false;
      return file_.Insert(tree, c->stored, keyLength, key, valueLength, value);
    }
    uint32_t width = t->desc->keyWidth();
    if (keyLength > width) return idx::kKeyTooLong;
    if (valueLength > t->desc->valueSize) return idx::kValueTooLong;
    if (keyLength == 0) keyLength = uint8_t(width);  // a length of 0 stands for the full width
    PairId id = t->order.idOf(Bytes(key, key + keyLength), Bytes(t->desc->valueSize, '\0'));
    std::memcpy(u8(id.value), value, valueLength);
    // The pair may go in where the file would take it outside: a pair the client touched is
    // decided by its own version, any other by the file.
    auto it = t->placeOf(id);
    bool touched = it != t->pairs.end() && !t->pairs.key_comp()(id, it->first);
    if (touched) {
      if (it->second.visible()) return t->dups ? idx::kValueExists : idx::kKeyExists;
    } else {
      // An empty tree of a file this process holds alone has nothing to collide with.
      if (t->stored->keyCount != 0 || file_.shared()) {
        Bytes probe = id.value;
        c->synced = false;  // the probe moves the stored cursor, whatever it finds
        int rc = file_.Seek(tree, c->stored, keyLength, key, nullptr, u8(probe), t->dups ? 1 : 0);
        if (rc == 0) return t->dups ? idx::kValueExists : idx::kKeyExists;
        if (rc < 0 && rc != idx::kNotFound) return rc;
      }
      it = t->pairs.emplace_hint(it, id, Pair());
    }
    t->set(it, LevelOf(c->client), true, id.value);
    standOnPrivate(c, tree, id.key, id.value);
    c->commits = commits_;
    return 0;
  });
}

int KoTxIndexFile::privateDelete(TreeChanges* t, KoTxIndexCursor* c, int16_t level) {
  if (!c->onPair) return kTxIdxNoClient;
  PairId id = t->order.idOf(c->key, c->value);
  auto it = t->placeOf(id);
  bool touched = it != t->pairs.end() && !t->pairs.key_comp()(id, it->first);
  if (c->side == 1) {
    if (!touched) {
      it = t->pairs.emplace_hint(it, std::move(id), Pair());
      try {
        it->second.storedValue = std::pmr::polymorphic_allocator<Bytes>(&t->arena).new_object<Bytes>(c->value);
      } catch (const std::bad_alloc&) {
        t->forgetPlaces();
        t->pairs.erase(it);
        return idx::kNoMemory;
      }
      ++t->storedPairs;
    }
  } else if (!touched) {
    return idx::kNotFound;
  }
  if (!it->second.visible()) return kTxIdxAlreadyDeleted;
  t->set(it, level, false, c->value);
  c->onPair = false;  // the position stays: the next move continues from here
  return 0;
}

// Puts the stored cursor of a merged cursor on the pair the merged cursor is on, for the file to
// delete outside a transaction: a pair the client wrote since it was placed lies elsewhere in the
// file than where the stored cursor was left.
int KoTxIndexFile::storedOnPair(KoTxIndexCursor* c, int mode) {
  if (!c->onPair) return kTxIdxNoClient;
  int rc = 0;
  IdxTree* stored = file_.GetTree(c->tree, &rc);
  if (!stored) return rc < 0 ? rc : idx::kNotOpen;
  // The pair is the key alone in a tree of unique keys, or when all the key's values go.
  bool byValue = (stored->desc().flags & idx::kTreeDuplicates) && mode != 3;
  Bytes value = c->value;
  rc = file_.Seek(c->tree, c->stored, uint8_t(c->key.size()), u8(c->key), nullptr, u8(value), byValue ? 1 : 0);
  if (rc != 0) return rc;
  c->merged = false;
  return 0;
}

// Makes a cursor placed by the file alone a merged cursor on the stored pair it is on.
int KoTxIndexFile::adoptStoredPair(KoTxIndexCursor* c) {
  uint8_t key[idx::kMaxKeyWidth];
  uint8_t value[idx::kMaxValueSize];
  uint8_t keyLength = sizeof key, valueLength = sizeof value;
  int16_t none = 0;
  int rc = file_.Move(c->stored, 1, &none, &keyLength, key, &valueLength, value);
  if (rc != 0) return rc < 0 ? rc : kTxIdxNoClient;
  IdxTree* stored = file_.GetTree(c->stored->tree, &rc);
  if (!stored) return rc < 0 ? rc : idx::kNotOpen;
  c->key.assign(key, key + keyLength);
  c->value.assign(stored->desc().valueSize, '\0');
  std::memcpy(u8(c->value), value, std::min<size_t>(valueLength, c->value.size()));
  c->tree = c->stored->tree;
  c->side = 1;
  c->edge = 0;
  c->onPair = true;
  c->merged = true;
  return 0;
}

int KoTxIndexFile::Delete(KoTxIndexCursor* c, int mode) {
  return guarded([&]() -> int {
    if (!c) return idx::kNotOpen;
    int status = 0;
    TreeChanges* t = c->merged ? changesFor(c->client, c->tree, true, &status) : nullptr;
    if (status < 0) return status;
    if (!c->merged) {
      // A cursor placed outside a transaction deletes inside one only through the private
      // changes, or an abort could not bring the pair back.
      t = changesFor(c->client, c->stored->tree, true, &status);
      if (status < 0) return status;
      if (t && (status = adoptStoredPair(c)) != 0) return status;
    }
    if (!t && c->merged && (status = storedOnPair(c, mode)) != 0) return status;
    if (!t) return file_.Delete(c->stored, mode);
    int16_t level = LevelOf(c->client);
    if (mode != 3) return privateDelete(t, c, level);
    if (!c->onPair) return kTxIdxNoClient;
    Bytes key = c->key;
    c->side = -1;
    int rc;
    while ((rc = place(c, t, true)) == 0 && t->compareKeys(c->key, key) == 0) {
      rc = privateDelete(t, c, level);
      if (rc < 0) return rc;
    }
    return rc < 0 ? rc : 0;
  });
}

int KoTxIndexFile::GetCursorKey(KoTxIndexCursor* c, uint8_t* keyLength, uint8_t* key) {
  if (!c || !keyLength || !key) return idx::kNotOpen;
  if (!c->merged) return file_.GetCursorKey(c->stored, keyLength, key);
  if (!c->onPair) return kTxIdxNoClient;
  return copyOut(c, keyLength, key, nullptr, nullptr);
}

int KoTxIndexFile::Rekey(int tree, KoTxIndexCursor* c, uint8_t keyLength, const uint8_t* key) {
  if (!c || !key) return idx::kNotOpen;
  if (LevelOf(c->client) > 0) return guarded([&]() -> int { return privateRekey(tree, c, keyLength, key); });
  c->merged = false;
  return file_.Rekey(tree, c->stored, keyLength, key);
}

int KoTxIndexFile::privateRekey(int tree, KoTxIndexCursor* c, uint8_t keyLength, const uint8_t* key) {
  int status = 0;
  TreeChanges* t = changesFor(c->client, tree, false, &status);
  // Only a pair the transaction made, not yet in the file, is rewritten here; any other goes
  // out and in again through the lists.
  if (!t || t->dups || t->pairs.empty()) return kTxIdxNoClient;
  if (keyLength == 0) keyLength = uint8_t(t->desc->keyWidth());
  PairId id = t->order.idOf(Bytes(key, key + keyLength), Bytes());
  auto same = [&](TreeChanges::Pairs::iterator at) {
    return at != t->pairs.end() && !t->pairs.key_comp()(id, at->first) && !t->pairs.key_comp()(at->first, id);
  };
  auto it = t->pairs.end();
  if (t->rekeyedValid && same(std::next(t->rekeyed)))
    it = std::next(t->rekeyed);
  else
    it = t->pairs.find(id);
  if (it == t->pairs.end()) return kTxIdxNoClient;
  t->rekeyed = it;
  t->rekeyedValid = true;
  if (it->second.inFile() || !it->second.visible()) return kTxIdxNoClient;
  if (it->first.key.size() != id.key.size()) return kTxIdxNoClient;
  assert(t->compareKeys(it->first.key, id.key) == 0 && it->first.ident == id.ident);
  it->first.key = id.key;
  standOnPrivate(c, tree, id.key, it->second.value());
  c->commits = commits_;
  return 0;
}

int KoTxIndexFile::RefillKeys(const KoTxClientKey& client, int tree,
                              const std::function<void(uint8_t*, uint32_t)>& fill) {
  int status = 0;
  TreeChanges* t = changesFor(client, tree, false, &status);
  if (!t || t->dups) return 0;
  for (auto it : t->shown) {
    if (it->second.inFile()) continue;
    Bytes& key = it->first.key;
#ifndef NDEBUG
    const Bytes before = key;
#endif
    fill(u8(key), uint32_t(key.size()));
    assert(t->compareKeys(before, key) == 0 && t->order.identOf(key) == it->first.ident);
  }
  return 0;
}

int KoTxIndexFile::RefillValues(const KoTxClientKey& client, int tree,
                                const std::function<void(uint8_t*, uint32_t)>& fill) {
  int status = 0;
  TreeChanges* t = changesFor(client, tree, false, &status);
  if (!t) return 0;
  for (auto it : t->shown) {
    Pair& p = it->second;
    if (p.versions.empty()) continue;
    Bytes& value = p.versions.back().value;
    fill(u8(value), uint32_t(value.size()));
    // In a tree with duplicate keys the pair's identity holds the value too.
    if (t->dups) {
      assert(t->sameValue(it->first.value, value));
      it->first.value = value;
    }
  }
  return 0;
}

bool KoTxIndexFile::OnKey(const KoTxIndexCursor* c, int tree, uint8_t keyLength, const uint8_t* key) const {
  if (!c || !key || !c->merged || !c->onPair || c->tree != tree || tree < 0) return false;
  auto it = clients_.find(c->client);
  if (it == clients_.end() || it->second->level <= 0) return false;
  const auto& trees = it->second->trees;
  if (size_t(tree) >= trees.size() || !trees[tree]) return false;
  const TreeChanges& t = *trees[tree];
  return t.order(uint32_t(c->key.size()), u8(c->key), keyLength, key) == 0;
}

int KoTxIndexFile::NewCursor(const KoTxClientKey& client, KoTxIndexCursor** out, int tree) {
  if (!out) return idx::kNotOpen;
  *out = nullptr;
  auto* c = new (std::nothrow) KoTxIndexCursor();
  if (!c) return idx::kNoMemory;
  int rc = file_.NewCursor(&c->stored, tree);
  if (rc < 0) {
    delete c;
    return rc;
  }
  c->client = client;
  c->tree = int16_t(tree);
  c->edge = -1;
  *out = c;
  return 0;
}

int KoTxIndexFile::CopyCursor(KoTxIndexCursor* dst, const KoTxIndexCursor* src) {
  return guarded([&]() -> int {
    if (!dst || !src) return idx::kNotOpen;
    dst->client = src->client;
    dst->tree = src->tree;
    dst->merged = src->merged;
    dst->onPair = src->onPair;
    dst->side = src->side;
    dst->edge = src->edge;
    dst->synced = src->synced;
    dst->commits = src->commits;
    // Key and value hold the position of merged cursors only; the strings keep their buffers.
    if (src->merged) {
      dst->key = src->key;
      dst->value = src->value;
    }
    return file_.CopyCursor(dst->stored, src->stored);
  });
}

void KoTxIndexFile::FreeCursor(KoTxIndexCursor** c) {
  if (!c || !*c) return;
  file_.FreeCursor(&(*c)->stored);
  delete *c;
  *c = nullptr;
}

// --- levels -----------------------------------------------------------------------------------

namespace {

// The pairs after a written one that go into the file too, for IdxFile::InsertNeighbours; last is
// the last pair taken (the one written when none was).
template <typename Iterator, typename GoesIn>
class InsertFeed final : public IdxPairFeed {
 public:
  InsertFeed(Iterator written, Iterator end, const GoesIn& goesIn) : last(written), end_(end), goesIn_(goesIn) {}
  bool Peek(uint8_t* keyLength, const uint8_t** key, uint8_t* valueLength, const uint8_t** value) override {
    next_ = std::next(last);
    // Pairs the file already holds as they are stay where they are.
    while (next_ != end_ && !goesIn_(next_->second)) ++next_;
    if (next_ == end_) return false;
    const Bytes& k = next_->first.key;
    const Bytes& v = next_->second.value();
    *keyLength = uint8_t(k.size()), *key = u8(k);
    *valueLength = uint8_t(v.size()), *value = u8(v);
    return true;
  }
  void Take() override { last = next_; }
  Iterator last;

 private:
  Iterator next_;
  Iterator end_;
  const GoesIn& goesIn_;
};

}  // namespace

int KoTxIndexFile::WriteChanges(const KoTxClientKey& client) {
  return guarded([&]() -> int {
    auto it = clients_.find(client);
    if (it == clients_.end()) return 0;
    int first = 0;
    auto& trees = it->second->trees;
    // Deletes before inserts: a key deleted and inserted again in a tree without duplicate keys
    // must be gone from the file before it goes in.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t n = 0; n < trees.size(); ++n) {
        if (!trees[n] || trees[n]->pairs.empty() || (pass == 0 && trees[n]->storedPairs == 0)) continue;
        IdxCursor* sc = nullptr;
        int rc = file_.NewCursor(&sc, int(n));
        if (rc < 0) return rc;
        // The cursor stands where the last delete took a pair away (keys without duplicates).
        bool afterDelete = false;
        auto& pairs = trees[n]->pairs;
        auto goesOut = [](const Pair& p) { return p.inFile() && (!p.visible() || *p.storedValue != p.value()); };
        auto goesIn = [](const Pair& p) { return p.visible() && (!p.inFile() || *p.storedValue != p.value()); };
        for (auto at = pairs.begin(); at != pairs.end(); ++at) {
          const PairId& id = at->first;
          const Pair& p = at->second;
          if (pass == 0 && goesOut(p)) {
            // Deleted pairs often lie next to each other in the file: the one after the last
            // delete is reached by a step instead of a search.
            bool stepped = false;
            if (afterDelete) {
              uint8_t kl = uint8_t(idx::kUnboundKeyBuffer), kb[idx::kUnboundKeyBuffer];
              int16_t one = 1;
              stepped = file_.Move(sc, 0, &one, &kl, kb, nullptr, nullptr) == 0 &&
                        trees[n]->order(kl, kb, uint32_t(id.key.size()), u8(id.key)) == 0;
            }
            if (stepped) {
              rc = file_.Delete(sc, 0);
            } else {
              Bytes sv = *p.storedValue;
              rc = file_.Seek(int(n), sc, uint8_t(id.key.size()), u8(id.key), nullptr, u8(sv), 2);
            }
            afterDelete = rc >= 0 && !trees[n]->dups;
            // A pair that is already gone is where this client wants it.
            if (rc == idx::kNotFound) rc = 0;
            if (afterDelete) {
              // The pairs after it in its leaf that go too go with it, the leaf written once.
              auto wanted = [&](const uint8_t* key) {
                auto next = std::next(at);
                if (next == pairs.end() || !goesOut(next->second)) return false;
                const Bytes& nextKey = next->first.key;
                if (trees[n]->order(trees[n]->desc->keyWidth(), key, uint32_t(nextKey.size()), u8(nextKey)) != 0)
                  return false;
                at = next;
                return true;
              };
              int removed = 0;
              int more = file_.DeleteNeighbours(sc, wanted, &removed);
              if (more < 0) rc = more;
              else if (rc == 0) rc = more;
            }
          } else if (pass == 1 && goesIn(p)) {
            const Bytes& v = p.value();
            rc = file_.Insert(int(n), sc, uint8_t(id.key.size()), u8(id.key), uint8_t(v.size()), u8(v));
            if (rc >= 0 && !trees[n]->dups) {
              // The pairs that follow it into its leaf go in with it, the leaf written once.
              InsertFeed feed(at, pairs.end(), goesIn);
              int added = 0;
              int more = file_.InsertNeighbours(sc, feed, &added);
              if (more < 0) rc = more;
              else if (rc == 0) rc = more;
              at = feed.last;
            }
          } else {
            continue;
          }
          if (rc < 0) {
            file_.FreeCursor(&sc);
            return rc;
          }
          if (first == 0 && rc > 0) first = rc;
        }
        file_.FreeCursor(&sc);
      }
    }
    return first;
  });
}

void KoTxIndexFile::ForgetChanges(const KoTxClientKey& client) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  ++commits_;
  // The lists stay, empty, for the client's next transaction.
  for (auto& t : it->second->trees)
    if (t) t->clear();
  it->second->level = 0;
}

int KoTxIndexFile::CommitToLevel(const KoTxClientKey& client, int16_t level) {
  return guarded([&]() -> int {
    auto it = clients_.find(client);
    if (it == clients_.end()) return 0;
    if (level < 0) return kTxIdxNoClient;
    if (level == 0) {
      if (txMgr_) {
        int rc = txMgr_->Begin(0);
        if (rc < 0) return rc;
      }
      int rc = WriteChanges(client);
      if (rc < 0) {
        if (txMgr_) txMgr_->Abort(0);
        return rc;
      }
      if (txMgr_) {
        int committed = txMgr_->Commit(0);
        if (committed < 0) return committed;
      }
      ForgetChanges(client);
      return rc;
    }
    for (auto& t : it->second->trees) {
      if (!t) continue;
      size_t from = t->recentAbove(level), end = t->recent.size();
      for (size_t k = from; k < end; ++k) {
        auto pair = t->recent[k].pair;
        Pair& p = pair->second;
        if (p.versions.empty() || p.versions.back().level <= level) continue;  // folded already
        // The newest version stands for every deeper level, now at the level that remains.
        if (p.versions.single()) {
          // Most pairs were made at the ending level: the version only moves down.
          p.versions.back().level = level;
        } else {
          Pair::Version newest = std::move(p.versions.back());
          while (!p.versions.empty() && p.versions.back().level >= level) p.versions.pop_back();
          newest.level = level;
          p.versions.push_back(std::move(newest));
        }
        t->recent.push_back({level, pair});
      }
      t->recent.erase(t->recent.begin() + std::ptrdiff_t(from), t->recent.begin() + std::ptrdiff_t(end));
    }
    it->second->level = level;
    return 0;
  });
}

int KoTxIndexFile::AbortToLevel(const KoTxClientKey& client, int16_t level) {
  return guarded([&]() -> int {
    auto it = clients_.find(client);
    if (it == clients_.end()) return 0;
    if (level < 0) return kTxIdxNoClient;
    for (auto& t : it->second->trees) {
      if (!t) continue;
      size_t from = t->recentAbove(level);
      // Pairs left without versions go once every entry naming them has been seen.
      std::vector<TreeChanges::Pairs::iterator> gone;
      for (size_t k = from; k < t->recent.size(); ++k) {
        auto pair = t->recent[k].pair;
        Pair& p = pair->second;
        if (p.versions.empty() || p.versions.back().level <= level) continue;  // dropped already
        int before = p.contribution();
        bool wasVisible = p.visible();
        while (!p.versions.empty() && p.versions.back().level > level) p.versions.pop_back();
        t->delta += p.contribution() - before;
        if (p.versions.empty())
          gone.push_back(pair);
        else
          t->reshow(pair, wasVisible);
      }
      t->recent.resize(from);
      if (!gone.empty()) t->forgetPlaces();
      for (auto pair : gone) {
        t->shown.erase(pair);
        t->storedPairs -= pair->second.inFile();
        t->pairs.erase(pair);
      }
      if (t->pairs.empty()) t->clear();
      assert(t->consistent());
    }
    it->second->level = level;
    return 0;
  });
}

int KoTxIndexFile::DropClient(const KoTxClientKey& client) {
  forgetLookup();
  return clients_.erase(client) ? 0 : kTxIdxNoClient;
}

// --- the transaction's list of files ----------------------------------------------------------

namespace {
constexpr int kListAbsent = -502;
}

int KoTxIndexFileList::Add(KoTxIndexFile* file) {
  auto it = std::lower_bound(files_.begin(), files_.end(), file);
  if (it == files_.end() || *it != file) files_.insert(it, file);
  return 0;
}

int KoTxIndexFileList::Remove(KoTxIndexFile* file) {
  auto it = std::lower_bound(files_.begin(), files_.end(), file);
  if (it == files_.end() || *it != file) return kListAbsent;
  files_.erase(it);
  return 0;
}

int KoTxIndexFileList::EnterLevelAll(const KoTxClientKey& client, int16_t level) {
  int first = 0;
  for (KoTxIndexFile* f : files_) {
    int rc = f->EnterLevel(client, level);
    if (rc < 0 && first == 0) first = rc;
  }
  return first;
}

int KoTxIndexFileList::CommitAll(const KoTxClientKey& client, int16_t level) {
  int first = 0;
  if (level != 0) {
    for (KoTxIndexFile* f : files_) {
      int rc = f->CommitToLevel(client, level);
      if (rc < 0 && first == 0) first = rc;
    }
    return first;
  }
  // The outermost commit writes every file in one storage transaction, and forgets the changes
  // only once that has committed.
  if (txMgr_) {
    int rc = txMgr_->Begin(0);
    if (rc < 0) return rc;
  }
  for (KoTxIndexFile* f : files_) {
    int rc = f->WriteChanges(client);
    if (rc < 0) {
      if (txMgr_) txMgr_->Abort(0);
      return rc;
    }
  }
  if (txMgr_) {
    int rc = txMgr_->Commit(0);
    if (rc < 0) return rc;
  }
  for (KoTxIndexFile* f : files_) f->ForgetChanges(client);
  return 0;
}

int KoTxIndexFileList::AbortAll(const KoTxClientKey& client, int16_t level) {
  int first = 0;
  for (KoTxIndexFile* f : files_) {
    int rc = f->AbortToLevel(client, level);
    if (rc < 0 && first == 0) first = rc;
  }
  return first;
}

int KoTxIndexFileList::DropClient(const KoTxClientKey& client) {
  int first = 0;
  for (KoTxIndexFile* f : files_) {
    int rc = f->DropClient(client);
    if (rc < 0 && rc != kTxIdxNoClient && first == 0) first = rc;
  }
  return first;
}
