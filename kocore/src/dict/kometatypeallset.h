#pragma once
// KoMetaTypeAllSet: the extent of the class descriptions (KoMetaType and every kind derived
// from it) in a dictionary database. The dictionary sorts it by the index of the description
// ids or of the names and finds single descriptions through it when it loads them on demand.
#include <cstdint>

#include "kocore/koallset.h"
#include "kotypes/koclassid.h"

class KoMetaType;

class KoMetaTypeAllSet : public KoAllSet {
 public:
  explicit KoMetaTypeAllSet(KoBase* dictionary = nullptr) : KoAllSet(dictionary) {}
  KoClassId GetClassId() const override;
  KoClassId GetDescId() const override;

  // The dictionary's lookups search the sorted extent directly.
  using KoAllSet::baseSearch;
  using KoObjectSet::Get;
  // The element as a description; an object that is none is given back and answers -2037.
  int Get(KoMetaType*& out, int32_t pos, KoSeekMode mode, KoLockSpec* lock = nullptr, KoWatchSpec* watch = nullptr);
};
