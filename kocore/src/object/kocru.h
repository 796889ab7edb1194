#pragma once
// KoCru: a cursor over one of a bucket's indexes, made and freed through the bucket
// (KoBucket::CruCreate / CruDelete); the creator owns it.
#include "cs/koservice.h"

class KoCru : public KoService {
 public:
  explicit KoCru(KoBase* base) : KoService(base, kKoServiceCursor) {}
  // A cursor keeps the name it was given by its service registry.
  void GetName(KoString& /*out*/) override {}
  void GetKeyName(KoString& /*out*/) override {}
  ~KoCru() override = default;
};
