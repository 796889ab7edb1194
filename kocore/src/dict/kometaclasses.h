#pragma once
// KoMetaClasses: a class table, one entry per class number, sorted by number. Each entry holds
// the chain of its versions (newest first, through nextversion) and the version objects are
// made and read as (`current`). The table owns every description in every chain.
#include <cstdint>
#include <vector>

#include "dict/kometatype.h"

class KoClassDict;
class KoDescStore;

constexpr int KoERR_TIMESTAMP = -2073;  // "the dictionary timestamp does not match the application timestamp."
constexpr uint16_t KoENTRY_NEWEST_LOADED = 0x01;
constexpr char KoNO_LINK_NAME[] = "__KoNoLink";
// "the dictionary of the database to be opened has evolved. ..." : a bucket could not be made.
constexpr int KoERR_DICT_EVOLVED = -2074;

struct KoMetaClassEntry {
  uint32_t classno = 0;
  KoMetaType* current = nullptr;
  KoMetaType* versions = nullptr;
  uint16_t flags = 0;
  uint16_t count = 0;
};

class KoMetaClasses {
 public:
  KoMetaClasses() = default;
  ~KoMetaClasses() { Clear(); }
  KoMetaClasses(const KoMetaClasses&) = delete;
  KoMetaClasses& operator=(const KoMetaClasses&) = delete;

  // 0 and the entry; -502 with *pos the insertion index.
  int Search(uint32_t classno, KoMetaClassEntry* out, long* pos) const;
  int GetEntry(KoMetaClassEntry& out, long index) const;
  // generic: the dictionary has no factory table (its newest versions become current).
  int Insert(KoMetaType* desc, KoFactoryTab* fe, int newestLoaded, bool generic);
  int Remove(KoMetaType*& out, const KoClassId& id);
  int FindExact(KoMetaType*& out, const KoClassId& id) const;
  int FindCurrent(KoMetaType*& out, uint32_t classno) const;
  int FindNewest(KoMetaType*& out, uint32_t classno, int needNewestLoaded) const;
  int FindByName(KoMetaType*& out, const KoString& name) const;
  int SeekKind(KoMetaType*& out, const KoClassId& kind, KoSeekMode mode, short n);
  void Clear();
  // Whether a description of the table is this object or holds it as a member or base entry.
  bool Holds(const KoObject* object) const;
  long Count() const { return static_cast<long>(entries_.size()); }

  // Passes over the table (kometapasses.cpp); the end of the table is the normal end of each.
  //
  // The dictionary's own meta classes from the compiled table, with the two index descriptions
  // of KoMetaType and the set descriptions, linked, prepared and with their buckets in the
  // dictionary's database (made there with create set). In-memory object ids count down from
  // the highest id, so that they never meet ids the database hands out. A failure empties the
  // table.
  int Bootstrap(KoClassDict* dict, unsigned short create);
  // Gives each class the factory of the chain's entry of its class number (the version must be
  // in the table: -2073 otherwise), else the system factory table's, and a current version.
  int AttachFactories(KoFactoryTab* chain);
  // Link (resolve 0) of every version; the walk goes on after a failure: the last one.
  int LinkAll();
  // Prepare of every current version; the first failure.
  int PrepareAll();
  // Stores every version of every application class (all: of every class) with the depth; only
  // the low byte of attr reaches the database.
  int StoreAll(KoDescStore& store, short depth, int all);
  // The base's buckets of every current class that has one; -2074 for any failure.
  int RegisterBuckets(KoBase* base, unsigned short create);

  uint16_t changes = 0;

 private:
  std::vector<KoMetaClassEntry> entries_;
  KoClassId cursorkind;
  long cursorpos = -1;
  long cursorentry = -1;
  int cursordir = 1;
};
