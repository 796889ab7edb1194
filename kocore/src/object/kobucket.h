#pragma once
// KoBucket: the store of one persistent class in an open database: its objects and indexes.
// The object manager, the query engine, the lock model and the maintenance operations all
// reach a class through this interface. Three kinds implement it: the local bucket on the
// database's own files, and on a client a proxy that sends each operation as one request.
// The order of the virtual operations is the contract of all of them; keep it.
#include <cstdint>

#include "cs/koservice.h"
#include "object/kodepthmode.h"
#include "object/koseekmode.h"

class KoCru;
class KoGenQuery;
class KoLockSpec;
class KoMetaPersClass;
class KoQuery;
class KoQueryRefList;
class KoQTree;
class KoRecStream;
class KoRef;
class KoClassId;
class KoWatchSpec;
class LList;
class KoObjBufferQueue;
struct IdxKeySeg;
struct KoSrchSpec;

// Class number asked of a bucket that serves another class.
constexpr int kKoBucketWrongClass = -2092;

class KoBucket : public KoService {
 public:
  // The class number travels with the description so that this layer need not read it.
  KoBucket(KoBase* base, KoMetaPersClass* description, int16_t classNumber)
      : KoService(base, kKoServiceBucket), description_(description), classNumber_(classNumber) {}

  void GetName(KoString& out) override = 0;
  void GetKeyName(KoString& out) override = 0;
  ~KoBucket() override = default;
  // HandleRequest: the service base's.

  // Set while the bucket evaluates a client's rights during a load, so that the loads that
  // evaluation starts do not evaluate again.
  virtual int IsBusy() { return busy_; }
  virtual void SetBusy() { busy_ = 1; }
  virtual void ClearBusy() { busy_ = 0; }

  // A remote bucket keeps no indexes of its own (the server maintains them): the base answers
  // 1 and 0 for the index operations below.
  virtual int16_t HasIndex(int16_t /*slot*/) { return 1; }
  virtual KoCru* CruCreate(int16_t slot) = 0;
  virtual int Delete(KoRef& ref, KoDepthMode depth) = 0;
  virtual void CruDelete(KoCru* cursor) = 0;
  virtual int32_t GetNum(int16_t slot) = 0;
  virtual int16_t GetStatus() = 0;
  virtual int SeekRd(KoCru* cursor, int32_t position, KoSeekMode mode, KoRef* out, uint8_t* keyLength,
                     uint8_t* key, uint8_t valueLength) = 0;
  virtual int SeekGet(KoCru* cursor, int32_t position, KoSeekMode mode, int16_t* count, KoRef* refs,
                      KoLockSpec* lock, KoWatchSpec* watch, KoObjBufferQueue* records) = 0;
  virtual int SearchGet(KoCru* cursor, int16_t slot, KoSrchSpec* values, int16_t valueCount, int16_t* count,
                        uint8_t valueFormat, uint8_t fetchFlags, KoRef* found, KoLockSpec* lock,
                        KoWatchSpec* watch, KoObjBufferQueue* records) = 0;
  virtual int InsertId(KoRef& /*ref*/, int32_t /*flags*/) { return 0; }
  virtual int RemoveId(KoRef& /*ref*/) { return 0; }
  virtual int RefreshRef(KoRef& /*ref*/) { return 0; }
  virtual int OpenIndexTree(const char* treeName, int16_t unique, uint16_t segmentCount, IdxKeySeg* segments,
                            int16_t* slot, int16_t create) = 0;
  virtual int InsertKey(int16_t /*slot*/, uint8_t /*keyLength*/, const uint8_t* /*key*/, uint8_t /*valueLength*/,
                        const uint8_t* /*value*/) {
    return 0;
  }
  virtual int DeleteKey(int16_t /*slot*/, uint8_t /*keyLength*/, const uint8_t* /*key*/, const uint8_t* /*value*/,
                        uint8_t /*valueLength*/) {
    return 0;
  }
  virtual int SearchIndex(KoCru* cursor, int16_t slot, int32_t keyLength, const uint8_t* key, KoRef* out) = 0;
  virtual int Query(KoCru* cursor, KoClassId* extentClass, KoQuery* query, KoClassId* queryClass, KoLockSpec* lock,
                    KoWatchSpec* watch, LList* results) = 0;
  virtual int SubQuery(LList* candidates, KoClassId* extentClass, KoQuery* query, KoClassId* queryClass,
                       KoLockSpec* lock, KoWatchSpec* watch, LList* results) = 0;
  // Matches the entries of a deferred list against tree (null: query compiled here). mark
  // non-zero: mark each entry as matching or not; zero: delete the entries that do not match.
  // progressFrom/progressTo: the percent range this filter reports in.
  virtual int SubRefQuery(KoQueryRefList* candidates, KoClassId* extentClass, KoQuery* query, KoQTree* tree,
                          KoLockSpec* lock, KoWatchSpec* watch, int mark, int16_t progressFrom,
                          int16_t progressTo) = 0;
  virtual int SetFilter(KoCru* cursor, KoClassId* extentClass, KoQuery* query, KoClassId* queryClass, uint16_t* state,
                        uint16_t flags) = 0;
  virtual int Store(KoRecStream* stream, KoRef& ref) = 0;
  virtual int Get(KoRecStream* stream, KoRef* ref, KoLockSpec* lock, KoWatchSpec* watch, int16_t check,
                  int16_t inPool, KoObjBufferQueue* records, int16_t readAheadCount, KoRef* readAheadRefs,
                  KoLockSpec* readAheadLock, KoWatchSpec* readAheadWatch) = 0;
  virtual int DeleteFiles() = 0;
  virtual int OpenIndex() = 0;
  virtual int CreateIndex() = 0;
  virtual int CloseIndex() = 0;
  virtual int LockWatchClass(KoLockSpec* lock, KoWatchSpec* watch) = 0;
  virtual int UnlockWatchClass(KoLockSpec* lock, KoWatchSpec* watch) = 0;
  virtual int ConvertClass(KoBucket* target) = 0;
  virtual int FootPrint(LList* movedPairs) = 0;
  virtual int CheckOut(KoRef* ref, KoLockSpec* lock, const KoRef& origin) = 0;
  virtual int UnCheck(LList* refs, KoLockSpec* lock, const KoRef& origin) = 0;
  // The bucket's description when it serves that class number, else kKoBucketWrongClass.
  virtual int GetDescription(int16_t classNumber, KoMetaPersClass*& out);

 protected:
  KoMetaPersClass* description() const { return description_; }
  int16_t classNumber() const { return classNumber_; }
  void setDescription(KoMetaPersClass* description, int16_t classNumber) {
    description_ = description;
    classNumber_ = classNumber;
  }

 private:
  int16_t busy_ = 0;
  KoMetaPersClass* description_;
  int16_t classNumber_;
};
