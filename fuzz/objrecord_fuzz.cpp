// Object records from files and the network: arbitrary bytes are loaded as the record of a
// prepared class with fixed and variable members, texts, an embedded class array, lazy
// references, pointers and sets of every kind, then their references are collected and the
// loaded object walked. The first input byte picks the byte order and the old header forms.
// Every input must answer a status and never crash, hang, leak or read outside the record.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

#include "descfuzz.h"
#include "dict/koclassdict.h"
#include "dict/korefcollect.h"
#include "dict/komember.h"
#include "kocore/koobjwalker.h"
#include "kocore/koondemand.h"
#include "kotypes/koloadswitch.h"
#include "object/objbuffer.h"
#include "object/objstream.h"

namespace {

// A set keeping its elements in a deque, so that element addresses stay put while it grows.
template <class T>
class DequeSet : public KoSet {
 public:
  uint32_t Count() const override { return static_cast<uint32_t>(items.size()); }
  int GetAt(uint32_t i, void*& e) override {
    if (i >= items.size()) return -2005;
    e = &items[i];
    return 0;
  }
  int Append(void*) override { return -2998; }
  void* AppendNew() override { return &items.emplace_back(); }
  int Clear() override {
    items.clear();
    return 0;
  }
  int DeleteFirst() override { return items.empty() ? -2005 : (items.pop_front(), 0); }
  int DeleteLast() override { return items.empty() ? -2005 : (items.pop_back(), 0); }
  std::deque<T> items;
};

struct G {
  int32_t n = 0;
  KoString s;
};

class F : public KoObject {
 public:
  KoClassId GetClassId() const override { return KoClassId(100, 0); }
  int16_t s = 0;
  int32_t l = 0;
  KoString name;
  KoString pair[2];
  G g[2];
  KoObject* ptr = nullptr;
  KoOnDemand lazy;
  DequeSet<KoString> texts;
  DequeSet<G> gs;
  DequeSet<KoOnDemand> lazies;
};

int GOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_MEMBER_OFFSET(G, n), KO_MEMBER_OFFSET(G, s)};
  return cls == KoClassId(101, 0) && i >= 0 && i < 2 ? t[i] : 0;
}

int FOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_MEMBER_OFFSET(F, s),    KO_MEMBER_OFFSET(F, l),     KO_MEMBER_OFFSET(F, name),
                          KO_MEMBER_OFFSET(F, pair), KO_MEMBER_OFFSET(F, g),     KO_MEMBER_OFFSET(F, ptr),
                          KO_MEMBER_OFFSET(F, lazy), KO_MEMBER_OFFSET(F, texts), KO_MEMBER_OFFSET(F, gs),
                          KO_MEMBER_OFFSET(F, lazies)};
  return cls == KoClassId(100, 0) && i >= 0 && i < 10 ? t[i] : 0;
}

using descfuzz::Member;
using descfuzz::TypeMember;

// F is a compiled class: its image has the compiled sets' layout, so the dictionary is not a
// generic one (that would give its sets the generic instances' room).
KoClassId fId(100, 0);
KoFactoryTab compiled[] = {
    {&fId, nullptr, &FOffsets, sizeof(F), nullptr, nullptr},
    {nullptr, nullptr, nullptr, 0, nullptr, nullptr},
};

struct Fixture {
  Fixture() {
    dict.factorytab = compiled;
    KoMetaNonPersClass* g = new KoMetaNonPersClass();
    g->typeName = "G";
    g->descid = KoClassId(101, 0);
    g->offsets = &GOffsets;
    g->instsize = sizeof(G);
    TypeMember(g, "n", 2);
    TypeMember(g, "s", 11);
    dict.AddClass(g);

    f = new KoMetaPersClass();
    f->typeName = "F";
    f->descid = KoClassId(100, 0);
    f->offsets = &FOffsets;
    f->instsize = sizeof(F);
    TypeMember(f, "s", 1);
    TypeMember(f, "l", 2);
    TypeMember(f, "name", 11);
    TypeMember(f, "pair", 11, 2);
    Member<KoNonPersClassMember>(f, "g", "G", KoACC_EMBEDDED, 2);
    Member<KoPersClassMember>(f, "ptr", "F", KoACC_POINTER);
    Member<KoOnDemandMember>(f, "lazy", "FOnDemand", KoACC_EMBEDDED);
    Member<KoContainerMember>(f, "texts", "KoStringCSet", KoACC_EMBEDDED);
    Member<KoContainerMember>(f, "gs", "GCSet", KoACC_EMBEDDED);
    Member<KoContainerMember>(f, "lazies", "FOnDemandCSet", KoACC_EMBEDDED);
    dict.AddClass(f);

    KoMetaOnDemand* od = new KoMetaOnDemand();
    od->typeName = "FOnDemand";
    od->descid = KoClassId(102, 0);
    od->linkname = "F";
    dict.AddClass(od);
    KoMetaTypeSet* texts = new KoMetaTypeSet();
    texts->typeName = "KoStringCSet";
    texts->descid = KoClassId(103, 0);
    texts->typeId = 11;
    texts->instsize = sizeof(DequeSet<KoString>);
    dict.AddClass(texts);
    KoMetaNonPersClassSet* gs = new KoMetaNonPersClassSet();
    gs->typeName = "GCSet";
    gs->descid = KoClassId(104, 0);
    gs->linkname = "G";
    gs->instsize = sizeof(DequeSet<G>);
    dict.AddClass(gs);
    KoMetaOnDemandSet* lazies = new KoMetaOnDemandSet();
    lazies->typeName = "FOnDemandCSet";
    lazies->descid = KoClassId(105, 0);
    lazies->linkname = "FOnDemand";
    lazies->instsize = sizeof(DequeSet<KoOnDemand>);
    dict.AddClass(lazies);
    KoMetaType* t = nullptr;
    ready = dict.Get(&t, 100u) == 0 && t == f;
  }
  KoClassDict dict;
  KoMetaPersClass* f = nullptr;
  bool ready = false;
};

class Walker : public KoObjectWalker {
 public:
  Walker() : KoObjectWalker(nullptr) {}
  int HandleBaseType(void*, KoTypeId, unsigned long) override {
    ++values;
    return 0;
  }
  int values = 0;
};

constexpr uint8_t kBigEndian = 0x01;
constexpr uint8_t kOldHeader = 0x02;
constexpr uint8_t kOldHeader21 = 0x04;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  if (size < 1 || !fixture->ready) {
    return 0;
  }
  const uint8_t mode = data[0];
  const KoDataFormat format = (mode & kBigEndian) ? KoDF_BIG : KoDF_LITTLE;
  KoObjBuffer buffer(512, 4, 0);
  if (buffer.Reserve(static_cast<uint32_t>(size - 1)) != 0) {
    return 0;
  }
  if (size > 1) {
    std::memcpy(buffer.Data(), data + 1, size - 1);
  }
  KoBase base;
  F object;
  {
    KoObjStream in(&base, 3, format);
    in.Attach(&buffer);
    Setkoloadv2refs((mode & kOldHeader) ? 1 : 0);
    Setkov21refs((mode & kOldHeader21) ? 1 : 0);
    KoObjHeader h;
    int rc = in.ReadHeaderChecked();
    if (rc == 0) {
      rc = in.ReadHeader(h);
    }
    Setkoloadv2refs(0);
    Setkov21refs(0);
    if (rc == 0) {
      fixture->f->LoadMembers(&object, &in, 0);
    }
  }
  {
    KoObjStream again(&base, 3, format);
    again.Attach(&buffer);
    KoRefList refs;
    if (again.Seek(KoOBJHEADER_LEN) == 0) {
      fixture->f->CollectRefs(&again, &refs, 0, 0);
    }
  }
  Walker walk;
  walk(fixture->f, static_cast<KoObject*>(&object));
  return 0;
}
