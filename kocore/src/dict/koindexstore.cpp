// The object stores of runtime indexes: the store of the indexed class, the opening (or
// creation) of an index's tree there, and the insertion and removal of single keys.
#include <algorithm>
#include <cassert>
#include <cstdio>

#include "dict/koindexdesc.h"
#include "dict/koindexmp.h"
#include "kocore/kobase.h"
#include "object/kobucket.h"
#include "object/komgr.h"

namespace {

constexpr int kTreeNameSize = 300;
// Spare descriptors offered to the store when it reports those of an existing tree.
constexpr size_t kReportedSegments = 64;
constexpr uint8_t kUnusedSegment = 0xFF;  // marks the descriptors the store did not fill
constexpr int kNoBucket = -2090;

// Runs op on the part's tree (opened on demand) with the key cut to the longest a tree holds;
// KoERR_NO_INDEX where the part has no tree.
template <class Op>
int OnTree(KoIndexMP& part, KoBase* base, uint32_t length, Op op) {
  KoBucket* bucket = part.GetBucket(base, 1);
  if (bucket == nullptr) {
    return KoERR_NO_INDEX;
  }
  return op(*bucket, static_cast<uint8_t>(length < KoKEY_MAX_LEN ? length : KoKEY_MAX_LEN));
}

bool SameSegment(const IdxKeySeg& a, const IdxKeySeg& b) {
  return a.length == b.length && a.type == b.type && a.flags == b.flags && a.count == b.count;
}

}  // namespace

void KoIndexMP::GetIndexName(KoString& out) const { out = entry != nullptr ? entry->indexname : KoString(); }

KoBucket* KoIndexMP::GetBucket(KoBase* base, int16_t open) {
  KoMgr* mgr = base != nullptr ? base->GetKoMgr() : nullptr;
  if (mgr == nullptr || indexedclass == nullptr) {
    return nullptr;
  }
  KoBucket* bucket = nullptr;
  if (mgr->GetBucket(indexedclass->descid, bucket, 1) != 0 || bucket == nullptr) {
    return nullptr;
  }
  if (open) {
    KoIndexMP* top = this;
    while (top->parent != nullptr) {
      top = top->parent;
    }
    if (top->treeRefused || (!bucket->HasIndex(slot) && top->OpenIndex(base) < 0)) {
      return nullptr;
    }
  }
  return bucket;
}

int KoIndexMP::InsertOne(KoBase* base, const uint8_t* key, uint32_t length, uint8_t valueLength,
                         const uint8_t* value) {
  return OnTree(*this, base, length,
                [&](KoBucket& bucket, uint8_t n) { return bucket.InsertKey(slot, n, key, valueLength, value); });
}

int KoIndexMP::DeleteOne(KoBase* base, const uint8_t* key, uint32_t length, uint8_t valueLength,
                         const uint8_t* value) {
  return OnTree(*this, base, length,
                [&](KoBucket& bucket, uint8_t n) { return bucket.DeleteKey(slot, n, key, value, valueLength); });
}

// A top part opens (or creates) its tree; parts inside it only take its slot.
int KoIndexMP::OpenIndex(KoBase* base) {
  if (parent != nullptr) {
    slot = parent->slot;
    return 0;
  }
  KoMgr* mgr = base != nullptr ? base->GetKoMgr() : nullptr;
  KoBucket* bucket = nullptr;
  if (mgr == nullptr || indexedclass == nullptr || mgr->GetBucket(indexedclass->descid, bucket, 1) != 0 ||
      bucket == nullptr) {
    return kNoBucket;
  }
  KoString indexName;
  GetIndexName(indexName);
  char name[kTreeNameSize];
  std::snprintf(name, sizeof name, "%05d_%s", static_cast<int>(indexedclass->descid.classNumber),
                indexName.StrGet());
  std::vector<IdxKeySeg> mine;
  int rc = BuildKeySegments(mine);
  if (rc != 0) {
    return rc;
  }
  assert(!mine.empty() && mine.size() < kReportedSegments);
  // The store overwrites the descriptors with those of an existing tree; the rest keep the mark.
  std::vector<IdxKeySeg> reported(kReportedSegments);
  for (size_t i = 0; i < reported.size(); ++i) {
    if (i < mine.size()) {
      reported[i] = mine[i];
    } else {
      reported[i].type = kUnusedSegment;
    }
  }
  const int16_t unique = (flags & KoIMP_DUPLICATES) == 0 ? 1 : 0;
  // Asking for the slot opens the store's index file when it is closed.
  bucket->HasIndex(slot > 0 ? slot : 0);
  rc = bucket->OpenIndexTree(name, unique, static_cast<uint16_t>(reported.size()), reported.data(), &slot, 0);
  if (rc == KoERR_NO_INDEX) {
    std::vector<IdxKeySeg> fresh;
    BuildKeySegments(fresh);
    return bucket->OpenIndexTree(name, unique, static_cast<uint16_t>(fresh.size()), fresh.data(), &slot, 1);
  }
  if (rc < 0) {
    return rc;
  }
  // An existing tree must describe its keys as this part does.
  size_t count = 0;
  while (count < reported.size() && reported[count].type != kUnusedSegment) {
    ++count;
  }
  // The store keeps such a tree open in the slot: the refusal is remembered for the next keys.
  treeRefused = count != mine.size() || !std::equal(mine.begin(), mine.end(), reported.begin(), SameSegment);
  return treeRefused ? KoERR_NO_INDEX : 0;
}

int KoIndexMPCompound::OpenIndex(KoBase* base) {
  int rc = KoIndexMP::OpenIndex(base);
  for (long i = 0; rc >= 0 && i < components.GetNum(); ++i) {
    rc = components.At(static_cast<size_t>(i))->OpenIndex(base);
  }
  return rc;
}

int KoIndexMPClass::OpenIndex(KoBase* base) {
  const int rc = KoIndexMP::OpenIndex(base);
  if (rc >= 0 && sub != nullptr) {
    sub->OpenIndex(base);
  }
  return rc;
}

int KoMetaPersClass::OpenIndexes(KoBase* base) {
  int first = 0;
  for (long i = 0; i < indexes.GetNum(); ++i) {
    const int rc = indexes.At(static_cast<size_t>(i))->OpenIndex(base);
    if (rc < 0 && first == 0) {
      first = rc;
    }
  }
  return first;
}
