#pragma once
// A bucket that keeps nothing and records what is asked of it: every operation of the bucket
// interface answers a fixed status, and stores and deletes that reach it are written to a log
// that tests compare with what they expect.
#include <string>
#include <vector>

#include "kotypes/koref.h"
#include "object/kobucket.h"

namespace kolutest {

struct FakeBucketCall {
  std::string what;  // "store" or "delete"
  KoRef ref;
  std::string image;  // the record image a store carried
};

class FakeBucket : public KoBucket {
 public:
  FakeBucket(KoBase* base, int16_t classNumber) : KoBucket(base, nullptr, classNumber) {}
  FakeBucket(KoBase* base, KoMetaPersClass* description, int16_t classNumber)
      : KoBucket(base, description, classNumber) {}

  // What a local bucket does at the end of a transaction.
  int StoreObject(const KoRef& ref, const std::string& image);
  int DeleteObject(const KoRef& ref);

  std::vector<FakeBucketCall> calls;
  int storeAnswer = 0;
  int deleteAnswer = 0;

  void GetName(KoString& out) override;
  void GetKeyName(KoString& out) override;
  KoCru* CruCreate(int16_t) override { return nullptr; }
  int Delete(KoRef& ref, KoDepthMode) override { return DeleteObject(ref); }
  void CruDelete(KoCru*) override {}
  int32_t GetNum(int16_t) override { return 0; }
  int16_t GetStatus() override { return 0; }
  int SeekRd(KoCru*, int32_t, KoSeekMode, KoRef*, uint8_t*, uint8_t*, uint8_t) override { return -1; }
  int SeekGet(KoCru*, int32_t, KoSeekMode, int16_t*, KoRef*, KoLockSpec*, KoWatchSpec*, KoObjBufferQueue*) override {
    return -1;
  }
  int SearchGet(KoCru*, int16_t, KoSrchSpec*, int16_t, int16_t*, uint8_t, uint8_t, KoRef*, KoLockSpec*, KoWatchSpec*,
                KoObjBufferQueue*) override {
    return -1;
  }
  int OpenIndexTree(const char*, int16_t, uint16_t, IdxKeySeg*, int16_t*, int16_t) override { return -1; }
  int SearchIndex(KoCru*, int16_t, int32_t, const uint8_t*, KoRef*) override { return -1; }
  int Query(KoCru*, KoClassId*, KoQuery*, KoClassId*, KoLockSpec*, KoWatchSpec*, LList*) override { return -1; }
  int SubQuery(LList*, KoClassId*, KoQuery*, KoClassId*, KoLockSpec*, KoWatchSpec*, LList*) override { return -1; }
  int SubRefQuery(KoQueryRefList*, KoClassId*, KoQuery*, KoQTree*, KoLockSpec*, KoWatchSpec*, int, int16_t,
                  int16_t) override {
    return -1;
  }
  int SetFilter(KoCru*, KoClassId*, KoQuery*, KoClassId*, uint16_t*, uint16_t) override { return -1; }
  int Store(KoRecStream*, KoRef&) override { return -1; }
  int Get(KoRecStream*, KoRef*, KoLockSpec*, KoWatchSpec*, int16_t, int16_t, KoObjBufferQueue*, int16_t, KoRef*, KoLockSpec*,
          KoWatchSpec*) override {
    return -1;
  }
  int DeleteFiles() override { return 0; }
  int OpenIndex() override { return 0; }
  int CreateIndex() override { return 0; }
  int CloseIndex() override { return 0; }
  int LockWatchClass(KoLockSpec*, KoWatchSpec*) override { return 0; }
  int UnlockWatchClass(KoLockSpec*, KoWatchSpec*) override { return 0; }
  int ConvertClass(KoBucket*) override { return 0; }
  int FootPrint(LList*) override { return 0; }
  int CheckOut(KoRef*, KoLockSpec*, const KoRef&) override { return 0; }
  int UnCheck(LList*, KoLockSpec*, const KoRef&) override { return 0; }
};

}  // namespace kolutest
