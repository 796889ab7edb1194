#pragma once
// Deferred lists of an object-set query: the lazy references a sub-query could not decide in
// memory, collected while the set is scanned and matched later in one batch by the bucket of the
// sub-query's class. Each entry remembers the set element it came from, and the batch marks it
// as matched or not; the second pass of the scan reads the marks.
//
// The list keeps a cursor (the current entry, for Get/UpdateCurrent/DeleteCurrent) and a mark:
// the length remembered when the scan pointed its operand at the next object, so the entries of
// an object that failed can be cut off again.
//
// Results: 0, -2005 (no entry at that place), -2016 (the list cannot grow).
#include <cstdint>

#include "kocore/kocore_export.h"
#include "kocore/kosetkinds.h"
#include "kocore/llist.h"
#include "kotypes/koref.h"

class KoQTreeSubQuery;

constexpr uint32_t KoQREF_MATCHED = 1;
constexpr uint32_t KoQREF_NOT_MATCHED = 2;
constexpr uint32_t KoQREF_FORWARDED = 4;  // a footprint moved the object; the entry holds the new reference
constexpr uint16_t KoQREFLIST_FOREIGN = 1; // some entry names a database other than the list's
constexpr int32_t KoQREF_NO_CURSOR = -1;
constexpr int KoQREF_END = -2005;
constexpr int KoQREF_FULL = -2016;

struct KOCORE_API KoQueryRefEntry {
  KoObjId objId;
  uint16_t database = 0;  // 0: the list's own database
  uint16_t classNumber = 0;
  uint16_t classVersion = 0;
  uint32_t flags = 0;
  int32_t index = 0;  // the owning object's position in the scanned set (or an entry's position in another list)

  KoRef Ref() const { return KoRef(objId, database, KoClassId(classNumber, classVersion)); }
  void SetRef(const KoRef& ref) {
    objId = ref.objId;
    database = ref.database;
    classNumber = ref.classId.classNumber;
    classVersion = ref.classId.version;
  }
};

class KOCORE_API KoQueryRefList : public LList {
 public:
  explicit KoQueryRefList(uint32_t growth = kDefaultGrowth);
  ~KoQueryRefList() override;

  // The entry at a position (KoSM_START: absolute; KoSM_CURRENT: from the cursor; KoSM_END: back
  // from the last entry), which becomes the current one; -2005 outside the list (cursor unchanged).
  int Get(KoQueryRefEntry& out, int32_t position, KoSeekMode mode);
  // Appends; sets KoQREFLIST_FOREIGN when the entry names a database. The cursor does not move.
  int Append(const KoQueryRefEntry& entry);
  int UpdateCurrent(const KoQueryRefEntry& entry);
  // Removes the current entry; the cursor then names the entry that followed (none at the end).
  int DeleteCurrent();
  // Entries, cursor, mark, database and flags reset.
  void ClearAll();
  // Remembers the current length; CutToMark drops what was appended since.
  void SetMark() { mark = Count(); }
  void CutToMark();

  int32_t cursor = KoQREF_NO_CURSOR;
  uint32_t mark = 0;
  KoQTreeSubQuery* owner = nullptr;
  uint16_t database = 0;  // 0: the scanned set's base, else a foreign-database number
  uint16_t flags = 0;

  static constexpr uint32_t kDefaultGrowth = 20;
};
