#pragma once
// Graphs of the quickstart's C and D objects for the transfer suites: a ring of n objects, each
// pointing to the next and the last back to the first, and what a database holds of such graphs
// read back through the class extent.
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quickstart/quickdb.h"
#include "support/tmpdir.h"

namespace kolutest {

// A source and a destination database of one factory table, in the folders "src" and "dst" of a
// test's folder; Open and Reopen answer 0 or the first failure.
class TwoDatabases {
 public:
  TwoDatabases(const TempDir& dir, KoFactoryTab* table) : dir_(dir), table_(table) {}
  int Open() {
    src_ = std::make_unique<quickstart::Database>(table_);
    dst_ = std::make_unique<quickstart::Database>(table_);
    int rc = src_->Open(KoString(dir_.file("src").c_str()));
    return rc != 0 ? rc : dst_->Open(KoString(dir_.file("dst").c_str()));
  }
  int Reopen() {
    const int closed = Close();
    const int opened = Open();
    return closed != 0 ? closed : opened;
  }
  int Close() {
    int rc = src_ ? src_->Close() : 0;
    const int dst = dst_ ? dst_->Close() : 0;
    src_.reset();
    dst_.reset();
    return rc != 0 ? rc : dst;
  }
  KoBase& Src() { return src_->Base(); }
  KoBase& Dst() { return dst_->Base(); }

 private:
  const TempDir& dir_;
  KoFactoryTab* table_;
  std::unique_ptr<quickstart::Database> src_, dst_;
};

// count -> (count of the object its pointer names, 0 for none; whether it is a D; its name).
struct HeldObject {
  int32_t next;
  bool isD;
  std::string name;
};
// A multimap, so that an object held twice shows.
using HeldGraph = std::multimap<int32_t, HeldObject>;

inline std::string transferName(int32_t count) { return std::string("t").append(std::to_string(count)); }

// n objects of counts first .. first + n - 1 in base (null: not assigned), every odd one a D;
// object i points to object i + 1 and, when ring is set, the last to the first. The caller owns
// one link on each; BreakRing lets the pointers go before the links are given back.
inline std::vector<quickstart::C*> MakeRing(KoBase* base, int32_t first, int n, bool ring) {
  std::vector<quickstart::C*> made;
  for (int i = 0; i < n; ++i) {
    quickstart::C* c = i % 2 ? new quickstart::D(base) : new quickstart::C(base);
    c->count = first + i;
    c->number = int16_t(i);
    c->name = transferName(first + i).c_str();
    made.push_back(c);
  }
  for (int i = 0; i + 1 < n; ++i) made[size_t(i)]->SetNext(made[size_t(i) + 1]);
  if (ring && n > 0) made.back()->SetNext(made.front());
  return made;
}

inline void BreakRing(std::vector<quickstart::C*>& made) {
  for (quickstart::C* c : made) c->SetNext(nullptr);
  for (quickstart::C* c : made) c->Forget();
  made.clear();
}

// The objects the base's extent of C holds; ids gives each count's object id when asked.
inline HeldGraph ReadHeld(KoBase& base, std::map<int32_t, KoObjId>* ids = nullptr) {
  HeldGraph held;
  quickstart::CAllSet extent(&base);
  std::vector<quickstart::C*> loaded;
  quickstart::C* c = nullptr;
  for (int rc = extent.Get(c, 0, KoSM_START); rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) {
    held.emplace(c->count, HeldObject{c->next != nullptr ? c->next->count : 0,
                                      dynamic_cast<quickstart::D*>(c) != nullptr, c->name.StrGet()});
    if (ids != nullptr) (*ids)[c->count] = c->GetObjId();
    loaded.push_back(c);
  }
  // A loaded ring holds itself through its pointers: they let go first (in memory only).
  for (quickstart::C* o : loaded) o->SetNext(nullptr);
  for (quickstart::C* o : loaded) extent.Unget(o, nullptr, nullptr);
  return held;
}

// What MakeRing(first, n, ring) describes.
inline HeldGraph RingModel(int32_t first, int n, bool ring) {
  HeldGraph model;
  for (int i = 0; i < n; ++i) {
    const int32_t next = i + 1 < n ? first + i + 1 : (ring ? first : 0);
    model.emplace(first + i, HeldObject{next, i % 2 == 1, transferName(first + i)});
  }
  return model;
}

inline bool operator==(const HeldObject& a, const HeldObject& b) {
  return a.next == b.next && a.isD == b.isD && a.name == b.name;
}
inline void PrintTo(const HeldObject& o, std::ostream* out) {
  *out << (o.isD ? "D " : "C ") << o.name << " -> " << o.next;
}

}  // namespace kolutest
