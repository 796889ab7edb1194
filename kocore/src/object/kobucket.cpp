/*
 * Hands out a bucket's description by class number.
 */
#include "object/kobucket.h"

int KoBucket::GetDescription(int16_t classNumber, KoMetaPersClass*& out) {
  // A null description is refused too, leaving out untouched.
  if (description_ == nullptr || classNumber != classNumber_) return kKoBucketWrongClass;
  out = description_;
  return 0;
}
