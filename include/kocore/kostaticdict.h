#pragma once
// The step the class-description compiler takes before an application first runs: a new
// dictionary database with the application's compiled classes entered and linked, and the
// empty database of those classes beside it.
#include "kocore/kocore_export.h"
#include "kocore/kostaticdesc.h"

class KoString;

// A runtime index on one stored member of a compiled class, as the compiler declares it. A list
// of them ends with an entry whose className is null.
struct KoStaticIndex {
  const char* className;
  const char* memberName;
  const char* indexName;
};

// Creates the dictionary database "_objects" in folder (with the system classes), adds the
// description of each compiled class (list ended by null) with the indexes that name it (null:
// none), links the dictionary and creates the database "objects" for it in the same folder; the
// dictionary is closed again. 0 or the first failure; *step, when given, names the step that
// failed.
KOCORE_API int KoCreateClassDatabase(const KoString& folder, const KoStaticSystemClass* const* classes,
                                     const KoStaticIndex* indexes, const char** step = nullptr);
