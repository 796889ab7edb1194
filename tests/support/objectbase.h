#pragma once
// A database of the sample classes C and D on a real folder, opened with the library's own parts
// (the local database manager with its object manager) and the in-memory sample dictionary, for
// suites that store and load objects end to end. Objects made or loaded through it are
// forgotten by the object manager and freed before each close.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kocore/kobase.h"
#include "object/kobucketlocal.h"
#include "object/komgr.h"
#include "support/fakedict.h"
#include "support/tmpdir.h"

namespace kolutest {

class ObjectFolderBase : public KoBase {
 public:
  ~ObjectFolderBase() override;
  // Connects, then opens (or creates) the folder with the dictionary given.
  int OpenFolder(const std::string& folder, int16_t create, KoClassDict* dict);
};

class SampleDatabase {
 public:
  // withIndex: C keeps its index on the short member (runtime index keys are then built).
  explicit SampleDatabase(bool withIndex = false);
  ~SampleDatabase();
  SampleDatabase(const SampleDatabase&) = delete;
  SampleDatabase& operator=(const SampleDatabase&) = delete;

  int Open(int16_t create);
  // Forgets every object, closes and opens the folder again.
  int Reopen();
  void Close();

  KoBase& Base() { return *base_; }
  KoMgr& Mgr() { return *base_->GetKoMgr(); }
  KoObjectDescTable& Descs();
  // The local bucket of a sample class number (made when absent).
  KoBucketLocal* Bucket(uint16_t classNumber);
  KoClassId ClassOf(uint16_t classNumber);
  std::string Folder() const { return dir_.file("db"); }
  std::string DataFilePath() const { return dir_.file("db") + "/objects.dat"; }

  // A new object of the class, assigned to the database and freed by the fixture.
  template <class T>
  T& Make(int16_t s, int32_t l, const char* name) {
    auto* object = new T();
    object->Assign(base_.get());
    object->s = s;
    object->l = l;
    object->name = name;
    objects_.push_back(object);
    return *object;
  }
  // Loads by reference (from the cache or the database); a loaded object is freed by the fixture.
  int Load(KoRef ref, KoObject*& out);
  // Takes the object out of the object manager's memory.
  void Forget(KoObject* object);
  void ForgetAll();

  SampleDict sample;

 private:
  TempDir dir_;
  std::unique_ptr<ObjectFolderBase> base_;
  std::vector<KoObject*> objects_;
};

}  // namespace kolutest
