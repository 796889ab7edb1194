// Conversion of a record body written under an older version of a class (or lazy-reference or
// set type) into the body of the current version, record stream to record stream: members are
// matched by name, each description reads the old body with its own layout and writes the new
// one with its own (memberstream.h), values change type through their text form, references to
// objects of an unrelated class are cleared and members the old version did not have get
// initial values.
//
// Member data converted (N = NumArrItems, old N of the old member):
//   | member kind                  | same form                       | otherwise                  |
//   |------------------------------|---------------------------------|----------------------------|
//   | type member, same type code  | first min(N, old N) values      | the rest initial values    |
//   | type member, other type code | N values parsed from the old    | initial values when the    |
//   |                              | values' text "v1,v2,...,"       | text parses to nothing     |
//   | persistent class, same       | first min(N, old N) elements    | the rest initial values    |
//   |   access method              |   (bodies or checked refs)      |                            |
//   | pointer <-> lazy reference   | references, element by element  | old N short: zero refs     |
//   | other class / lazy / set     | first min(N, old N) bodies      | the rest initial bodies    |
//   Set bodies: u32 count (type 6), then each element converted by the item description.
//
// Old-format fixed members: while the type manager reads old forms (the load switches), an old
// reference (type 17) in a fixed part is 8 bytes longer than its current form (6 with the
// variant switch) and an old class id (type 16) 4 bytes; the fixed members behind it lie that
// much further on. Each nesting level of bodies keeps its own shift; a body of fixed length adds
// its shift to the enclosing level's when it ends.
#include <algorithm>
#include <cstring>

#include "dict/koclassdict.h"
#include "dict/komember.h"
#include "dict/memberstream.h"
#include "object/objbuffer.h"
#include "kocore/kocritsect.h"
#include "kotypes/koloadswitch.h"
#include "kotypes/koref.h"
#include "kotypes/kostring.h"
#include "kotypes/kotypemgr.h"

namespace {

constexpr KoTypeId kDwordType = 6;
constexpr KoTypeId kTextType = 11;
constexpr KoTypeId kClassIdType = 16;
constexpr KoTypeId kRefType = 17;
constexpr int kNotConvertible = -2021;  // a value cannot be converted between the two types
constexpr int kWriteFailed = -10001;
constexpr int kNoValues = -2014;  // the values to convert through could not be made
constexpr int32_t kOldRefGrowth = 8;      // an old reference is 22 bytes, the current one 14
constexpr int32_t kOldV21RefGrowth = 6;   // without the database number: 20 bytes
constexpr int32_t kOldClassIdGrowth = 4;  // an old class id is 8 bytes, the current one 4

// The shift table: one entry per nesting level of bodies being converted. Conversions run one
// at a time under the API lock, so one process-wide table serves them all.
constexpr int kShiftLevels = 10;
struct ShiftTable {
  int level = -1;
  int32_t shift[kShiftLevels] = {};
  bool fixedMember = false;
};
constinit ShiftTable gShifts;

// One level of the table for the time a body converts; a body nested ten deep or more is refused.
class ShiftLevel {
 public:
  ShiftLevel() : refused_(gShifts.level + 1 >= kShiftLevels) {
    if (refused_) return;
    ++gShifts.level;
    gShifts.shift[gShifts.level] = 0;
  }
  ~ShiftLevel() {
    if (!refused_) --gShifts.level;
  }
  ShiftLevel(const ShiftLevel&) = delete;
  ShiftLevel& operator=(const ShiftLevel&) = delete;
  bool Refused() const { return refused_; }
  int Level() const { return gShifts.level; }
  int32_t Shift() const { return gShifts.shift[gShifts.level]; }
  // A nested body of fixed length moves the enclosing body's following fixed members too.
  void PassOutward() const {
    if (gShifts.level > 0) gShifts.shift[gShifts.level - 1] += gShifts.shift[gShifts.level];
  }

 private:
  bool refused_;
};

// The fixed-member flag for the time one member converts, restored afterwards.
class FixedMemberScope {
 public:
  explicit FixedMemberScope(bool fixed) : saved_(gShifts.fixedMember) { gShifts.fixedMember = fixed; }
  ~FixedMemberScope() { gShifts.fixedMember = saved_; }
  FixedMemberScope(const FixedMemberScope&) = delete;
  FixedMemberScope& operator=(const FixedMemberScope&) = delete;

 private:
  bool saved_;
};

// Counts n old-format values of type just read from a fixed part.
void AddOldFormShift(KoTypeId type, uint32_t n) {
  if (!gShifts.fixedMember || gShifts.level < 0 || Getkoloadv2refs() == 0) return;
  int32_t growth = 0;
  if (type == kRefType) {
    growth = Getkov21refs() != 0 ? kOldV21RefGrowth : kOldRefGrowth;
  } else if (type == kClassIdType && Getkoloadv2odregs() != 0) {
    growth = kOldClassIdGrowth;
  }
  gShifts.shift[gShifts.level] += growth * static_cast<int32_t>(n);
}

// n values of a type in memory form, first holding the type's empty values: what it parses from
// an empty list, or for the types without a text form (object ids, class ids, references) their
// default values. Freed by the type manager that made them.
class Values {
 public:
  Values(KoTypeId type, uint32_t n) : type_(type), n_(std::max<uint32_t>(n, 1)) {
    data_ = KoTypeMgr::ConvertFromKoString(KoString(","), type, n_);
    if (data_ == nullptr) {
      data_ = KoTypeMgr::Create(type, n_);
      if (data_ != nullptr && KoTypeMgr::ConstructorPtrGet(type) == nullptr) {
        std::memset(data_, 0, size_t(n_) * KoTypeMgr::MemLenGet(type, 1));
      }
    }
  }
  // Values parsed from a text: null data when the text gives none.
  Values(KoTypeId type, uint32_t n, const KoString& text)
      : type_(type), n_(std::max<uint32_t>(n, 1)), data_(KoTypeMgr::ConvertFromKoString(text, type, n_)) {}
  ~Values() {
    if (data_ != nullptr) KoTypeMgr::Delete(type_, data_, n_);
  }
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  void* Data() const { return data_; }

 private:
  KoTypeId type_;
  uint32_t n_;
  void* data_ = nullptr;
};

int ReadValues(KoRecStream* in, void* values, KoTypeId type, uint32_t n) {
  return n == 0 || in->Read(values, type, n) != 0 ? 0 : KoERR_BUFFER_CORRUPT;
}

int WriteValues(KoRecStream* out, const void* values, KoTypeId type, uint32_t n) {
  return n == 0 || out->Write(values, type, n) != 0 ? 0 : kWriteFailed;
}

int WriteEmptyValues(KoRecStream* out, KoTypeId type, uint32_t n) {
  if (n == 0) return 0;
  Values empty(type, n);
  return empty.Data() != nullptr ? WriteValues(out, empty.Data(), type, n) : kNoValues;
}

int ReadRef(KoRecStream* in, KoRef& ref) { return ReadValues(in, &ref, kRefType, 1); }
int WriteRef(KoRecStream* out, const KoRef& ref) { return WriteValues(out, &ref, kRefType, 1); }

// The reference class check: a reference is kept when it names nothing, names no class or the
// target class, or a class the dictionary derives from the target; otherwise it is cleared.
KoRef CheckedRef(const KoRef& ref, const KoMetaType* target) {
  const bool set = ref.objId.L != 0 || ref.objId.H != 0;
  if (!set || ref.classId.classNumber == 0 || target == nullptr ||
      ref.classId.classNumber == target->descid.classNumber) {
    return ref;
  }
  const KoMetaClass* expected = const_cast<KoMetaType*>(target)->AsMetaClass();
  KoMetaType* found = nullptr;
  if (expected != nullptr && target->GetNewestInDict(found, ref.classId.classNumber) == 0 && found != nullptr &&
      KoDerivesFrom(found->AsMetaClass(), expected)) {
    return ref;
  }
  return KoRef();
}

// Reads one reference, checks it against the target class and writes it.
int ConvertRef(KoRecStream* in, KoRecStream* out, const KoMetaType* target) {
  KoRef ref;
  int rc = ReadRef(in, ref);
  if (rc != 0) return rc;
  AddOldFormShift(kRefType, 1);
  return WriteRef(out, CheckedRef(ref, target));
}

// The class a pointer member or lazy-reference member names.
const KoMetaType* ReferencedClass(KoMember* member) {
  if (KoPersClassMember* p = member->AsPersClassMember()) return p->linkedclass;
  KoMetaType* linked = member->GetLinkedType();
  return linked != nullptr ? linked->GetLinkedType() : nullptr;
}

bool IsPointerMember(KoMember* m) {
  KoPersClassMember* p = m->AsPersClassMember();
  return p != nullptr && p->accmeth == KoACC_POINTER;
}

// Which of the five member kinds a member is: members convert into members of their own kind.
int KindOf(KoMember* m) {
  if (m->AsTypeMember() != nullptr) return 1;
  if (m->AsPersClassMember() != nullptr) return 2;
  if (m->AsNonPersClassMember() != nullptr) return 3;
  if (m->AsOnDemandMember() != nullptr) return 4;
  return m->AsContainerMember() != nullptr ? 5 : 0;
}

// A pointer member on one side and a lazy-reference member on the other store references
// alike: the old references are copied, those beyond the old count read as zero references.
int CopyReferences(KoRecStream* in, KoRecStream* out, KoMember* newMember, KoMember* oldMember) {
  const KoMetaType* target = ReferencedClass(newMember);
  int rc = 0;
  for (uint32_t i = 0; rc == 0 && i < newMember->NumArrItems; ++i) {
    rc = i < oldMember->NumArrItems ? ConvertRef(in, out, target) : WriteRef(out, KoRef());
  }
  return rc;
}

bool IsPrepared(int32_t state) { return state == KoLS_PREPARED || state == KoLS_PLAIN; }

// The stored member parameter of the old class with this member name (skipped ones aside),
// starting the search at from; null when there is none.
KoMemberParam* OldParamNamed(KoMetaClass* old, const KoString& name, long& from) {
  for (; from < old->GetNumMemberParam(); ++from) {
    KoMemberParam* q = old->memberparams.At(static_cast<size_t>(from));
    if (!q->Skipped() && q->member->membername == name) return q;
  }
  return nullptr;
}

// Elements of a member: the first min(N, old N) through convert, the rest through init.
template <class Convert, class Init>
int EachElement(uint32_t n, uint32_t oldN, Convert convert, Init init) {
  int rc = 0;
  for (uint32_t i = 0; rc == 0 && i < n; ++i) rc = i < oldN ? convert() : init();
  return rc;
}

// The elements of a set body: the count, then each element through convert.
template <class Convert>
int ConvertSet(KoRecStream* in, KoRecStream* out, Convert convert) {
  uint32_t count = 0;
  int rc = ReadValues(in, &count, kDwordType, 1);
  if (rc == 0) rc = WriteValues(out, &count, kDwordType, 1);
  for (uint32_t i = 0; rc == 0 && i < count; ++i) rc = convert();
  return rc;
}

int EmptySet(KoRecStream* out) {
  const uint32_t none = 0;
  return WriteValues(out, &none, kDwordType, 1);
}

}  // namespace

// ---- descriptions ----

int KoMetaType::ConvertFrom(KoRecStream*, KoRecStream*, KoMetaType*) { return KoERR_ILLEGAL_CALL; }
int KoMetaType::InitMembers(KoRecStream*) { return KoERR_ILLEGAL_CALL; }

int KoMetaClass::ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType* oldDesc) {
  KoMetaClass* old = oldDesc != nullptr ? oldDesc->AsMetaClass() : nullptr;
  if (old == nullptr || !IsPrepared(linkstate) || !IsPrepared(old->linkstate)) return KoERR_NOT_LINKED;
  KoCritSectGuard guard(koApiLock);
  ShiftLevel level;
  if (level.Refused()) return kNotConvertible;
  KoMemberStream in(oldStream, old->varcount, static_cast<uint32_t>(old->fixedlen), false);
  KoMemberStream out(newStream, varcount, static_cast<uint32_t>(fixedlen), true);
  int rc = in.Status() != 0 ? in.Status() : out.Status();
  for (long i = 0; rc == 0 && i < memberparams.GetNum(); ++i) {
    KoMemberParam* p = memberparams.At(static_cast<size_t>(i));
    if (p->Skipped()) continue;
    rc = out.BeginWrite(p->recpos);
    if (rc != 0) break;
    KoMember* m = p->member;
    bool converted = false;
    long from = 0;
    for (KoMemberParam* q = OldParamNamed(old, m->membername, from); q != nullptr && !converted;
         q = OldParamNamed(old, m->membername, ++from)) {
      KoMember* o = q->member;
      const bool crossing = (IsPointerMember(m) && o->AsOnDemandMember() != nullptr) ||
                            (m->AsOnDemandMember() != nullptr && IsPointerMember(o));
      if (KindOf(m) != KindOf(o) && !crossing) continue;
      const bool fixed = q->GetRecordKind() == KoRK_FIXED;
      FixedMemberScope flag(fixed);
      rc = in.BeginRead(q->recpos + (fixed ? level.Shift() : 0));
      if (rc == 0) rc = crossing ? CopyReferences(&in, &out, m, o) : m->ConvertMember(&in, &out, o);
      converted = true;
    }
    if (!converted) rc = m->InitMember(&out);
  }
  // The old body must take room, so that a count read from a damaged record cannot convert the
  // same bytes again and again.
  if (rc == 0) rc = in.CheckEnd();
  if (rc == 0) rc = out.Finish();
  if (rc == 0 && recordkind == KoRK_FIXED) level.PassOutward();
  return rc;
}

int KoMetaClass::InitMembers(KoRecStream* newStream) {
  if (!IsPrepared(linkstate)) return KoERR_NOT_LINKED;
  KoMemberStream out(newStream, varcount, static_cast<uint32_t>(fixedlen), true);
  int rc = out.Status();
  for (long i = 0; rc == 0 && i < memberparams.GetNum(); ++i) {
    KoMemberParam* p = memberparams.At(static_cast<size_t>(i));
    if (p->Skipped()) continue;
    rc = out.BeginWrite(p->recpos);
    if (rc == 0) rc = p->member->InitMember(&out);
  }
  return rc == 0 ? out.Finish() : rc;
}

int KoMetaOnDemand::ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType*) {
  return ConvertRef(oldStream, newStream, linkedclass);
}
int KoMetaOnDemand::InitMembers(KoRecStream* newStream) { return WriteRef(newStream, KoRef()); }

int KoMetaPersClassSet::ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType*) {
  return ConvertSet(oldStream, newStream, [&] { return ConvertRef(oldStream, newStream, itemdesc); });
}
int KoMetaPersClassSet::InitMembers(KoRecStream* newStream) { return EmptySet(newStream); }

int KoMetaTypeSet::ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType* oldDesc) {
  KoMetaTypeSet* old = oldDesc != nullptr ? oldDesc->AsMetaTypeSet() : nullptr;
  if (old == nullptr) return KoERR_NOT_LINKED;
  return ConvertSet(oldStream, newStream, [&] {
    Values value(old->typeId, 1);
    if (value.Data() == nullptr) return kNoValues;
    int rc = ReadValues(oldStream, value.Data(), old->typeId, 1);
    if (rc != 0 || old->typeId == typeId) return rc != 0 ? rc : WriteValues(newStream, value.Data(), typeId, 1);
    KoString* text = KoTypeMgr::ConvertToKoString(value.Data(), old->typeId, 1);
    if (text == nullptr) return kNotConvertible;
    Values parsed(typeId, 1, *text);
    KoTypeMgr::Delete(kTextType, text, 1);
    return parsed.Data() != nullptr ? WriteValues(newStream, parsed.Data(), typeId, 1) : kNotConvertible;
  });
}
int KoMetaTypeSet::InitMembers(KoRecStream* newStream) { return EmptySet(newStream); }

// The sets of embedded values and of lazy references: each element through the item description.
int KoMetaNonPersClassSet::ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType* oldDesc) {
  KoMetaClassSet* old = oldDesc != nullptr ? oldDesc->AsMetaClassSet() : nullptr;
  if (old == nullptr || itemdesc == nullptr) return KoERR_NOT_LINKED;
  return ConvertSet(oldStream, newStream, [&] { return itemdesc->ConvertFrom(oldStream, newStream, old->itemdesc); });
}
int KoMetaNonPersClassSet::InitMembers(KoRecStream* newStream) { return EmptySet(newStream); }

int KoMetaOnDemandSet::ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType* oldDesc) {
  KoMetaOnDemandSet* old = oldDesc != nullptr ? oldDesc->AsMetaOnDemandSet() : nullptr;
  if (old == nullptr || itemdesc == nullptr) return KoERR_NOT_LINKED;
  return ConvertSet(oldStream, newStream, [&] { return itemdesc->ConvertFrom(oldStream, newStream, old->itemdesc); });
}
int KoMetaOnDemandSet::InitMembers(KoRecStream* newStream) { return EmptySet(newStream); }

// A set of sets is not stored (its body loads as nothing): nothing is read or written.
int KoMetaContainerSet::ConvertFrom(KoRecStream*, KoRecStream*, KoMetaType*) { return 0; }
int KoMetaContainerSet::InitMembers(KoRecStream*) { return 0; }

int KoMetaPersClass::LoadConverted(void* image, KoObjStream* record, uint16_t version, short refresh) {
  KoClassDict* dict = GetDict();
  KoMetaType* found = nullptr;
  if (dict == nullptr || dict->GetWithVersion(&found, KoClassId(descid.classNumber, version)) != 0 ||
      found == nullptr || found->AsMetaPersClass() == nullptr) {
    return kNotConvertible;
  }
  // The converted record lives in a buffer of its own for the time of the load.
  const uint32_t length = record->Buffer() != nullptr ? record->Buffer()->DataLength() : 0;
  KoObjBuffer scratch(std::max<uint32_t>(length, KoOBJHEADER_LEN), 0, 0);
  KoObjStream converted(record->GetBase(), record->GetMode(), record->GetFormat());
  converted.SetResolver(record->GetResolver());
  converted.Attach(&scratch);
  KoObjHeader header;
  header.classNumber = descid.classNumber;
  header.classVersion = descid.version;
  int rc = converted.WriteHeader(header);
  if (rc == 0) rc = ConvertFrom(record, &converted, found);
  if (rc == 0) rc = converted.Seek(KoOBJHEADER_LEN);
  if (rc == 0) rc = LoadMembers(image, &converted, refresh);
  converted.Release();
  return rc;
}

// ---- members ----

// The class, lazy-reference and set members: element bodies through the linked descriptions.
int KoMember::ConvertMember(KoRecStream* oldStream, KoRecStream* newStream, KoMember* oldMember) {
  KoMetaType* linked = GetLinkedType();
  KoMetaType* oldLinked = oldMember->GetLinkedType();
  if (linked == nullptr || oldLinked == nullptr) return KoERR_NOT_LINKED;
  return EachElement(
      NumArrItems, oldMember->NumArrItems, [&] { return linked->ConvertFrom(oldStream, newStream, oldLinked); },
      [&] { return linked->InitMembers(newStream); });
}

int KoMember::InitMember(KoRecStream* newStream) {
  KoMetaType* linked = GetLinkedType();
  if (linked == nullptr) return KoERR_NOT_LINKED;
  return EachElement(NumArrItems, 0, [] { return 0; }, [&] { return linked->InitMembers(newStream); });
}

int KoPersClassMember::ConvertMember(KoRecStream* oldStream, KoRecStream* newStream, KoMember* oldMember) {
  KoPersClassMember* old = oldMember->AsPersClassMember();
  if (linkedclass == nullptr || old == nullptr || old->linkedclass == nullptr) return KoERR_NOT_LINKED;
  const uint32_t oldN = old->accmeth == accmeth ? old->NumArrItems : 0;
  if (accmeth == KoACC_EMBEDDED) {
    return EachElement(
        NumArrItems, oldN, [&] { return linkedclass->ConvertFrom(oldStream, newStream, old->linkedclass); },
        [&] { return linkedclass->InitMembers(newStream); });
  }
  return EachElement(
      NumArrItems, oldN, [&] { return ConvertRef(oldStream, newStream, linkedclass); },
      [&] { return WriteRef(newStream, KoRef()); });
}

int KoPersClassMember::InitMember(KoRecStream* newStream) {
  if (linkedclass == nullptr) return KoERR_NOT_LINKED;
  if (accmeth == KoACC_EMBEDDED) return KoMember::InitMember(newStream);
  return EachElement(NumArrItems, 0, [] { return 0; }, [&] { return WriteRef(newStream, KoRef()); });
}

// A value member: with the same type code the first min(N, old N) values are copied and the
// rest initialised; with another type code the old values go through their text form.
int KoTypeMember::ConvertMember(KoRecStream* oldStream, KoRecStream* newStream, KoMember* oldMember) {
  KoTypeMember* old = oldMember->AsTypeMember();
  if (old == nullptr || accmeth == KoACC_POINTER || old->accmeth == KoACC_POINTER) return KoERR_NOT_IMPLEMENTED;
  const uint32_t n = NumArrItems;
  const uint32_t oldN = old->NumArrItems;
  if (old->typeId == typeId) {
    // The old values are read over the first of max(N, old N) empty values: the new body
    // takes the first N of them.
    Values values(typeId, std::max(n, oldN));
    if (values.Data() == nullptr) return kNoValues;
    int rc = ReadValues(oldStream, values.Data(), typeId, oldN);
    if (rc != 0) return rc;
    AddOldFormShift(typeId, oldN);
    return WriteValues(newStream, values.Data(), typeId, n);
  }
  Values values(old->typeId, oldN);
  if (values.Data() == nullptr) return kNoValues;
  int rc = ReadValues(oldStream, values.Data(), old->typeId, oldN);
  if (rc != 0) return rc;
  AddOldFormShift(old->typeId, oldN);
  if (n == 0) return 0;
  KoString* text = KoTypeMgr::ConvertToKoString(values.Data(), old->typeId, std::max<uint32_t>(oldN, 1));
  if (text == nullptr) return kNotConvertible;
  Values parsed(typeId, n, *text);
  KoTypeMgr::Delete(kTextType, text, 1);
  // A text that parses to nothing leaves the member its empty values: the body keeps its layout.
  return parsed.Data() != nullptr ? WriteValues(newStream, parsed.Data(), typeId, n)
                                  : WriteEmptyValues(newStream, typeId, n);
}

int KoTypeMember::InitMember(KoRecStream* newStream) {
  if (accmeth == KoACC_POINTER) return KoERR_NOT_IMPLEMENTED;
  return WriteEmptyValues(newStream, typeId, NumArrItems);
}
