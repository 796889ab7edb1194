#pragma once
// KoSetImage: what every set object kept inside an object image is. The record layer finds a set
// member only as an address; through this face it tells an element store with a record face
// (KoSet: the dictionary's, the generic and the typed value sets) from an object set (KoObjectSet,
// KoOnDemandSet), whose elements it reads and writes through the set's own operations.
//
// It has no data, so that the face lies at the set's own address in every class that derives from
// it along its first bases: KoSet, and KoCallback, the first base of every object set.
#include "kocore/kocore_export.h"

class KoObjectSet;

class KOCORE_API KoSetImage {
 public:
  KoSetImage() = default;
  virtual ~KoSetImage();
  KoSetImage(const KoSetImage&) = default;
  KoSetImage& operator=(const KoSetImage&) = default;
  // The object set this image is; null for an element store.
  virtual KoObjectSet* AsObjectSet() { return nullptr; }
};

// The set kept at a member's address.
inline KoSetImage* KoSetImageAt(void* address) { return static_cast<KoSetImage*>(address); }
