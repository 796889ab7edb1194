#pragma once
// KoDbObjectMgr: what a local database manager asks of its object manager: the table of the
// open buckets by class id and the record-buffer pool sized by the data file's records. The
// object manager implements it; tests use a fake.
#include <cstdint>

class KoBucket;
class KoClassId;

class KoDbObjectMgr {
 public:
  virtual ~KoDbObjectMgr() = default;
  // Takes the bucket into the table under the class id; the table owns it from then on, also
  // when the answer is an error.
  virtual int EnterBucket(const KoClassId& cls, KoBucket* bucket) = 0;
  // Closes and deletes every bucket of the table: the last non-zero close result.
  virtual int CloseAll() = 0;
  virtual int InitBufferPool(uint32_t recordSize, uint16_t recordHeaderLength) = 0;
};
