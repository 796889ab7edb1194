/*
 * Adapts the persistent object engine to the benchmark's Engine interface. The library is started
 * with startOurs, makeOurs creates the database in its folder, and open and close then work on
 * that database as often as the phases need. store records each object's reference in refs_ and
 * its packed form in ids; load and remove find objects through refs_, while the caller compares
 * Plain::ref with ids. Both lists live in the Ours object and not in the database, so one Ours
 * must serve all phases of a run.
 */
#pragma once
// Our engine in the object benchmark: a persistent class of two ints, a text and a reference
// (a KoRef member), in a folder made as the quickstart makes its own (dictionary and database
// side by side); stores through KoObject::Store, loads by reference through the object manager,
// walks the class extent, deletes through KoObject::Delete.
#include <cstring>
#include <memory>
#include <string>

#include "object/komgr.h"
#include "objects_peers.h"
#include "quickstart/quickdb.h"

namespace objbench {

class Item : public KoObject {
 public:
  static inline KoClassId classId{uint16_t(kClassNumber), 0};
  explicit Item(KoBase* base = nullptr) : KoObject(base) {}
  Item(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return classId; }
  // The offsets stand in the same order as kItemMembers (a, b, text, ref); keep the two lists in
  // step. Another class or an index outside 0 to 3 gets 0.
  static int Offsets(KoClassId& cls, int i) {
    static const int offsets[] = {KO_MEMBER_OFFSET(Item, a), KO_MEMBER_OFFSET(Item, b), KO_MEMBER_OFFSET(Item, text),
                                  KO_MEMBER_OFFSET(Item, ref)};
    return cls == classId && i >= 0 && i < 4 ? offsets[i] : 0;
  }
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    // The cast fixes which address the void pointer carries: it has to be turned back into a
    // KoObject pointer, not an Item pointer.
    return static_cast<KoObject*>(new Item(base, id, tuple));
  }
  int32_t a = 0;
  int32_t b = 0;
  KoString text;
  KoRef ref;
};
KO_ALLSET(Item);

inline const KoStaticMember mA{&KoTypeMemberFactory, "a", 1, 1, 1, 0, nullptr, 2, 1};
inline const KoStaticMember mB{&KoTypeMemberFactory, "b", 1, 1, 1, 0, nullptr, 2, 1};
inline const KoStaticMember mText{&KoTypeMemberFactory, "text", 1, 1, 1, 0, nullptr, 11, 1};
inline const KoStaticMember mRef{&KoTypeMemberFactory, "ref", 1, 1, 1, 0, nullptr, 17, 1};
inline const KoStaticMember* const kItemMembers[] = {&mA, &mB, &mText, &mRef};
inline const KoStaticSystemClass sItem{&KoMetaPersClassFactory, nullptr, nullptr, 0, &Item::classId, "Item", 1, 3, 4,
                                       kItemMembers, {1, "KoObject"}};
inline KoFactoryTab itemTable[] = {
    {&Item::classId, &Item::Factory, &Item::Offsets, sizeof(Item), nullptr},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

inline const KoStaticSystemClass* const kItemClasses[] = {&sItem, nullptr};

class Ours : public Engine {
 public:
  explicit Ours(const std::string& folder) : folder_(folder) {
    const char* step = "";
    if (int rc = KoCreateClassDatabase(KoString(folder.c_str()), kItemClasses, nullptr, &step); rc != 0)
      peer::die(step, rc);
  }
  ~Ours() override { close(); }
  const char* name() const override { return "ours"; }
  void open() override {
    db_ = std::make_unique<quickstart::Database>(itemTable);
    if (int rc = db_->Open(KoString(folder_.c_str())); rc != 0) peer::die("open", rc);
  }
  void close() override {
    if (!db_) return;
    if (int rc = db_->Close(); rc != 0) peer::die("close", rc);
    db_.reset();
  }
  void begin() override {
    // Success is 1 here, while CommitTransaction, Store and Get answer 0.
    if (base().BeginTransaction() != 1) peer::die("BeginTransaction", 0);
  }
  void commit() override {
    if (int rc = base().CommitTransaction(); rc != 0) peer::die("CommitTransaction", rc);
  }
  void store(uint32_t first, uint32_t count, const Plain* plain, const uint32_t* refIndex) override {
    if (refs_.size() < first + count) refs_.resize(first + count), ids.resize(first + count);
    for (uint32_t k = 0; k < count; ++k) {
      Item* item = new Item(&base());
      item->a = plain[k].a;
      item->b = plain[k].b;
      item->text = plain[k].text;
      // Recorded before the lookup below, because an object may name itself: object 0 has refIndex
      // 0, and the single-object commits store only such objects.
      refs_[first + k] = item->GetRef();
      item->ref = refs_[refIndex[k]];
      if (int rc = item->Store(KoDM_OBJECT); rc != 0) peer::die("Store", rc);
      // Read again after Store, so that refs_ and ids keep the reference the object has once
      // stored.
      refs_[first + k] = item->GetRef();
      ids[first + k] = key(refs_[first + k]);
      item->Forget();
    }
  }
  void load(const uint32_t* which, uint32_t count, Plain* out) override {
    KoMgr* mgr = base().GetKoMgr();
    for (uint32_t k = 0; k < count; ++k) {
      // Get works on a copy, so refs_ stays as store left it.
      KoRef ref = refs_[which[k]];
      KoObject* object = nullptr;
      if (int rc = mgr->Get(object, ref, &base(), nullptr, nullptr); rc != 0) peer::die("Get", rc);
      fill(static_cast<Item*>(object), out[k]);
      object->Forget();
    }
  }
  uint32_t walk(Plain* last, uint16_t readAhead) override {
    ItemAllSet extent(&base());
    if (int rc = extent.SetReadAhead(readAhead); rc != 0) peer::die("SetReadAhead", rc);
    Item* item = nullptr;
    uint32_t n = 0;
    // Any nonzero answer ends the loop, but only KoSET_END is a normal end. An empty extent has to
    // give it at this first Get; last then stays untouched.
    int rc = extent.Get(item, 0, KoSM_START);
    for (; rc == 0; rc = extent.Get(item, 1, KoSM_CURRENT), ++n) {
      fill(item, *last);
      extent.Unget(item, nullptr, nullptr);
    }
    if (rc != KoSET_END) peer::die("extent", rc);
    return n;
  }
  void remove(const uint32_t* which, uint32_t count) override {
    KoMgr* mgr = base().GetKoMgr();
    for (uint32_t k = 0; k < count; ++k) {
      KoRef ref = refs_[which[k]];
      if (int rc = mgr->Delete(ref, KoDM_OBJECT, &base()); rc != 0) peer::die("Delete", rc);
    }
  }
  uint64_t fileBytes() override {
    uint64_t total = 0;
    for (const char* f : {"objects.dat", "objects.idx"}) total += peer::fileBytes(folder_ + "/" + f);
    return total;
  }

 private:
  // H fills the upper 32 bits and L the lower: H = 1 and L = 5 give 4294967301.
  static uint64_t key(const KoRef& ref) { return uint64_t(ref.objId.H) << 32 | ref.objId.L; }
  static void fill(const Item* item, Plain& p) {
    p.a = item->a;
    p.b = item->b;
    // Copied as the peers copy their bytes (a formatted print would cost more than the load).
    const char* text = item->text.StrGet();
    // At most 20 bytes count, so the terminator lands at index 20 at the latest, the last byte of
    // Plain::text.
    size_t length = text != nullptr ? strnlen(text, kTextLength) : 0;
    std::memcpy(p.text, text, length);
    p.text[length] = 0;
    p.ref = key(item->ref);
  }
  KoBase& base() { return db_->Base(); }
  std::string folder_;
  std::unique_ptr<quickstart::Database> db_;
  std::vector<KoRef> refs_;
};

inline std::unique_ptr<Engine> makeOurs(const std::string& folder) { return std::make_unique<Ours>(folder); }
// Only a positive answer from InitKOLU counts as a start and becomes 0; zero or less becomes -1.
// The folder is not used.
inline int startOurs(const std::string&) { return InitKOLU("objects_bench", nullptr) > 0 ? 0 : -1; }
inline void stopOurs() { DeinitKOLU(); }

}  // namespace objbench
