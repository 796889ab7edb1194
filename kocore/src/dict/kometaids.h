#pragma once
// Class numbers of the dictionary's own classes (all version 0). Numbers 11-14, 32 and 42-44
// are not assigned.
#include <cstdint>

#include "kotypes/koclassid.h"

enum KoMetaNumber : uint16_t {
  KoNUM_OBJECT = 0,
  KoNUM_METATYPE = 1,
  KoNUM_METAPERSCLASS = 2,
  KoNUM_METANONPERSCLASS = 3,
  KoNUM_METAONDEMAND = 4,
  KoNUM_METACLASSCSET = 5,
  KoNUM_MEMBER = 6,
  KoNUM_CLASSMEMBER = 7,
  KoNUM_METACLASS = 8,
  KoNUM_METASET = 9,
  KoNUM_METACLASSSET = 10,
  KoNUM_METAPERSCLASSSET = 15,
  KoNUM_METANONPERSCLASSSET = 16,
  KoNUM_METATYPESET = 17,
  KoNUM_METAONDEMANDSET = 18,
  KoNUM_METACONTAINERSET = 19,
  KoNUM_METACONTAINER = 20,
  KoNUM_INHERIT = 21,
  KoNUM_INHERITCSET = 22,
  KoNUM_MEMBERCSET = 23,
  KoNUM_MEMBERPARAMCSET = 24,
  KoNUM_PERSCLASSMEMBER = 25,
  KoNUM_NONPERSCLASSMEMBER = 26,
  KoNUM_TYPEMEMBER = 27,
  KoNUM_ONDEMANDMEMBER = 28,
  KoNUM_CONTAINERMEMBER = 29,
  KoNUM_IDXENTRY = 30,
  KoNUM_IDXMEMBERENTRY = 31,
  KoNUM_IDXDESC = 33,
  KoNUM_INDEXDESC = 34,
  KoNUM_INDEXMP = 35,
  KoNUM_INDEXMPTYPE = 36,
  KoNUM_IDXENTRYCSET = 37,
  KoNUM_INDEXDESCCSET = 38,
  KoNUM_INDEXMPCSET = 39,
  KoNUM_IDXCLASSENTRY = 40,
  KoNUM_IDXCOMPOUNDENTRY = 41,
  KoNUM_INDEXMPCLASS = 45,
  KoNUM_INDEXMPCOMPOUND = 46,
  KoNUM_INDEXMPREF = 47,
};

// Class-number ranges: meta classes up to KoIndexMPRef, the user, group and right classes from
// KoGroupOnDemandCSet to KoRight, application classes from 100.
constexpr uint16_t KoNUM_LAST_META = KoNUM_INDEXMPREF;
constexpr uint16_t KoNUM_FIRST_INTERNAL = 71;
constexpr uint16_t KoNUM_LAST_INTERNAL = 89;
constexpr uint16_t KoNUM_FIRST_USER = 100;

inline KoClassId KoMetaId(uint16_t number) { return KoClassId(number, 0); }
