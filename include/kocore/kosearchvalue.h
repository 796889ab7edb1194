#pragma once
// KoSrchSpec: one typed value of a key search (KoBucket::SearchGet and the extent's search):
// one record per key segment, in key order. The value is in the format the search names (memory
// form, or a disk form); count is the number of values of the segment's type.
#include <cstdint>

#include "kotypes/kotypeentry.h"

struct KoSrchSpec {
  KoTypeId type = 0;
  const void* value = nullptr;
  uint32_t count = 1;
};
