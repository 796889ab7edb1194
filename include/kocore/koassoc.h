#pragma once
// KoAssoc: the record through which an application's compiled classes reach a database. It names
// the dictionary the classes were compiled against (the file-name part of its path, without
// folder and extension), the application's factory table and the dictionary's time stamp. An
// open binds the records whose dictionary name fits the database's dictionary.
//
// A record sits in two chains with a link field for each: the process-wide list of constructed
// records and the root's chain of records handed to InitKOLU. One field for both would let the
// second record handed to the root link the chain into a loop.
#include <cstdint>

#include "kocore/kocore_export.h"
#include "kocore/kostaticdesc.h"
#include "kotypes/koclassid.h"
#include "kotypes/kodatetime.h"

class KOCORE_API KoAssoc {
 public:
  // stamp: "YYYY-MM-DD hh:mm:ss", the fields at fixed positions, any separator characters; null
  // leaves the stamp all zero, a short text gives 0 for the fields it lacks.
  KoAssoc(const char* dictName, KoFactoryTab* table, const char* stamp);
  // Leaves the root's chain (when a root exists) and the list of constructed records.
  ~KoAssoc();
  KoAssoc(const KoAssoc&) = delete;
  KoAssoc& operator=(const KoAssoc&) = delete;

  KoAssoc* Next() const { return next_; }  // the root's chain
  const char* DictName() const { return dictName_; }
  KoFactoryTab* Table() const { return table_; }
  const KoDateTime& Stamp() const { return stamp_; }
  KoAssoc* Constructed() const { return constructed_; }  // the record constructed before

  // The head of the list of constructed records: the record constructed last.
  static KoAssoc* ConstructedHead();

 private:
  friend class KoRoot;
  KoAssoc* next_ = nullptr;
  const char* dictName_;
  KoFactoryTab* table_;
  KoDateTime stamp_{0, 0, 0, 0, 0, 0};
  KoAssoc* constructed_ = nullptr;
};

// Binds the factory tables of the records in the chain that fit the dictionary path (its file
// name without folder and extension, compared case-sensitively; records without a name are
// skipped) into one list through the entries' link words, and answers the first fitting
// record's table. A null chain answers an empty table. No fitting record: null. The first
// fitting record's stamp differing from a given one: -2073 in error and null.
KOCORE_API KoFactoryTab* FindAssocFactoryTab(KoAssoc* chain, const char* dictPath, const KoDateTime* stamp,
                                             int* error);
