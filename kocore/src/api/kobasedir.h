#pragma once
// KoBaseDirectory: the table, kept inside each database, that gives the 16-bit database number of
// a foreign reference its meaning: each entry maps an id to the (server name, database name) of a
// foreign database. Ids grow by one per new foreign database and are never reused; entries are
// never removed. Changes are made between a locking load (which rereads what other clients
// added) and a releasing store or reload, so that the stored record and the lock stay consistent.
//
// Stored form (one record of the database, 16-bit values little-endian):
//   offset  size            field
//   0       H               reserved header (the database manager's record header length; not read)
//   H       2               id counter (the last id handed out, signed)
//   H+2     2               n, number of entries
//   then n times:
//           2               entry id
//           2               server length: byte count of the next field
//           server length   server name in the disk form of KoString (type code 11)
//           2               name length
//           name length     database name, same form
// Each name's disk form fits a 512-byte work buffer; a record whose lengths say otherwise, or
// whose lengths run past its end, is refused. An empty record is an empty directory.
//
// Used under koApiLock only.
#include <cstdint>
#include <memory>
#include <vector>

#include "kotypes/kostring.h"

class KoBase;
class MemFile;

constexpr uint16_t KoBDL_TAKE = 0x1014;     // takes the directory lock
constexpr uint16_t KoBDL_RELEASE = 0x3F7;   // no lock: releases it
constexpr uint32_t KoBD_NAME_BUFFER = 512;  // room for one name's disk form
constexpr int KoBD_LOCKED = -2202;          // "KoBase directory is locked by another user"
constexpr int KoBD_NO_ENTRY = -2203;        // "base not found in KoBase directory"
constexpr int KoBD_NO_ID = -502;            // an id that no entry has
constexpr int KoBD_DUPLICATE = -2052;       // "entry already exists"
constexpr int KoBD_NOT_OPEN = -2008;        // the base has no database manager
constexpr int KoBD_BAD_MODE = -2002;        // a lock mode other than take and release; a name too long
constexpr int KoBD_DAMAGED = -2025;         // a stored record that does not hold a directory
constexpr int KoBD_FULL = -2016;            // every positive id is handed out

enum KoBaseDirectoryAction { KoBDA_RELOAD = 0, KoBDA_SAVE = 1 };

struct KoDirectoryEntry {
  int16_t id = 0;
  KoString server;
  KoString name;
};

// Entries by id (ascending) or by database name, then server name (byte-wise); a list holds
// pointers to entries the directory owns.
class KoSortedBaseList {
 public:
  explicit KoSortedBaseList(bool byId) : byId_(byId) {}
  // -502 when pos is beyond the last element.
  int Get(int16_t pos, KoDirectoryEntry*& entry) const;
  // 0 and the entry's position, or 1 and the position where it would be inserted.
  int Search(const KoDirectoryEntry& key, size_t& pos) const;
  // -2052 when an entry with the same key is present.
  int Insert(KoDirectoryEntry* entry);
  void RemoveAt(size_t pos) { items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos)); }
  void Clear() { items_.clear(); }
  size_t Count() const { return items_.size(); }
  KoDirectoryEntry* At(size_t i) const { return items_[i]; }

 private:
  int compare(const KoDirectoryEntry& a, const KoDirectoryEntry& b) const;
  bool byId_;
  std::vector<KoDirectoryEntry*> items_;
};

class KoBaseDirectory {
 public:
  KoBaseDirectory();
  ~KoBaseDirectory();
  KoBaseDirectory(const KoBaseDirectory&) = delete;
  KoBaseDirectory& operator=(const KoBaseDirectory&) = delete;

  // The id of a foreign database, added (under the directory lock, after a reread) when new.
  int GetId(const KoString& server, const KoString& name, int16_t& id, KoBase* base);
  // -502 when no entry has the id.
  int GetNames(int16_t id, KoString& server, KoString& name) const;
  int LoadFromBase(KoBase* base, uint16_t lockMode);
  int SaveToBase(KoBase* base, uint16_t lockMode);
  // The id list under the lock, for changes the caller then ends with UngetIdTable; null on failure.
  KoSortedBaseList* GetIdTable(KoBase* base);
  int UngetIdTable(KoBaseDirectoryAction action, KoBase* base);
  int MoveServer(const KoString& oldServer, const KoString& newServer, KoBase* base);
  int MoveBase(const KoString& oldServer, const KoString& oldName, const KoString& newName,
               const KoString& newServer, KoBase* base);
  // The arbiter a server runs for its clients' directory requests: one holder at a time.
  int Lock(const void* client, uint16_t mode);

  // The record's bytes after the reserved header / the directory rebuilt from them.
  int Encode(std::vector<uint8_t>& out) const;
  int Decode(const uint8_t* data, size_t size);

  int16_t Counter() const { return counter_; }
  size_t Count() const { return idList_.Count(); }
  bool Held() const { return held_; }

 private:
  void EmptyLists();
  int ResortNameSortedList();
  int insertEntry(std::unique_ptr<KoDirectoryEntry> entry);

  int16_t counter_ = 0;
  KoSortedBaseList idList_{true};
  KoSortedBaseList nameList_{false};
  bool held_ = false;
  const void* holder_ = nullptr;
  std::vector<std::unique_ptr<KoDirectoryEntry>> entries_;
};
