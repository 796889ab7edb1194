// Records of an older class version from files: arbitrary bytes are converted as the record of
// one version of a class into the body of another, both ways, with value members whose type and
// count change, texts, pointers that become lazy references, an embedded class array and sets of
// values, of embedded values and of lazy references. The first input byte picks the byte order
// and the old disk forms of references and class ids. Every input must answer a status and never
// crash, hang, leak or read outside the record.
#include <cstdint>
#include <cstring>

#include "descfuzz.h"
#include "dict/koclassdict.h"
#include "dict/komember.h"
#include "kotypes/koloadswitch.h"
#include "object/objbuffer.h"
#include "object/objstream.h"

namespace {

constexpr uint16_t kOld = 100;
constexpr uint16_t kNew = 110;
constexpr uint32_t kMaxRecord = 1 << 16;

using descfuzz::Member;
using descfuzz::TypeMember;

KoMetaNonPersClass* Embedded(KoClassDict& dict, const char* name, uint16_t number, KoTypeId first) {
  auto* g = new KoMetaNonPersClass();
  g->typeName = name;
  g->descid = KoClassId(number, 0);
  TypeMember(g, "n", first);
  TypeMember(g, "s", 11);
  dict.AddClass(g);
  return g;
}

template <class S>
S* Set(KoClassDict& dict, const char* name, uint16_t number, const char* item) {
  auto* s = new S();
  s->typeName = name;
  s->descid = KoClassId(number, 0);
  s->linkname = item;
  dict.AddClass(s);
  return s;
}

// The two versions: the old one and the new one with the members in another order, types and
// counts changed, a pointer turned into a lazy reference and the other way round, one member
// dropped and one added.
struct Fixture {
  Fixture() {
    Embedded(dict, "GOld", kOld + 1, 2);
    Embedded(dict, "GNew", kNew + 1, 11);
    auto* od = new KoMetaOnDemand();
    od->typeName = "FOnDemand";
    od->descid = KoClassId(kOld + 2, 0);
    od->linkname = "FOld";
    dict.AddClass(od);
    auto* texts = Set<KoMetaTypeSet>(dict, "Texts", kOld + 3, "");
    texts->typeId = 11;
    auto* longs = Set<KoMetaTypeSet>(dict, "Longs", kOld + 4, "");
    longs->typeId = 2;
    Set<KoMetaNonPersClassSet>(dict, "GOldSet", kOld + 5, "GOld");
    Set<KoMetaNonPersClassSet>(dict, "GNewSet", kOld + 6, "GNew");
    Set<KoMetaOnDemandSet>(dict, "FOnDemandSet", kOld + 7, "FOnDemand");
    Set<KoMetaPersClassSet>(dict, "FSet", kOld + 8, "FOld");

    auto* f = new KoMetaPersClass();
    f->typeName = "FOld";
    f->descid = KoClassId(kOld, 0);
    TypeMember(f, "s", 1);
    TypeMember(f, "l", 2, 3);
    TypeMember(f, "name", 11);
    TypeMember(f, "pair", 11, 2);
    TypeMember(f, "ref", 17);
    TypeMember(f, "gone", 16);
    Member<KoNonPersClassMember>(f, "g", "GOld", KoACC_EMBEDDED, 2);
    Member<KoPersClassMember>(f, "ptr", "FOld", KoACC_POINTER, 2);
    Member<KoOnDemandMember>(f, "lazy", "FOnDemand", KoACC_EMBEDDED);
    Member<KoContainerMember>(f, "texts", "Texts", KoACC_EMBEDDED);
    Member<KoContainerMember>(f, "gs", "GOldSet", KoACC_EMBEDDED);
    Member<KoContainerMember>(f, "lazies", "FOnDemandSet", KoACC_EMBEDDED);
    Member<KoContainerMember>(f, "objects", "FSet", KoACC_EMBEDDED);
    dict.AddClass(f);

    auto* n = new KoMetaPersClass();
    n->typeName = "FNew";
    n->descid = KoClassId(kNew, 0);
    Member<KoContainerMember>(n, "texts", "Longs", KoACC_EMBEDDED);
    TypeMember(n, "l", 11, 2);
    TypeMember(n, "s", 2);
    TypeMember(n, "pair", 11, 3);
    TypeMember(n, "name", 3);
    TypeMember(n, "ref", 17, 2);
    TypeMember(n, "added", 15);
    Member<KoNonPersClassMember>(n, "g", "GNew", KoACC_EMBEDDED, 3);
    Member<KoOnDemandMember>(n, "ptr", "FOnDemand", KoACC_EMBEDDED);
    Member<KoPersClassMember>(n, "lazy", "FOld", KoACC_POINTER, 2);
    Member<KoContainerMember>(n, "gs", "GNewSet", KoACC_EMBEDDED);
    Member<KoContainerMember>(n, "lazies", "FOnDemandSet", KoACC_EMBEDDED);
    Member<KoContainerMember>(n, "objects", "FSet", KoACC_EMBEDDED);
    dict.AddClass(n);

    KoMetaType* t = nullptr;
    oldClass = dict.Get(&t, uint32_t(kOld)) == 0 && t != nullptr ? t->AsMetaClass() : nullptr;
    newClass = dict.Get(&t, uint32_t(kNew)) == 0 && t != nullptr ? t->AsMetaClass() : nullptr;
  }
  KoClassDict dict;
  KoMetaClass* oldClass = nullptr;
  KoMetaClass* newClass = nullptr;
};

constexpr uint8_t kBigEndian = 0x01;
constexpr uint8_t kOldRefs = 0x02;
constexpr uint8_t kOldRefs21 = 0x04;
constexpr uint8_t kOldClassIds = 0x08;
constexpr uint8_t kBackward = 0x10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  if (size < 1 || size > kMaxRecord || fixture->oldClass == nullptr || fixture->newClass == nullptr) {
    return 0;
  }
  const uint8_t mode = data[0];
  const KoDataFormat format = (mode & kBigEndian) ? KoDF_BIG : KoDF_LITTLE;
  KoMetaClass* from = (mode & kBackward) ? fixture->newClass : fixture->oldClass;
  KoMetaClass* to = (mode & kBackward) ? fixture->oldClass : fixture->newClass;
  KoObjBuffer record(512, 0, 0);
  if (record.Reserve(static_cast<uint32_t>(size - 1)) != 0) return 0;
  if (size > 1) std::memcpy(record.Data(), data + 1, size - 1);
  KoObjBuffer converted(512, 0, 0);
  KoBase base;
  KoObjStream in(&base, 3, format);
  in.Attach(&record);
  KoObjStream out(&base, 3, format);
  out.Attach(&converted);
  Setkoloadv2refs((mode & kOldRefs) ? 1 : 0);
  Setkov21refs((mode & kOldRefs21) ? 1 : 0);
  Setkoloadv2odregs((mode & kOldClassIds) ? 1 : 0);
  // The body begins behind a current header: the old header forms are the record layer's.
  if (in.Seek(KoOBJHEADER_LEN) == 0 && out.WriteHeader(KoObjHeader()) == 0) {
    to->ConvertFrom(&in, &out, from);
  }
  Setkoloadv2refs(0);
  Setkov21refs(0);
  Setkoloadv2odregs(0);
  in.Release();
  out.Release();
  return 0;
}
