#pragma once
// Adding and deleting class descriptions: a freshly built description is compared with the
// stored classes and becomes a new class, a new version of a known class, or is recognised as
// a stored version (whose index definitions may have changed); each new one gets its class id
// and creation time, is stored and enters the class table, and changed index definitions are
// carried over to the older versions. Deletion of one version and of all older versions.
//
// Class numbers and versions are 16-bit: neither is ever given out at 65535, so that no id is
// reused by wrapping around.
#include <cstdint>

#include "dict/kodescstore.h"
#include "dict/kometatype.h"

class KoClassDict;
class KoMetaClasses;

constexpr int KoERR_SYSTEM_CLASS = -2022;     // "attempt to delete a class belonging to the system"
constexpr int KoERR_NO_CLASS_NUMBER = -2016;  // "set is full": no class number or version is left
constexpr int KoERR_BAD_PARAMETER = -2002;    // "a parameter has an illegal value"
constexpr uint16_t KoCLASSNO_LIMIT = 0xFFFF;
constexpr uint16_t KoUSER_THRESHOLD = 100;
constexpr uint16_t KoUSER_THRESHOLD_OLD = 40;  // databases whose first version number is 0

// The comparison with the stored classes: 2019 (new class), 2020 (changed; id the newest
// version), 2021 (the same or only index definitions changed; id that version) or -2084 (the
// name belongs to a description of another kind).
int KoFindSame(KoMetaClasses& table, KoMetaType* desc, KoClassId& id, uint16_t& changes);

// The class id for a new version of old, or for a new class when old's number is 0; -2016
// when the number or version would reach 65535.
int KoCreateNewClassId(KoClassDict* dict, KoDescStore& store, const KoClassId& old, KoClassId& out);

// Adds desc: 0 (new class), 2020 (new version) or 2021 (a stored version; desc is not kept),
// or the first error. A new class or version enters the table, which then owns it; otherwise
// desc stays the caller's. changes receives the change flags of the comparison; -2002 without
// a dictionary or a description.
int KoAddDesc(KoClassDict* dict, KoDescStore& store, KoMetaType* desc, unsigned short& changes, int noStore);

// 1 for an application class: a class number at or above the threshold of the description's
// database (40 when its first version number is 0, else 100).
uint16_t KoUserClassThreshold(uint32_t firstVersion);
unsigned short KoUserClass(KoMetaType* desc);

// Removes the index descriptions of c and of every class derived from it, deleting from the
// database those that c defines; their runtime index parts go with them.
int KoDropIndexDescs(KoMetaPersClass* c, KoDescStore& store);

// Deletes the version with exactly this id (and, from the table, the classes derived from it);
// -2022 for KoObject's (0, 0), -2003 when the table has no such version.
int KoDeleteDesc(KoClassDict* dict, KoDescStore& store, const KoClassId& id);

// Deletes every version but the newest of every class from the database; the versions stay in
// the table's chains.
int KoCleanUpVersions(KoClassDict* dict, KoDescStore& store);
