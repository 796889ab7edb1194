#pragma once
// Stand-ins for the layers above the local database manager: an object manager that keeps the
// buckets it is given by class number and records the record parameters, database parts that
// make the real local manager with it, and a database handle that opens a folder with a given
// dictionary (the dictionary layer is not there to pass one).
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "api/kobaseparts.h"
#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "kocore/kobase.h"
#include "object/kobucketlocal.h"
#include "object/kodbmgrlocal.h"
#include "object/kodbobjmgr.h"

namespace kolutest {

class FakeLocalObjects : public KoDbObjectMgr {
 public:
  int EnterBucket(const KoClassId& cls, KoBucket* bucket) override;
  int CloseAll() override {
    buckets.clear();
    return 0;
  }
  int InitBufferPool(uint32_t size, uint16_t headerLength) override {
    recordSize = size;
    recordHeaderLength = headerLength;
    return 0;
  }
  KoBucketLocal* Bucket(uint16_t classNumber);

  std::map<uint16_t, std::unique_ptr<KoBucket>> buckets;
  uint32_t recordSize = 0;
  uint16_t recordHeaderLength = 0;
};

class FakeLocalParts : public KoBaseParts {
 public:
  KoDbManager* MakeDbManager(KoBase& base, int mode, int16_t cacheCount) override;
  int OpenApplicationClasses(KoBase&, KoFactoryTab*, unsigned short) override { return 0; }
  KoTxActionHost* ActionHost(KoBase&) override { return nullptr; }
  void DropBuffersAbove(KoBase&, int) override {}
  KoBase* MakeDictionary() override { return nullptr; }

  FakeLocalObjects objects;
};

// The process root with the fake parts and the test's kolu.cfg lines.
class FakeLocalRoot {
 public:
  FakeLocalRoot(const std::string& folder, const std::string& configLines);
  ~FakeLocalRoot();
  FakeLocalRoot(const FakeLocalRoot&) = delete;
  FakeLocalRoot& operator=(const FakeLocalRoot&) = delete;

  FakeLocalParts parts;

 private:
  std::string configPath_;
};

// A persistent class description of a number and name, without members or indexes.
std::unique_ptr<KoMetaPersClass> MakePersClass(uint16_t number, const char* name);

class FakeLocalBase : public KoBase {
 public:
  explicit FakeLocalBase(int dictionary = 0) : dictionary_(dictionary) {}
  ~FakeLocalBase() override;
  int IsDictionary() override { return dictionary_; }
  // Connects, then opens (or creates) the folder with the dictionary given.
  int OpenFolder(const std::string& folder, int16_t create, unsigned short mode = 0);
  KoDbManagerLocal* Manager() const { return static_cast<KoDbManagerLocal*>(GetDbManager()); }

  KoClassDict dictionary;

 private:
  int dictionary_;
};

}  // namespace kolutest
