/*
 * Runs the real local database manager over a fake object manager. The root starts the library,
 * plugs in the parts and writes the configuration; a base then connects and opens a folder with
 * its own dictionary.
 */
#include "support/fakelocal.h"

#include <fstream>

#include "kocore/koroot.h"

namespace kolutest {

int FakeLocalObjects::EnterBucket(const KoClassId& cls, KoBucket* bucket) {
  // Takes ownership of the bucket; an earlier one under the same class number is deleted.
  buckets[cls.classNumber].reset(bucket);
  return 0;
}

KoBucketLocal* FakeLocalObjects::Bucket(uint16_t classNumber) {
  auto it = buckets.find(classNumber);
  return it == buckets.end() ? nullptr : static_cast<KoBucketLocal*>(it->second.get());
}

KoDbManager* FakeLocalParts::MakeDbManager(KoBase& base, int, int16_t cacheCount) {
  auto* manager = new KoDbManagerLocal(&base, static_cast<uint16_t>(cacheCount));
  manager->SetObjectMgr(&objects);
  return manager;
}

FakeLocalRoot::FakeLocalRoot(const std::string& folder, const std::string& configLines)
    : configPath_(folder + "/kolu.cfg") {
  // The library must be started first, since the calls below go through the root it sets up.
  InitKOLU(nullptr, nullptr);
  KoBase::KOLU()->SetBaseParts(&parts);
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is handed over.
  std::ofstream(configPath_) << configLines << "\n";
  KoBase::KOLU()->SetConfigFile(KoString(configPath_.c_str()));
}

FakeLocalRoot::~FakeLocalRoot() {
  // Repeats until no start is left to undo, while the parts member still exists.
  while (DeinitKOLU() > 0) {
  }
}

std::unique_ptr<KoMetaPersClass> MakePersClass(uint16_t number, const char* name) {
  auto desc = std::make_unique<KoMetaPersClass>();
  desc->descid = KoClassId(number, 1);
  desc->typeName = name;
  return desc;
}

FakeLocalBase::~FakeLocalBase() {
  // Closes here because the dictionary given to _Open is a member and is destroyed after this
  // body.
  if (GetState() == kStateOpen) Close();
}

int FakeLocalBase::OpenFolder(const std::string& folder, int16_t create, unsigned short mode) {
  if (GetState() == kStateNotConnected) {
    int rc = Connect(KoString(""));
    if (rc != 0) return rc;
  }
  return _Open(KoString(folder.c_str()), mode, create, &dictionary);
}

}  // namespace kolutest
