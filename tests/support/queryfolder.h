#pragma once
// The classes and the folder of the query suites and the query benchmark, with the compiled
// code an application would have for them:
//
//   Owner            w (long, indexed "OwnerW"), label (text)
//   Item, Flat       n (long), k (short), u (long), t (text), d (date), tags (set of longs),
//                    owner (lazy reference to an Owner), v (long)
//
// Item and Flat have the same members; Item carries runtime indexes ("ItemN" on n, "ItemK" on k,
// "ItemT" on t, "ItemD" on d, "ItemTags" on the set, "ItemKD" compound of k and d), Flat none,
// so one query run on both must give the same objects whichever way it is answered.
#include <cstdint>
#include <string>
#include <vector>

#include "kocore/koallset.h"
#include "kocore/koobject.h"
#include "kocore/koondemand.h"
#include "kocore/koset.h"
#include "kocore/kostaticdesc.h"
#include "kotypes/kodate.h"
#include "kotypes/kostring.h"

namespace qfolder {

constexpr uint16_t kItemClass = 100;
constexpr uint16_t kFlatClass = 101;
constexpr uint16_t kOwnerClass = 102;

// Member positions of Item and Flat, and of Owner.
enum RowMember : uint16_t { kN, kK, kU, kT, kD, kTags, kOwner, kV, kRowMembers };
enum OwnerMember : uint16_t { kW, kLabel, kOwnerMembers };

// Type codes of the members' values.
constexpr char kShortType = 1;
constexpr char kLongType = 2;
constexpr char kTextType = 11;
constexpr char kDateType = 12;

// Significance of the text index: longer texts are cut in the key.
constexpr int16_t kTextSignificance = 6;

// A set of longs held by value.
class LongSet : public KoSet {
 public:
  uint32_t Count() const override { return static_cast<uint32_t>(values.size()); }
  int GetAt(uint32_t i, void*& element) override;
  int Append(void* element) override;
  void* AppendNew() override;
  int Clear() override;
  int DeleteFirst() override;
  int DeleteLast() override;
  std::vector<int32_t> values;
};

class Owner : public KoObject {
 public:
  static inline KoClassId classId{kOwnerClass, 0};
  explicit Owner(KoBase* base = nullptr) : KoObject(base) {}
  Owner(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return classId; }
  static int Offsets(KoClassId& cls, int i);
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);

  int32_t w = 0;
  KoString label;
};

class Row : public KoObject {
 public:
  explicit Row(KoBase* base = nullptr) : KoObject(base) {}
  Row(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}

  int32_t n = 0;
  int16_t k = 0;
  int32_t u = 0;
  KoString t;
  KoDate d{2000, 1, 1};
  LongSet tags;
  KoOnDemand owner;
  int32_t v = 0;
};

template <uint16_t Number>
class RowOf : public Row {
 public:
  static inline KoClassId classId{Number, 0};
  explicit RowOf(KoBase* base = nullptr) : Row(base) {}
  RowOf(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : Row(base, id, tuple) {}
  KoClassId GetClassId() const override { return classId; }
  static int Offsets(KoClassId& cls, int i);
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new RowOf(base, id, tuple));
  }
};

using Item = RowOf<kItemClass>;
using Flat = RowOf<kFlatClass>;

int RowOffset(int i);
template <uint16_t Number>
int RowOf<Number>::Offsets(KoClassId& cls, int i) {
  return cls == classId ? RowOffset(i) : 0;
}

KO_ALLSET(Item);
KO_ALLSET(Flat);
KO_ALLSET(Owner);

// The factory table of the three classes.
extern KoFactoryTab factoryTable[];

// Creates the dictionary and the empty database of the classes in folder: 0 or the first
// failure.
int CreateFolder(const std::string& folder);

}  // namespace qfolder
