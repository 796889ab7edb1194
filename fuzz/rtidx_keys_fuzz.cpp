// Runtime index keys from records read from files: arbitrary bytes are taken as the record of a
// prepared class whose indexes cover a short, a text, a set of texts, a lazy reference, an
// embedded value's member, a set of embedded values and a compound; the key image is made, search
// keys are taken from the record and from the image, and a store of a second record (the rest of
// the input) is compared with the first, then the keys removed. The database has no buckets, so
// every changed key ends in an error code. The first input byte picks the byte order and where
// the input is split. Every input must answer a status and never crash, hang, leak or read
// outside the record or the image.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/komember.h"
#include "lock/koobjdesc.h"
#include "object/objbuffer.h"
#include "object/objstream.h"

namespace {

constexpr uint16_t kRecordClass = 100;
constexpr uint8_t kBigEndian = 0x01;

struct MemberSpec {
  const char* name;
  int kind;  // 0 type, 1 embedded value, 2 lazy reference, 3 set
  const char* link;
  KoTypeId type;
};

KoMember* MakeMember(const MemberSpec& spec) {
  KoMember* m = nullptr;
  switch (spec.kind) {
    case 0: {
      auto* t = new KoTypeMember();
      t->typeId = spec.type;
      m = t;
      break;
    }
    case 1:
      m = new KoNonPersClassMember();
      break;
    case 2:
      m = new KoOnDemandMember();
      break;
    default:
      m = new KoContainerMember();
  }
  m->membername = spec.name;
  m->linkname = spec.link;
  m->accmeth = KoACC_EMBEDDED;
  return m;
}

KoMetaClass* MakeClass(KoMetaClass* c, const char* name, uint16_t number, const std::vector<MemberSpec>& members) {
  c->typeName = name;
  c->descid = KoClassId(number, 0);
  for (const MemberSpec& m : members) c->AppendMember(MakeMember(m));
  return c;
}

struct Fixture {
  Fixture() {
    dict.AddClass(MakeClass(new KoMetaNonPersClass(), "P", 101, {{"a", 0, "", 1}, {"t", 0, "", 11}}));
    KoMetaPersClass* x = new KoMetaPersClass();
    MakeClass(x, "X", kRecordClass,
              {{"s", 0, "", 1}, {"name", 0, "", 11}, {"p", 1, "P", 0}, {"ps", 3, "PCSet", 0},
               {"texts", 3, "KoStringCSet", 0}, {"lazy", 2, "XOnDemand", 0}});
    Described<KoMetaOnDemand>("XOnDemand", 102, "X");
    Described<KoMetaTypeSet>("KoStringCSet", 103, "")->typeId = 11;
    Described<KoMetaNonPersClassSet>("PCSet", 104, "P");

    Index(x, "S", Member("s"));
    Index(x, "Name", Member("name", 6));
    Index(x, "Texts", Member("texts", 3));
    Index(x, "Lazy", Member("lazy"));
    Index(x, "PA", Through("p", Member("a")));
    Index(x, "PST", Through("ps", Member("t", 2)));
    auto* compound = new KoIdxCompoundEntry();
    entries.emplace_back(compound);
    compound->Append(Member("s"));
    compound->Append(Through("p", Member("t", 4)));
    Index(x, "SPT", compound);
    dict.AddClass(x);
    KoMetaType* t = nullptr;
    ready = dict.Get(&t, uint32_t(kRecordClass)) == 0 && t == x && x->GetNumIndexMP() == 7;
    cls = x;
  }
  // A lazy-reference or set description linked by name.
  template <class D>
  D* Described(const char* name, uint16_t number, const char* link) {
    D* d = new D();
    d->typeName = name;
    d->descid = KoClassId(number, 0);
    d->linkname = link;
    dict.AddClass(d);
    return d;
  }
  KoIdxEntry* Member(const char* name, int16_t significance = 0) {
    auto* e = new KoIdxMemberEntry();
    e->membername = name;
    e->significance = significance;
    entries.emplace_back(e);
    return e;
  }
  KoIdxEntry* Through(const char* name, KoIdxEntry* sub) {
    auto* e = new KoIdxClassEntry();
    e->membername = name;
    e->pSubEntry = sub;
    entries.emplace_back(e);
    return e;
  }
  void Index(KoMetaPersClass* x, const char* name, KoIdxEntry* entry) {
    auto* d = new KoIdxDesc();
    d->linkname = "X";
    d->indexname = name;
    d->AppendIdxEntry(entry);
    idx.emplace_back(d);
    auto* i = new KoIndexDesc();
    i->indexname = name;
    i->desc = d;
    descs.emplace_back(i);
    x->AppendIdxDesc(i);
  }

  std::vector<std::unique_ptr<KoIdxEntry>> entries;
  std::vector<std::unique_ptr<KoIdxDesc>> idx;
  std::vector<std::unique_ptr<KoIndexDesc>> descs;
  KoClassDict dict;
  KoMetaPersClass* cls = nullptr;
  bool ready = false;
};

// Runs op on a record stream over the bytes.
template <class Op>
int OnRecord(KoBase* base, KoDataFormat format, const uint8_t* bytes, size_t n, Op op) {
  KoObjBuffer buffer(512, 4, 0);
  if (buffer.Reserve(static_cast<uint32_t>(n)) != 0) return 0;
  if (n > 0) std::memcpy(buffer.Data(), bytes, n);
  KoObjStream os(base, 3, format);
  os.Attach(&buffer);
  const int rc = op(&os);
  os.Release();
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  if (size < 1 || !fixture->ready) return 0;
  const KoDataFormat format = (data[0] & kBigEndian) ? KoDF_BIG : KoDF_LITTLE;
  const uint8_t* record = data + 1;
  const size_t length = size - 1;
  // The second record: the input's tail from a point the first byte picks (all of it for 0).
  const size_t split = length > 0 ? (size_t(data[0] >> 1) * length) / 128 : 0;
  KoBase base;
  KoSharedObjectDesc desc(KoRef(KoObjId(1, 2, 3), 0, KoClassId(kRecordClass, 0)), fixture->cls, nullptr, nullptr);
  KoMetaPersClass* x = fixture->cls;
  OnRecord(&base, format, record, length, [&](KoObjStream* os) { return x->MakeKeyImage(os, &desc); });
  for (int16_t slot = 1; slot <= 7; ++slot) {
    char key[300];
    char* out = key;
    uint32_t room = sizeof key;
    OnRecord(&base, format, record, length,
             [&](KoObjStream* os) { return x->MakeSearchKey(slot, room, out, os, nullptr); });
    out = key;
    room = sizeof key;
    x->MakeSearchKey(slot, room, out, nullptr, &desc);
  }
  OnRecord(&base, format, record + split, length - split, [&](KoObjStream* os) { return x->UpdateIndexKeys(os, &desc); });
  x->RemoveIndexKeys(&desc, &base);
  return 0;
}
