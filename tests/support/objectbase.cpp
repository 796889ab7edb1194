/*
 * Runs the sample database from library start to shutdown. The constructor starts the library,
 * gives it a configuration file and prepares both sample classes; Open then makes the base that
 * the other calls work through. Load records the objects it brings in, and Close frees them while
 * the base and its object manager still exist.
 */
#include "support/objectbase.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "kocore/koroot.h"
#include "lock/kodesctab.h"
#include "object/kodbmgr.h"

namespace kolutest {

ObjectFolderBase::~ObjectFolderBase() {
  // A base that never reached the open state is left alone, so a failed open is not followed by a
  // close.
  if (GetState() == kStateOpen) Close();
}

int ObjectFolderBase::OpenFolder(const std::string& folder, int16_t create, KoClassDict* dict) {
  if (GetState() == kStateNotConnected) {
    int rc = Connect(KoString(""));
    if (rc != 0) return rc;
  }
  int rc = _Open(KoString(folder.c_str()), 0, create, dict);
  // Objects bind only to a base the root has registered as open.
  if (rc == 0) rc = KoBase::KOLU()->AddBase(this);
  // A failure of AddBase is returned with the folder already open; the destructor then closes it.
  return rc;
}

SampleDatabase::SampleDatabase(bool withIndex) {
  InitKOLU(nullptr, nullptr);
  std::string config = dir_.file("kolu.cfg");
  std::ofstream(config) << "\n";
  KoBase::KOLU()->SetConfigFile(KoString(config.c_str()));
  if (!withIndex) {
    KoIndexDesc* index = nullptr;
    if (sample.c->GetIdxDesc(index, 0, KoSM_START) == 0) sample.c->DeleteIdxDesc();
  }
  sample.Prepared(kSampleC);
  sample.Prepared(kSampleD);
}

SampleDatabase::~SampleDatabase() {
  Close();
  // Repeats until no use of the root is left, so uses taken elsewhere end here too.
  while (DeinitKOLU() > 0) {
  }
}

int SampleDatabase::Open(int16_t create) {
  // Assigning destroys an earlier base without forgetting its objects, so Close must come first,
  // as in Reopen.
  base_ = std::make_unique<ObjectFolderBase>();
  return base_->OpenFolder(Folder(), create, &sample.dict);
}

void SampleDatabase::Close() {
  // Forgetting needs the base's object manager, so it precedes the reset.
  ForgetAll();
  base_.reset();
}

int SampleDatabase::Reopen() {
  Close();
  return Open(0);
}

KoObjectDescTable& SampleDatabase::Descs() { return *base_->GetDbManager()->GetObjectDescTable(); }

KoClassId SampleDatabase::ClassOf(uint16_t classNumber) {
  KoMetaPersClass* desc = sample.Prepared(classNumber);
  return desc ? desc->descid : KoClassId(classNumber, 0);
}

KoBucketLocal* SampleDatabase::Bucket(uint16_t classNumber) {
  KoBucket* bucket = nullptr;
  if (Mgr().GetBucket(ClassOf(classNumber), bucket, 1) != 0) return nullptr;
  return dynamic_cast<KoBucketLocal*>(bucket);
}

int SampleDatabase::Load(KoRef ref, KoObject*& out) {
  // Asked before Get, so that only an object this call brought into memory is recorded for
  // freeing.
  bool cached = Mgr().FindObject(ref.objId, out) == 1;
  int rc = Mgr().Get(out, ref, base_.get(), nullptr, nullptr);
  if (!cached && out && std::find(objects_.begin(), objects_.end(), out) == objects_.end())
    objects_.push_back(out);
  return rc;
}

void SampleDatabase::Forget(KoObject* object) {
  if (base_ && base_->GetKoMgr()) Mgr().UnregisterObject(object);
}

void SampleDatabase::ForgetAll() {
  // The objects the loads of a graph made are the object manager's only.
  std::set<KoObject*> all(objects_.begin(), objects_.end());
  // The set merges both sources, so an object that is recorded and also cached is deleted once.
  // Collecting first also keeps the index loop apart from the unregistering, which changes the
  // cache.
  if (base_ && base_->GetKoMgr())
    for (size_t i = 0; i < Mgr().CachedCount(); ++i) all.insert(Mgr().CachedAt(i));
  // All objects leave the manager before the first is deleted, so it holds no pointer to a freed
  // one.
  for (KoObject* object : all) Forget(object);
  for (KoObject* object : all) delete object;
  objects_.clear();
}

}  // namespace kolutest
