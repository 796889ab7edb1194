#pragma once
// Fakes for the class-dictionary suites: a database handle that records belong to, an object
// manager that hands out objects by reference, set objects for images, and the sample classes
// C (short, long, text, pointer, lazy reference, set of longs, an index on the short) and D
// (derived from C) with their static descriptions and factory table, in a dictionary.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/komember.h"
#include "kocore/koobject.h"
#include "kocore/koondemand.h"
#include "kocore/koset.h"
#include "object/objresolver.h"
#include "support/rootuse.h"

// A database handle that counts as open and registered, so objects bind to it; it has no
// managers, so assigning an object to it answers -2012 and keeps no cache.
class FakeBase : private kolutest::RootUse, public KoBase {
 public:
  FakeBase();
  ~FakeBase() override;
};

// Objects by (H, L); Store records what was stored at which depth.
class FakeObjects : public KoObjResolver {
 public:
  int Store(KoObject* object, int depth) override;
  int Get(const KoRef& ref, KoObject*& out) override;
  void Forget(KoObject*) override { ++forgets; }
  KoObject* FindCached(const KoRef& ref) override;
  void Add(KoObject* object);

  std::map<uint64_t, KoObject*> objects;
  std::vector<std::pair<KoObject*, int>> stored;
  int forgets = 0;
  int getResult = 0;  // a non-zero value is answered by every Get
};

template <class T>
class ValueSet : public KoSet {
 public:
  uint32_t Count() const override { return static_cast<uint32_t>(values.size()); }
  int GetAt(uint32_t i, void*& element) override {
    if (i >= values.size()) {
      return -2005;
    }
    element = &values[i];
    return 0;
  }
  int Append(void* element) override {
    values.push_back(*static_cast<T*>(element));
    return 0;
  }
  void* AppendNew() override {
    values.emplace_back();
    return &values.back();
  }
  int Clear() override {
    values.clear();
    return 0;
  }
  int DeleteFirst() override {
    if (values.empty()) return -2005;
    values.erase(values.begin());
    return 0;
  }
  int DeleteLast() override {
    if (values.empty()) return -2005;
    values.pop_back();
    return 0;
  }
  std::vector<T> values;
};

class ObjectSet : public KoSet {
 public:
  int AccessMethod() const override { return 2; }
  uint32_t Count() const override { return static_cast<uint32_t>(objects.size()); }
  int GetAt(uint32_t i, void*& element) override {
    if (i >= objects.size()) return -2005;
    element = objects[i];
    return 0;
  }
  int Append(void* element) override {
    objects.push_back(static_cast<KoObject*>(element));
    return 0;
  }
  int Clear() override {
    objects.clear();
    return 0;
  }
  int DeleteFirst() override {
    if (objects.empty()) return -2005;
    objects.erase(objects.begin());
    return 0;
  }
  std::vector<KoObject*> objects;
};

class SampleC : public KoObject {
 public:
  static KoClassId classId;
  SampleC() = default;
  SampleC(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return classId; }
  static int Offsets(KoClassId& cls, int i);
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);

  int16_t s = 0;
  int32_t l = 0;
  KoString name;
  KoObject* ptr = nullptr;
  KoOnDemand lazy;
  ValueSet<int32_t> longs;
};

class SampleD : public SampleC {
 public:
  static KoClassId classId;
  SampleD() = default;
  SampleD(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : SampleC(base, id, tuple) {}
  KoClassId GetClassId() const override { return classId; }
  static int Offsets(KoClassId& cls, int i);
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
  ~SampleD() override {
    ++ends;
    if (forgetting == 0) ++endsOutsideForget;
  }
  // A class may override Forget: the library gives every link back through it, so an instance
  // it loaded ends inside its own Forget.
  unsigned short Forget() override {
    ++forgetting;
    const unsigned short links = SampleC::Forget();
    --forgetting;
    return links;
  }
  static inline int forgetting = 0;
  static inline int ends = 0;
  static inline int endsOutsideForget = 0;

  KoString note;
  int16_t extra = 0;
};

constexpr uint16_t kSampleC = 100;
constexpr uint16_t kSampleD = 101;
constexpr uint16_t kSampleCOnDemand = 102;
constexpr uint16_t kSampleLongSet = 103;

// The dictionary holding C, D, "COnDemand" and the set of longs, built from static
// descriptions and the factory table.
struct SampleDict {
  SampleDict();
  KoMetaPersClass* Prepared(uint16_t number);

  std::unique_ptr<KoIdxMemberEntry> sEntry;
  std::unique_ptr<KoIdxDesc> sIdx;
  std::unique_ptr<KoIndexDesc> sIndex;
  KoClassDict dict;
  KoMetaPersClass* c = nullptr;
  KoMetaPersClass* d = nullptr;
  KoMetaOnDemand* cOnDemand = nullptr;
  KoMetaTypeSet* longSet = nullptr;
};

extern KoFactoryTab gSampleFactoryTab[];
