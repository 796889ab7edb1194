// KoBaseDirectory: the foreign-database directory of a database and its stored record (the
// layout is written out in kobasedir.h).
#include "api/kobasedir.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "kocore/kobase.h"
#include "kotypes/kotypemgr.h"
#include "kotypes/memfile.h"
#include "object/kodbmgr.h"

namespace {

constexpr KoTypeId kStringType = 11;
constexpr size_t kFieldSize = 2;  // every count, id and length of the record

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

int compareText(const KoString& a, const KoString& b) { return std::strcmp(a.StrGet(), b.StrGet()); }

// Appends the length and the disk form of one name; -2002 when the form would not fit the
// work buffer a reader has for it.
int putName(std::vector<uint8_t>& out, const KoString& text) {
  uint8_t buffer[KoBD_NAME_BUFFER];
  if (static_cast<uint64_t>(text.Length()) + kFieldSize + 1 > KoBD_NAME_BUFFER) return KoBD_BAD_MODE;
  uint32_t n = KoTypeMgr::Store(kStringType, buffer, &text, KoDF_LITTLE, 1);
  if (n == 0 || n > KoBD_NAME_BUFFER) return KoBD_BAD_MODE;
  put16(out, static_cast<uint16_t>(n));
  out.insert(out.end(), buffer, buffer + n);
  return 0;
}

// Reads the length and the name at p; every length is checked against the bytes left and the
// work buffer before anything is copied.
int getName(const uint8_t*& p, const uint8_t* end, KoString& text) {
  if (static_cast<size_t>(end - p) < kFieldSize) return KoBD_DAMAGED;
  uint16_t n = get16(p);
  p += kFieldSize;
  if (n == 0 || n > KoBD_NAME_BUFFER || n > static_cast<size_t>(end - p)) return KoBD_DAMAGED;
  uint8_t buffer[KoBD_NAME_BUFFER];
  std::memcpy(buffer, p, n);
  KoString loaded;
  uint32_t used = KoTypeMgr::Load(kStringType, &loaded, buffer, KoDF_LITTLE, 1, n);
  if (used != n) return KoBD_DAMAGED;
  text = loaded;
  p += n;
  return 0;
}

}  // namespace

int KoSortedBaseList::compare(const KoDirectoryEntry& a, const KoDirectoryEntry& b) const {
  if (byId_) return a.id < b.id ? -1 : (a.id > b.id ? 1 : 0);
  int c = compareText(a.name, b.name);
  return c != 0 ? c : compareText(a.server, b.server);
}

int KoSortedBaseList::Get(int16_t pos, KoDirectoryEntry*& entry) const {
  entry = nullptr;
  if (pos < 0 || static_cast<size_t>(pos) >= items_.size()) return KoBD_NO_ID;
  entry = items_[static_cast<size_t>(pos)];
  return 0;
}

int KoSortedBaseList::Search(const KoDirectoryEntry& key, size_t& pos) const {
  size_t lo = 0;
  size_t hi = items_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = compare(*items_[mid], key);
    if (c == 0) {
      pos = mid;
      return 0;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  pos = lo;
  return 1;
}

int KoSortedBaseList::Insert(KoDirectoryEntry* entry) {
  assert(entry != nullptr);
  size_t pos = 0;
  if (Search(*entry, pos) == 0) return KoBD_DUPLICATE;
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(pos), entry);
  return 0;
}

KoBaseDirectory::KoBaseDirectory() = default;

KoBaseDirectory::~KoBaseDirectory() { EmptyLists(); }

void KoBaseDirectory::EmptyLists() {
  idList_.Clear();
  nameList_.Clear();
  entries_.clear();
}

int KoBaseDirectory::ResortNameSortedList() {
  nameList_.Clear();
  int first = 0;
  for (size_t i = idList_.Count(); i-- > 0;) {
    int rc = nameList_.Insert(idList_.At(i));
    if (rc != 0 && first == 0) first = rc;
  }
  return first;
}

int KoBaseDirectory::insertEntry(std::unique_ptr<KoDirectoryEntry> entry) {
  int rc = nameList_.Insert(entry.get());
  if (rc != 0) return rc;
  rc = idList_.Insert(entry.get());
  if (rc != 0) {
    size_t pos = 0;
    if (nameList_.Search(*entry, pos) == 0) nameList_.RemoveAt(pos);
    return rc;
  }
  entries_.push_back(std::move(entry));
  return 0;
}

int KoBaseDirectory::GetNames(int16_t id, KoString& server, KoString& name) const {
  KoDirectoryEntry key;
  key.id = id;
  size_t pos = 0;
  if (idList_.Search(key, pos) != 0) return KoBD_NO_ID;
  server = idList_.At(pos)->server;
  name = idList_.At(pos)->name;
  return 0;
}

int KoBaseDirectory::GetId(const KoString& server, const KoString& name, int16_t& id, KoBase* base) {
  KoDirectoryEntry key;
  key.server = server;
  key.name = name;
  size_t pos = 0;
  if (nameList_.Search(key, pos) == 0) {
    id = nameList_.At(pos)->id;
    return 0;
  }
  // Lock and reread, so that entries other clients added meanwhile are seen.
  int rc = LoadFromBase(base, KoBDL_TAKE);
  if (rc != 0) return rc;
  int inserted = 0;
  if (nameList_.Search(key, pos) != 0 && counter_ >= INT16_MAX) {
    // Ids are never reused, so the next one would wrap to a negative number.
    inserted = KoBD_FULL;
  } else if (nameList_.Search(key, pos) != 0) {
    auto entry = std::make_unique<KoDirectoryEntry>();
    entry->id = static_cast<int16_t>(counter_ + 1);
    entry->server = server;
    entry->name = name;
    // A name that cannot be stored must not take an id either.
    std::vector<uint8_t> probe;
    inserted = putName(probe, server);
    if (inserted == 0) inserted = putName(probe, name);
    if (inserted == 0) inserted = insertEntry(std::move(entry));
    if (inserted == 0) ++counter_;
  }
  // Stored and released whatever happened; a failed insert reloads so that memory matches the record.
  rc = inserted == 0 ? SaveToBase(base, KoBDL_RELEASE) : LoadFromBase(base, KoBDL_RELEASE);
  if (inserted != 0) return inserted;
  if (rc != 0) return rc;
  if (nameList_.Search(key, pos) != 0) return KoBD_NO_ENTRY;
  id = nameList_.At(pos)->id;
  return 0;
}

int KoBaseDirectory::Encode(std::vector<uint8_t>& out) const {
  put16(out, static_cast<uint16_t>(counter_));
  put16(out, static_cast<uint16_t>(idList_.Count()));
  for (size_t i = 0; i < idList_.Count(); ++i) {
    const KoDirectoryEntry* e = idList_.At(i);
    put16(out, static_cast<uint16_t>(e->id));
    int rc = putName(out, e->server);
    if (rc == 0) rc = putName(out, e->name);
    if (rc != 0) return rc;
  }
  return 0;
}

int KoBaseDirectory::Decode(const uint8_t* data, size_t size) {
  EmptyLists();
  if (size == 0) return 0;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  if (size < 2 * kFieldSize) return KoBD_DAMAGED;
  int16_t counter = static_cast<int16_t>(get16(p));
  uint16_t n = get16(p + kFieldSize);
  p += 2 * kFieldSize;
  int rc = 0;
  int16_t highest = counter;
  for (uint16_t i = 0; i < n && rc == 0; ++i) {
    auto entry = std::make_unique<KoDirectoryEntry>();
    if (static_cast<size_t>(end - p) < kFieldSize) {
      rc = KoBD_DAMAGED;
      break;
    }
    entry->id = static_cast<int16_t>(get16(p));
    p += kFieldSize;
    rc = getName(p, end, entry->server);
    if (rc == 0) rc = getName(p, end, entry->name);
    if (rc == 0 && entry->id > highest) highest = entry->id;
    // Two entries of one id cannot both be meant: the record is damaged, not the caller's insert.
    if (rc == 0) rc = insertEntry(std::move(entry)) == KoBD_DUPLICATE ? KoBD_DAMAGED : 0;
  }
  if (rc != 0) {
    EmptyLists();
    return rc;
  }
  // A counter below an id in use would hand that id out again: the next id follows the highest.
  counter_ = highest;
  return 0;
}

int KoBaseDirectory::LoadFromBase(KoBase* base, uint16_t lockMode) {
  KoDbManager* mgr = base != nullptr ? base->GetDbManager() : nullptr;
  if (mgr == nullptr) return KoBD_NOT_OPEN;
  MemFile record;
  int rc = mgr->LoadBaseDir(&record, static_cast<int16_t>(lockMode));
  if (rc != 0) return rc;
  held_ = lockMode != KoBDL_RELEASE;
  const size_t header = mgr->GetRecordHeaderLength();
  const size_t size = static_cast<size_t>(record.Size());
  if (size == 0) {
    // No record yet: an empty directory, the counter as it was.
    EmptyLists();
    return 0;
  }
  rc = size < header ? KoBD_DAMAGED : Decode(record.Data() + header, size - header);
  if (rc != 0) {
    EmptyLists();
    // A record that cannot be read is not changed: the lock a taking load got goes again.
    if (held_) mgr->LockBaseDir(static_cast<int16_t>(KoBDL_RELEASE));
    held_ = false;
  }
  return rc;
}

int KoBaseDirectory::SaveToBase(KoBase* base, uint16_t lockMode) {
  KoDbManager* mgr = base != nullptr ? base->GetDbManager() : nullptr;
  if (mgr == nullptr) return KoBD_NOT_OPEN;
  std::vector<uint8_t> bytes(mgr->GetRecordHeaderLength(), 0);
  int rc = Encode(bytes);
  if (rc != 0) return rc;
  MemFile record;
  if (record.SizeSet(static_cast<int32_t>(bytes.size())) != 0) return KoBD_DAMAGED;
  record.Put(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
  rc = mgr->StoreBaseDir(&record, static_cast<int16_t>(lockMode));
  if (rc == 0) held_ = lockMode != KoBDL_RELEASE;
  return rc;
}

KoSortedBaseList* KoBaseDirectory::GetIdTable(KoBase* base) {
  return LoadFromBase(base, KoBDL_TAKE) == 0 ? &idList_ : nullptr;
}

int KoBaseDirectory::UngetIdTable(KoBaseDirectoryAction action, KoBase* base) {
  if (action != KoBDA_SAVE) return LoadFromBase(base, KoBDL_RELEASE);
  int rc = ResortNameSortedList();
  return rc == 0 ? SaveToBase(base, KoBDL_RELEASE) : LoadFromBase(base, KoBDL_RELEASE);
}

int KoBaseDirectory::MoveServer(const KoString& oldServer, const KoString& newServer, KoBase* base) {
  // Locked and reread like every other change, so that entries other clients added (or a
  // record that cannot be read) are not overwritten by this copy.
  if (held_) return KoBD_LOCKED;
  int rc = LoadFromBase(base, KoBDL_TAKE);
  if (rc != 0) return rc;
  for (size_t i = 0; i < idList_.Count(); ++i) {
    if (compareText(idList_.At(i)->server, oldServer) == 0) idList_.At(i)->server = newServer;
  }
  rc = ResortNameSortedList();
  if (rc == 0) return SaveToBase(base, KoBDL_RELEASE);
  LoadFromBase(base, KoBDL_RELEASE);
  return rc;
}

int KoBaseDirectory::MoveBase(const KoString& oldServer, const KoString& oldName, const KoString& newName,
                              const KoString& newServer, KoBase* base) {
  int rc = LoadFromBase(base, KoBDL_TAKE);
  if (rc != 0) return rc;
  KoDirectoryEntry key;
  key.server = oldServer;
  key.name = oldName;
  size_t pos = 0;
  if (nameList_.Search(key, pos) != 0) {
    LoadFromBase(base, KoBDL_RELEASE);
    return KoBD_NO_ENTRY;
  }
  KoDirectoryEntry* entry = nameList_.At(pos);
  nameList_.RemoveAt(pos);
  entry->server = newServer;
  entry->name = newName;
  std::vector<uint8_t> probe;
  rc = putName(probe, newServer);
  if (rc == 0) rc = putName(probe, newName);
  if (rc == 0) rc = nameList_.Insert(entry);
  if (rc != 0) {
    LoadFromBase(base, KoBDL_RELEASE);
    return rc;
  }
  return SaveToBase(base, KoBDL_RELEASE);
}

int KoBaseDirectory::Lock(const void* client, uint16_t mode) {
  if (mode == KoBDL_TAKE) {
    if (holder_ == nullptr || holder_ == client) {
      holder_ = client;
      return 0;
    }
    return KoBD_LOCKED;
  }
  if (mode == KoBDL_RELEASE) {
    if (holder_ == client) holder_ = nullptr;
    return holder_ == nullptr ? 0 : KoBD_LOCKED;
  }
  return KoBD_BAD_MODE;
}
