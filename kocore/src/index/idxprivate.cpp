#include "index/idxprivate.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "index/idxformat.h"
#include "tx/kotxmgr.h"

using Bytes = std::vector<uint8_t>;

// One pair a client touched: its identity (the key, and in a tree with duplicate keys the
// value too) and its versions, one per level it was changed at, the newest last.
struct KoTxIndexFile::Pair {
  struct Version {
    int16_t level;
    bool visible;
    Bytes value;
  };
  Bytes key;
  Bytes storedValue;  // the stored pair's value, when the pair was in the file
  bool inFile = false;
  std::vector<Version> versions;

  bool visible() const { return versions.empty() ? inFile : versions.back().visible; }
  const Bytes& value() const { return versions.empty() ? storedValue : versions.back().value; }
  // What the pair adds to the stored key count in the merged view.
  int contribution() const { return visible() == inFile ? 0 : (visible() ? 1 : -1); }
};

struct PairId {
  Bytes key;
  Bytes value;
};

struct KoTxIndexFile::PairLess {
  const IdxTreeDesc* desc;
  bool dups;
  bool operator()(const PairId& a, const PairId& b) const {
    int c = desc->CompareKeys(uint32_t(a.key.size()), a.key.data(), uint32_t(b.key.size()), b.key.data());
    if (c != 0 || !dups) return c < 0;
    return desc->CompareValues(a.value.data(), b.value.data()) < 0;
  }
};

struct KoTxIndexFile::TreeChanges {
  TreeChanges(const IdxTreeDesc* d) : desc(d), dups(d->flags & idx::kTreeDuplicates), pairs(PairLess{d, dups}) {}
  const IdxTreeDesc* desc;
  bool dups;
  std::map<PairId, Pair, PairLess> pairs;
  int32_t delta = 0;  // merged key count minus stored key count

  int compareKeys(const Bytes& a, const Bytes& b) const {
    return desc->CompareKeys(uint32_t(a.size()), a.data(), uint32_t(b.size()), b.data());
  }
  bool sameValue(const Bytes& a, const Bytes& b) const {
    return dups ? desc->CompareValues(a.data(), b.data()) == 0 : std::memcmp(a.data(), b.data(), a.size()) == 0;
  }
  bool hidden(const Bytes& key, const Bytes& value) const { return pairs.count(PairId{key, value}) != 0; }
  void set(Pair& p, int16_t level, bool visible, const Bytes& value) {
    int before = p.contribution();
    if (!p.versions.empty() && p.versions.back().level == level) {
      p.versions.back().visible = visible;
      p.versions.back().value = value;
    } else {
      assert(p.versions.empty() || p.versions.back().level < level);
      p.versions.push_back({level, visible, value});
    }
    delta += p.contribution() - before;
  }
  void recount() {
    delta = 0;
    for (auto& [id, p] : pairs) delta += p.contribution();
  }
};

struct KoTxIndexFile::ClientChanges {
  int16_t level = 0;
  std::vector<std::unique_ptr<TreeChanges>> trees;
};

namespace {

// Probes of the value order: below and above every value of a key.
Bytes lowestValue(size_t n) { return Bytes(n, 0x00); }
Bytes highestValue(size_t n) { return Bytes(n, 0xFF); }

}  // namespace

KoTxIndexFile::KoTxIndexFile(KoTransactionMgr* txMgr) : txMgr_(txMgr) {}

KoTxIndexFile::~KoTxIndexFile() { clients_.clear(); }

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
  clients_.clear();
  plain_.clear();
  return file_.Close();
}

int KoTxIndexFile::EnterLevel(const KoTxClientKey& client, int16_t level) {
  if (level < 0) return kTxIdxNoClient;
  auto& slot = clients_[client];
  if (!slot) {
    slot.reset(new (std::nothrow) ClientChanges());
    if (!slot) {
      clients_.erase(client);
      return idx::kNoMemory;
    }
  }
  // Levels are lowered only by a commit or an abort, which fold or drop the deeper changes.
  if (level < slot->level) return kTxIdxNoClient;
  slot->level = level;
  return 0;
}

int16_t KoTxIndexFile::LevelOf(const KoTxClientKey& client) const {
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second->level;
}

KoTxIndexFile::TreeChanges* KoTxIndexFile::changesFor(const KoTxClientKey& client, int tree, bool create,
                                                      int* status) {
  *status = 0;
  auto it = clients_.find(client);
  if (it == clients_.end() || it->second->level <= 0 || tree < 0) return nullptr;
  auto& trees = it->second->trees;
  if (size_t(tree) < trees.size() && trees[tree]) return trees[tree].get();
  if (!create) return nullptr;
  IdxTree* t = file_.GetTree(tree, status);
  if (!t) return nullptr;
  if (trees.size() <= size_t(tree)) trees.resize(size_t(tree) + 1);
  trees[tree].reset(new (std::nothrow) TreeChanges(&t->desc()));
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
  if (!plain_[tree] || plain_[tree]->desc != &stored->desc())
    plain_[tree].reset(new (std::nothrow) TreeChanges(&stored->desc()));
  return plain_[tree].get();
}

uint32_t KoTxIndexFile::GetNumKeys(const KoTxClientKey& client, int tree) {
  uint32_t stored = file_.GetNumKeys(tree);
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
  int rc = file_.Move(sc, byKey ? 1 : 0, &n, &kl, kb, &vl, value.data());
  if (rc == 0) key.assign(kb, kb + kl);
  return rc;
}

// Places the stored cursor on the first stored pair at or above (strict: above) the position
// of from, in merged order, hidden pairs included.
int KoTxIndexFile::storedAtOrAbove(TreeChanges* t, IdxCursor* sc, const KoTxIndexCursor& from, bool strict,
                                   Bytes& key, Bytes& value) {
  uint8_t kl = uint8_t(idx::kUnboundKeyBuffer), kb[idx::kUnboundKeyBuffer];
  int rc = file_.Seek(sc->tree, sc, uint8_t(from.key.size()), from.key.data(), nullptr, value.data(), 0);
  if (rc == idx::kNotFound) return storedStep(sc, 1, false, key, value);
  if (rc != 0) return rc;
  if ((rc = file_.GetCursorKey(sc, &kl, kb)) < 0) return rc;
  key.assign(kb, kb + kl);
  // Every stored pair of the key comes after a private position of that key.
  if (from.side <= 0) return 0;
  if (from.side > 1) return storedStep(sc, 1, true, key, value);
  for (;;) {
    int c = t->dups ? t->desc->CompareValues(value.data(), from.value.data()) : 0;
    if (c > 0 || (c == 0 && !strict)) return 0;
    rc = storedStep(sc, 1, false, key, value);
    if (rc != 0 || t->compareKeys(key, from.key) != 0) return rc;
  }
}

// The nearest stored pair beyond the position of from that the client has not touched.
int KoTxIndexFile::nextStored(TreeChanges* t, IdxCursor* sc, const KoTxIndexCursor& from, bool forward, Bytes& key,
                              Bytes& value) {
  uint8_t kl = uint8_t(idx::kUnboundKeyBuffer), kb[idx::kUnboundKeyBuffer];
  int rc;
  int16_t tree = sc->tree;
  if (from.edge != 0) {
    if ((from.edge < 0) != forward) return forward ? idx::kAfterLast : idx::kBeforeFirst;
    uint8_t vl = uint8_t(value.size());
    rc = forward ? file_.First(tree, sc, &kl, kb, &vl, value.data())
                 : file_.Last(tree, sc, &kl, kb, &vl, value.data());
    if (rc == 0) key.assign(kb, kb + kl);
  } else if (forward) {
    rc = storedAtOrAbove(t, sc, from, true, key, value);
  } else {
    rc = storedAtOrAbove(t, sc, from, false, key, value);
    if (rc == 0) {
      rc = storedStep(sc, -1, false, key, value);
    } else if (rc == idx::kAfterLast) {
      uint8_t vl = uint8_t(value.size());
      rc = file_.Last(tree, sc, &kl, kb, &vl, value.data());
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
  using Iter = std::map<PairId, Pair, PairLess>::iterator;
  Iter p = t->pairs.end();
  if (c->edge != 0) {
    if ((c->edge < 0) == forward) {
      if (forward) {
        p = t->pairs.begin();
      } else if (!t->pairs.empty()) {
        p = std::prev(t->pairs.end());
      }
    }
  } else {
    PairId probe{c->key, c->side == 0 ? c->value : (c->side < 0 ? lowestValue(valueSize) : highestValue(valueSize))};
    if (forward) {
      p = c->side < 0 ? t->pairs.lower_bound(probe) : t->pairs.upper_bound(probe);
    } else {
      Iter bound = c->side <= 0 ? t->pairs.lower_bound(probe) : t->pairs.upper_bound(probe);
      p = bound == t->pairs.begin() ? t->pairs.end() : std::prev(bound);
    }
  }
  while (p != t->pairs.end() && !p->second.visible()) {
    if (forward) {
      ++p;
    } else {
      p = p == t->pairs.begin() ? t->pairs.end() : std::prev(p);
    }
  }
  Bytes storedKey, storedValue(valueSize);
  int rc = nextStored(t, c->stored, *c, forward, storedKey, storedValue);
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
    int cmp = t->compareKeys(p->second.key, storedKey);
    // A private pair comes before a stored pair of an equal key.
    takePrivate = forward ? cmp <= 0 : cmp > 0;
  }
  c->edge = 0;
  c->onPair = true;
  if (takePrivate) {
    c->side = 0;
    c->key = p->second.key;
    c->value = p->second.value();
  } else {
    c->side = 1;
    c->key = std::move(storedKey);
    c->value = std::move(storedValue);
  }
  return 0;
}

int KoTxIndexFile::copyOut(const KoTxIndexCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
                           uint8_t* value) {
  if (key) std::memcpy(key, c->key.data(), c->key.size());
  if (keyLength) *keyLength = uint8_t(c->key.size());
  if (value) std::memcpy(value, c->value.data(), c->value.size());
  if (valueLength) *valueLength = uint8_t(c->value.size());
  return 0;
}

int KoTxIndexFile::Seek(int tree, KoTxIndexCursor* c, uint8_t keyLength, const uint8_t* key, uint8_t* valueLength,
                        uint8_t* value, int mode) {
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
    if (value) std::memcpy(value, c->value.data(), c->value.size());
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
}

int KoTxIndexFile::First(int tree, KoTxIndexCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
                         uint8_t* value) {
  if (!c) return idx::kNotOpen;
  int status = 0;
  TreeChanges* t = changesFor(c->client, tree, true, &status);
  if (status < 0) return status;
  if (!t) {
    c->merged = false;
    return file_.First(tree, c->stored, keyLength, key, valueLength, value);
  }
  c->stored->tree = int16_t(tree);
  c->tree = int16_t(tree);
  c->merged = true;
  c->edge = -1;
  int rc = place(c, t, true);
  return rc != 0 ? rc : copyOut(c, keyLength, key, valueLength, value);
}

int KoTxIndexFile::Last(int tree, KoTxIndexCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
                        uint8_t* value) {
  if (!c) return idx::kNotOpen;
  int status = 0;
  TreeChanges* t = changesFor(c->client, tree, true, &status);
  if (status < 0) return status;
  if (!t) {
    c->merged = false;
    return file_.Last(tree, c->stored, keyLength, key, valueLength, value);
  }
  c->stored->tree = int16_t(tree);
  c->tree = int16_t(tree);
  c->merged = true;
  c->edge = 1;
  int rc = place(c, t, false);
  return rc != 0 ? rc : copyOut(c, keyLength, key, valueLength, value);
}

int KoTxIndexFile::Move(KoTxIndexCursor* c, int byKey, int16_t* n, uint8_t* keyLength, uint8_t* key,
                        uint8_t* valueLength, uint8_t* value) {
  if (!c || !n) return idx::kNotOpen;
  if (!c->merged) return file_.Move(c->stored, byKey, n, keyLength, key, valueLength, value);
  TreeChanges* t = viewFor(c, c->tree);
  if (!t) return idx::kNoTree;
  int requested = *n;
  if (requested == 0) {
    if (!c->onPair) return kTxIdxNoClient;
    return copyOut(c, keyLength, key, valueLength, value);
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
}

int KoTxIndexFile::Insert(int tree, KoTxIndexCursor* c, uint8_t keyLength, const uint8_t* key, uint8_t valueLength,
                          const uint8_t* value) {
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
  Bytes k(key, key + keyLength);
  Bytes v(t->desc->valueSize, 0);
  std::memcpy(v.data(), value, valueLength);
  // The merged view decides whether the pair may go in, as the file would outside.
  int rc = Seek(tree, c, keyLength, key, nullptr, t->dups ? v.data() : nullptr, t->dups ? 1 : 0);
  if (rc == 0) return t->dups ? idx::kValueExists : idx::kKeyExists;
  if (rc < 0 && rc != idx::kNotFound && rc != kTxIdxValueNotFound) return rc;
  PairId id{k, v};
  auto it = t->pairs.find(id);
  if (it == t->pairs.end()) {
    it = t->pairs.emplace(std::move(id), Pair()).first;
    it->second.key = k;
  }
  t->set(it->second, LevelOf(c->client), true, v);
  c->side = 0;
  c->edge = 0;
  c->onPair = true;
  c->key = k;
  c->value = v;
  return 0;
}

int KoTxIndexFile::privateDelete(TreeChanges* t, KoTxIndexCursor* c, int16_t level) {
  if (!c->onPair) return kTxIdxNoClient;
  PairId id{c->key, c->value};
  auto it = t->pairs.find(id);
  if (c->side == 1) {
    if (it == t->pairs.end()) {
      it = t->pairs.emplace(std::move(id), Pair()).first;
      it->second.key = c->key;
      it->second.inFile = true;
      it->second.storedValue = c->value;
    }
  } else if (it == t->pairs.end()) {
    return idx::kNotFound;
  }
  if (!it->second.visible()) return kTxIdxAlreadyDeleted;
  t->set(it->second, level, false, c->value);
  c->onPair = false;  // the position stays: the next move continues from here
  return 0;
}

int KoTxIndexFile::Delete(KoTxIndexCursor* c, int mode) {
  if (!c) return idx::kNotOpen;
  int status = 0;
  TreeChanges* t = c->merged ? changesFor(c->client, c->tree, true, &status) : nullptr;
  if (status < 0) return status;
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
}

int KoTxIndexFile::GetCursorKey(KoTxIndexCursor* c, uint8_t* keyLength, uint8_t* key) {
  if (!c || !keyLength || !key) return idx::kNotOpen;
  if (!c->merged) return file_.GetCursorKey(c->stored, keyLength, key);
  if (!c->onPair) return kTxIdxNoClient;
  return copyOut(c, keyLength, key, nullptr, nullptr);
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
  if (!dst || !src) return idx::kNotOpen;
  IdxCursor* stored = dst->stored;
  *dst = *src;
  dst->stored = stored;
  return file_.CopyCursor(dst->stored, src->stored);
}

void KoTxIndexFile::FreeCursor(KoTxIndexCursor** c) {
  if (!c || !*c) return;
  file_.FreeCursor(&(*c)->stored);
  delete *c;
  *c = nullptr;
}

// --- levels -----------------------------------------------------------------------------------

int KoTxIndexFile::WriteChanges(const KoTxClientKey& client) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return 0;
  int first = 0;
  auto& trees = it->second->trees;
  // Deletes before inserts: a key deleted and inserted again in a tree without duplicate keys
  // must be gone from the file before it goes in.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t n = 0; n < trees.size(); ++n) {
      if (!trees[n] || trees[n]->pairs.empty()) continue;
      IdxCursor* sc = nullptr;
      int rc = file_.NewCursor(&sc, int(n));
      if (rc < 0) return rc;
      for (auto& [id, p] : trees[n]->pairs) {
        bool replaced = p.inFile && p.visible() && p.storedValue != p.value();
        if (pass == 0 && p.inFile && (!p.visible() || replaced)) {
          Bytes sv = p.storedValue;
          rc = file_.Seek(int(n), sc, uint8_t(p.key.size()), p.key.data(), nullptr, sv.data(), 2);
          // A pair that is already gone is where this client wants it.
          if (rc == idx::kNotFound) rc = 0;
        } else if (pass == 1 && p.visible() && (!p.inFile || replaced)) {
          const Bytes& v = p.value();
          rc = file_.Insert(int(n), sc, uint8_t(p.key.size()), p.key.data(), uint8_t(v.size()), v.data());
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
}

void KoTxIndexFile::ForgetChanges(const KoTxClientKey& client) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  // The lists stay, empty, for the client's next transaction.
  for (auto& t : it->second->trees)
    if (t) t->pairs.clear(), t->delta = 0;
  it->second->level = 0;
}

int KoTxIndexFile::CommitToLevel(const KoTxClientKey& client, int16_t level) {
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
    for (auto& [id, p] : t->pairs) {
      if (p.versions.empty() || p.versions.back().level <= level) continue;
      // The newest version stands for every deeper level, now at the level that remains.
      Pair::Version newest = std::move(p.versions.back());
      while (!p.versions.empty() && p.versions.back().level >= level) p.versions.pop_back();
      newest.level = level;
      p.versions.push_back(std::move(newest));
    }
  }
  it->second->level = level;
  return 0;
}

int KoTxIndexFile::AbortToLevel(const KoTxClientKey& client, int16_t level) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return 0;
  if (level < 0) return kTxIdxNoClient;
  for (auto& t : it->second->trees) {
    if (!t) continue;
    for (auto p = t->pairs.begin(); p != t->pairs.end();) {
      auto& versions = p->second.versions;
      while (!versions.empty() && versions.back().level > level) versions.pop_back();
      p = versions.empty() ? t->pairs.erase(p) : std::next(p);
    }
    t->recount();
  }
  it->second->level = level;
  return 0;
}

int KoTxIndexFile::DropClient(const KoTxClientKey& client) {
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
