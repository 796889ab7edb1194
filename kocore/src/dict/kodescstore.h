#pragma once
// KoDescStore: what a dictionary asks of the database that holds its descriptions. A stored
// dictionary writes and deletes descriptions with their parts through its object manager and
// reads them back through the extent of the class descriptions (every KoMetaType, in id
// order, or sorted by its description-id or name index when single descriptions are loaded on
// demand). A dictionary held in memory only writes nothing and reads nothing.
#include <cstdint>

#include "kotypes/koclassid.h"
#include "kotypes/kostring.h"

class KoClassDict;
class KoMetaType;
class KoObject;

constexpr int KoERR_EXTENT_END = -2005;  // "seek at beginning or end of set"

class KoDescStore {
 public:
  virtual ~KoDescStore() = default;
  virtual int Store(KoObject* object, short depth) = 0;
  virtual int Delete(KoObject* object, short depth) = 0;
  // Gives back the caller's link of a description (or part) that is not kept in memory; the
  // last link deletes it.
  virtual void Release(KoObject* object);
  // The object leaves memory soon: nothing may keep it (by default nothing does).
  virtual void Forget(KoObject*) {}
  // Brings every stored version of the class of this name into the class table; 0 also when
  // none is stored.
  virtual int LoadByName(KoClassDict* dict, const KoString& name) = 0;
  // The highest class number among the stored descriptions, 0 when none is stored.
  virtual uint16_t HighestStoredNumber(KoClassDict* dict) = 0;

  // The class extent of the descriptions in id order: the description at position pos, loaded
  // (the caller owns it), fetching readAhead descriptions at a time; -2005 past the end. By
  // default nothing is stored.
  virtual int ReadExtent(KoClassDict* dict, int32_t pos, uint16_t readAhead, KoMetaType*& out);
  // The number of stored descriptions.
  virtual int32_t ExtentCount(KoClassDict*) { return 0; }
  // Through the description-id index: exactly id, or with newest set the newest version of
  // id's class number; through the name index: the last description of that name. The caller
  // owns what is found; -2003 when there is none.
  virtual int FindById(KoClassDict* dict, const KoClassId& id, int newest, KoMetaType*& out);
  virtual int FindByName(KoClassDict* dict, const KoString& name, KoMetaType*& out);
  // The dictionary closes: the sorted extents go.
  virtual void CloseSets() {}
};

// A dictionary held in memory only: nothing is written, nothing is stored to be read.
class KoMemoryDescStore : public KoDescStore {
 public:
  int Store(KoObject*, short) override { return 0; }
  int Delete(KoObject*, short) override { return 0; }
  int LoadByName(KoClassDict*, const KoString&) override { return 0; }
  uint16_t HighestStoredNumber(KoClassDict*) override { return 0; }
};
