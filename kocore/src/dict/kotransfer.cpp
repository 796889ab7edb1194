// The member walk of a transfer: an object image is written into the record of its copy in the
// destination database (the stream's base) with the bytes a store writes (komemberio.cpp), while
// the objects its references reach are transferred first when the depth mode follows them.
//
// Which references are followed, by depth mode:
//   pointers and sets of persistent objects  modes 2 and 3; mode 1 for dependent members
//   lazy references                          mode 3; modes 1 and 2 for dependent members
//   nothing                                  mode 0
// A dependent member has modifier bit 0x08; transfer flag 0x08 makes mode 1 follow as well.
//
// A reference that is not followed keeps naming the object where it is: a lazy reference then
// becomes a foreign reference through the destination's directory; a pointer, which cannot name
// another database, must lead to an object that has a copy in the destination.
//
// Object sets kept as members are read element by element through the set (no lock, no watch);
// once their elements are written they join the destination, a lazy-reference set with its
// references renamed as the destination numbers them.
//
// Results: the first negative result of a member or element ends the walk; positive results
// (2201, 2401) never do, and the last one is answered when nothing failed.
#include "dict/kotransfer.h"

#include <cassert>
#include <cstddef>
#include <vector>

#include "api/kobase.h"
#include "dict/komember.h"
#include "dict/kometatype.h"
#include "dict/memberstream.h"
#include "dict/norequests.h"
#include "dict/plainbody.h"
#include "kocore/kobase.h"
#include "kocore/koobjectset.h"
#include "kocore/koondemand.h"
#include "kocore/koondemandset.h"
#include "kocore/koset.h"
#include "object/komgr.h"
#include "object/objheader.h"

namespace {

constexpr KoTypeId kDwordType = 6;
constexpr KoTypeId kRefType = 17;
constexpr int kWriteFailed = -10001;
constexpr int kSetEnd = -2005;
constexpr int kNotCreated = -2014;  // "the requested object could not be created"
constexpr int kNotStored = -2017;

bool IsPrepared(int32_t state) { return state == KoLS_PREPARED || state == KoLS_PLAIN; }

uint8_t* At(void* base, uint64_t offset) { return static_cast<uint8_t*>(base) + offset; }

bool Dependent(uint32_t modifier, int depth, const KoTransferArgs& args) {
  return (modifier & KoMOD_DEPENDENT) != 0 || (depth == KoDM_DEPENDENT && (args.flags & KoTF_EXISTING) != 0);
}

bool FollowsObjects(int depth, uint32_t modifier, const KoTransferArgs& args) {
  return depth >= KoDM_DIRECT || (depth == KoDM_DEPENDENT && Dependent(modifier, depth, args));
}

bool FollowsLazy(int depth, uint32_t modifier, const KoTransferArgs& args) {
  return depth == KoDM_ALL || (depth != KoDM_OBJECT && Dependent(modifier, depth, args));
}

// A negative result ends the walk; a positive one is kept (the last wins).
bool Keep(int rc, int& kept) {
  if (rc > 0) kept = rc;
  return rc >= 0;
}

int WriteRef(KoRecStream* stream, const KoRef& ref) {
  return stream->Write(&ref, kRefType, 1) != 0 ? 0 : kWriteFailed;
}

int WriteCount(KoRecStream* stream, uint32_t n) { return stream->Write(&n, kDwordType, 1) != 0 ? 0 : kWriteFailed; }

KoMgr* DestinationOf(KoRecStream* stream) {
  KoBase* base = stream->GetBase();
  return base != nullptr ? base->GetKoMgr() : nullptr;
}

// An object reached through a pointer or a set of persistent objects: transferred when the depth
// mode follows it, and then named by the reference its copy has in the destination.
int TransferReached(KoObject* object, KoRecStream* stream, uint32_t modifier, KoTransferArgs& args, KoRef& ref) {
  assert(args.pairs != nullptr);
  KoBase* destination = stream->GetBase();
  const int depth = stream->GetMode();
  int rc = 0;
  if (FollowsObjects(depth, modifier, args)) {
    KoMgr* mgr = DestinationOf(stream);
    if (mgr == nullptr) return KoERR_NOT_ASSIGNED;
    if (!object->IsAssigned() || !object->HasObjId()) {
      // A new object joins the destination and is stored there with the graph.
      if (!object->IsAssigned() && object->Assign(destination) != 0) return KoERR_NOT_ASSIGNED;
      rc = mgr->TransferNew(object, static_cast<KoDepthMode>(depth), args);
    } else {
      rc = mgr->TransferObject(object, static_cast<KoDepthMode>(depth), args);
    }
    if (rc < 0) return rc;
  }
  if (object->GetBase() == destination) {
    ref = object->GetRef();
    return rc;
  }
  KoRef copy;
  if (KoFindCopy(*args.pairs, object->GetRef(), copy) == 0) {
    ref = KoRef(copy.objId, 0, copy.classId);
    return rc;
  }
  // The record would name an object of the destination that is not this one.
  return KoERR_OTHER_BASE;
}

// Each element of a member array through pass; the first error ends, the last positive result
// is answered.
template <class Pass>
int EachElement(void* address, const KoMember& m, Pass pass) {
  int kept = 0;
  const uint32_t stride = m.Stride();
  for (uint32_t i = 0; i < m.NumArrItems; ++i) {
    const int rc = pass(At(address, uint64_t(i) * stride));
    if (!Keep(rc, kept)) return rc;
  }
  return kept;
}

// A set member: the set joins the destination, its count is written, then each element through
// pass (a null element is one the set does not hold). Once the count is written every element
// must follow it: one the set cannot give fails the set.
template <class Pass>
int EachSetElement(void* image, KoRecStream* stream, KoTransferArgs& args, Pass pass) {
  // An object set where the description has an element store is refused rather than misread.
  if (KoSetImageAt(image)->AsObjectSet() != nullptr) return KoERR_NOT_IMPLEMENTED;
  auto* set = static_cast<KoSet*>(image);
  args.setBefore.emplace_back(set, set->GetBase());
  set->Assign(stream->GetBase());
  const uint32_t n = set->Count();
  int rc = WriteCount(stream, n);
  int kept = 0;
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    void* element = nullptr;
    if (set->GetAt(i, element) != 0) return KoERR_ILLEGAL_CALL;
    const int r = pass(element);
    if (!Keep(r, kept)) return r;
  }
  return rc != 0 ? rc : kept;
}

// A set of persistent objects kept as an object set: the count, then each element's reference
// as TransferReached names it (an element without object keeps its place as an empty reference).
// The elements are read through the set; the set joins the destination once all are written.
int TransferObjectSet(KoObjectSet* set, KoRecStream* stream, uint32_t modifier, KoTransferArgs& args) {
  const int32_t count = set->GetNum();
  const uint32_t n = count > 0 ? static_cast<uint32_t>(count) : 0;
  int rc = WriteCount(stream, n);
  KoNoRequests none;
  int kept = 0;
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    KoObject* object = nullptr;
    rc = set->Get(object, static_cast<int32_t>(i), KoSM_START, &none.lock, &none.watch);
    if (rc != 0 && rc != KoSET_NULL_ELEMENT) return rc;
    KoRef ref;
    rc = 0;
    if (object != nullptr) {
      rc = TransferReached(object, stream, modifier, args, ref);
      set->Unget(object, &none.lock, &none.watch);
    }
    if (!Keep(rc, kept)) return rc;
    rc = WriteRef(stream, ref);
  }
  if (rc != 0) return rc;
  args.objectSetBefore.push_back({set, set->GetBase(), {}});
  set->Assign(stream->GetBase());
  return kept;
}

// A set of lazy references kept as an object set: each element goes as a lazy reference member
// goes (followed or made foreign by the depth mode), from a copy that holds no link; then the set
// joins the destination with its elements renamed as the destination numbers them.
int TransferOnDemandSet(KoObjectSet* objects, KoMetaOnDemand* item, KoRecStream* stream, long modifier,
                        KoTransferArgs& args) {
  auto* set = dynamic_cast<KoOnDemandSet*>(objects);
  // References kept by the base object set itself cannot be renamed in place.
  if (set == nullptr) return KoERR_NOT_IMPLEMENTED;
  const int32_t count = set->GetNum();
  const uint32_t n = count > 0 ? static_cast<uint32_t>(count) : 0;
  int rc = WriteCount(stream, n);
  KoNoRequests none;
  std::vector<KoOnDemand> before;
  std::vector<KoOnDemand> after;
  before.reserve(n);
  after.reserve(n);
  int kept = 0;
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    KoOnDemand element;
    rc = set->Get(element, static_cast<int32_t>(i), KoSM_START, &none.lock, &none.watch);
    if (rc != 0) return rc;
    KoOnDemand& was = before.emplace_back();
    was.SetRef(element.GetRef());
    was.referringBase = element.referringBase.GetBase();
    was.referencedBase = element.referencedBase.GetBase();
    set->Unget(element, &none.lock, &none.watch);
    KoOnDemand& renamed = after.emplace_back(was);
    // The copy is renamed in place by the walk; it is not an image to put back after a failure.
    const size_t mark = args.lazyBefore.size();
    rc = item->TransferTo(&renamed, stream, modifier, args);
    args.lazyBefore.erase(args.lazyBefore.begin() + static_cast<std::ptrdiff_t>(mark), args.lazyBefore.end());
    if (!Keep(rc, kept)) return rc;
    rc = 0;
  }
  if (rc != 0) return rc;
  KoBase* source = set->GetBase();
  rc = set->Rebind(stream->GetBase(), after.data(), n);
  args.objectSetBefore.push_back({set, source, std::move(before)});
  return rc != 0 ? rc : kept;
}

}  // namespace

// ---- reference pairs ----

int KoFindCopy(const KoRefPairList& pairs, const KoRef& ref, KoRef& copy) {
  long at = -1;
  KoRefPair pair;
  if (pairs.Find(ref, &at) != 0 || pairs.Get(static_cast<uint32_t>(at), &pair) != 0) return kSetEnd;
  copy = pair.copy;
  return 0;
}

void KoRestoreImages(KoTransferArgs& args) {
  for (auto it = args.lazyBefore.rbegin(); it != args.lazyBefore.rend(); ++it) {
    it->reference->Ref() = it->ref;
    it->reference->referringBase = it->referring;
    it->reference->referencedBase = it->referenced;
  }
  for (auto it = args.setBefore.rbegin(); it != args.setBefore.rend(); ++it) it->first->Assign(it->second);
  for (auto it = args.objectSetBefore.rbegin(); it != args.objectSetBefore.rend(); ++it) {
    auto* lazy = it->refs.empty() ? nullptr : dynamic_cast<KoOnDemandSet*>(it->set);
    if (lazy != nullptr) {
      lazy->Rebind(it->base, it->refs.data(), static_cast<uint32_t>(it->refs.size()));
    } else {
      it->set->Assign(it->base);
    }
  }
  args.lazyBefore.clear();
  args.setBefore.clear();
  args.objectSetBefore.clear();
}

void KoEndTransfer(KoTransferArgs& args) {
  args.lazyBefore.clear();
  args.setBefore.clear();
  args.objectSetBefore.clear();
  std::vector<KoObject*> loaded;
  loaded.swap(args.loaded);
  for (KoObject* object : loaded) object->Forget();
}

// ---- descriptions ----

int KoMetaType::TransferTo(void*, KoRecStream*, long, KoTransferArgs&) { return KoERR_ILLEGAL_CALL; }

int KoMetaClass::TransferTo(void* image, KoRecStream* stream, long, KoTransferArgs& args) {
  if (!IsPrepared(linkstate)) return KoERR_NOT_LINKED;
  int rc = 0;
  // A body of values only holds no reference: it is written as a store writes it.
  if (KoStorePlainBody(this, image, stream, rc)) return rc;
  KoMemberStream ms(stream, varcount, static_cast<uint32_t>(fixedlen), true, usedirect);
  rc = ms.Status();
  int kept = 0;
  for (long i = 0; rc == 0 && i < memberparams.GetNum(); ++i) {
    const int r = memberparams.At(static_cast<size_t>(i))->TransferMember(image, &ms, args);
    if (!Keep(r, kept)) rc = r;
  }
  const int finished = ms.Status() == 0 ? ms.Finish() : 0;
  if (rc != 0) return rc;
  return finished != 0 ? finished : kept;
}

int KoMetaOnDemand::TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args) {
  assert(args.pairs != nullptr);
  auto* od = static_cast<KoOnDemand*>(image);
  KoBase* destination = stream->GetBase();
  KoBase* holder = od->referringBase.GetBase() != nullptr ? od->referringBase.GetBase() : destination;
  KoBase* target = od->referencedBase.GetBase();
  KoRef ref = od->GetRef();
  const bool set = od->IsSet() != 0;
  if (target == nullptr && set && ref.database != 0) {
    // A foreign reference names its database through the holder's directory; one that cannot be
    // opened must not be written as if it named the destination.
    int error = 0;
    target = holder->GetForeignBase(static_cast<short>(ref.database), &error);
    if (target == nullptr) return error < 0 ? error : KoOD_UNRESOLVED;
  }
  if (target == nullptr) target = holder;
  int result = 0;
  const int depth = stream->GetMode();
  if (set && FollowsLazy(depth, static_cast<uint32_t>(modifier), args)) {
    result = KoRES_FOREIGN_UNRESOLVED;
    KoRef copy;
    if (ref.database != 0) {
      // A foreign reference is not followed: it stays one.
    } else if (KoFindCopy(*args.pairs, KoRef(ref.objId, 0, ref.classId), copy) == 0) {
      ref.objId = copy.objId;
      target = destination;
      result = 0;
    } else if (target == destination) {
      result = 0;
    } else {
      KoMgr* from = target->GetKoMgr();
      KoMgr* mgr = DestinationOf(stream);
      KoObject* object = nullptr;
      result = from != nullptr && mgr != nullptr ? from->Get(object, ref, target, nullptr, nullptr) : KoERR_NOT_ASSIGNED;
      if (result >= 0 && object != nullptr) {
        result = mgr->TransferObject(object, static_cast<KoDepthMode>(depth), args);
        if (result >= 0) {
          ref.objId = object->GetObjId();
          target = object->GetBase();
        }
        args.loaded.push_back(object);  // given back when the graph is done
      }
    }
  }
  if (set && (args.flags & KoTF_CHECKIN) != 0 &&
      (result == KoRES_FOREIGN_UNRESOLVED || (result == kNotStored && ref.database == 0))) {
    result = KoRES_EXISTS;
  }
  if (result < 0) return result;
  if (set && (ref.database != 0 || (args.flags & KoTF_NO_FOREIGN) == 0)) {
    uint16_t id = 0;
    const int rc = KoForeignBaseNumber(destination, target, id);
    if (rc < 0) return rc;
    ref.database = id;
  }
  // In place: a responsible reference keeps its link on the same object under its new name.
  args.lazyBefore.push_back({od, od->GetRef(), od->referringBase.GetBase(), od->referencedBase.GetBase()});
  od->Ref() = ref;
  od->referringBase = destination;
  od->referencedBase = target;
  const int written = WriteRef(stream, ref);
  return written != 0 ? written : result;
}

int KoMetaTypeSet::TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args) {
  auto* set = static_cast<KoSet*>(image);
  args.setBefore.emplace_back(set, set->GetBase());
  // Values hold no reference: the store's bytes.
  return StoreMembers(image, stream, modifier);
}

int KoMetaPersClassSet::TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args) {
  if (KoObjectSet* objects = KoSetImageAt(image)->AsObjectSet()) {
    return TransferObjectSet(objects, stream, static_cast<uint32_t>(modifier), args);
  }
  return EachSetElement(image, stream, args, [&](void* element) {
    if (element == nullptr) return KoERR_ILLEGAL_CALL;
    KoRef ref;
    const int rc = TransferReached(static_cast<KoObject*>(element), stream, static_cast<uint32_t>(modifier), args, ref);
    if (rc < 0) return rc;
    const int written = WriteRef(stream, ref);
    return written != 0 ? written : rc;
  });
}

int KoMetaNonPersClassSet::TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args) {
  if (itemdesc == nullptr) return KoERR_NOT_LINKED;
  // A set that holds no item at a position gives it as the item's default: a zeroed image of
  // the item's size (zero values, empty texts, null references). An item without a size cannot
  // be made.
  std::vector<uint64_t> scratch;
  return EachSetElement(image, stream, args, [&](void* element) {
    if (element == nullptr) {
      if (itemdesc->instsize == 0) return kNotCreated;
      scratch.assign((itemdesc->instsize + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
      element = scratch.data();
    }
    return itemdesc->TransferTo(element, stream, modifier, args);
  });
}

int KoMetaOnDemandSet::TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args) {
  if (itemdesc == nullptr) return KoERR_NOT_LINKED;
  if (KoObjectSet* objects = KoSetImageAt(image)->AsObjectSet()) {
    return TransferOnDemandSet(objects, itemdesc, stream, modifier, args);
  }
  return EachSetElement(image, stream, args, [&](void* element) {
    return element != nullptr ? itemdesc->TransferTo(element, stream, modifier, args) : KoERR_ILLEGAL_CALL;
  });
}

int KoMetaContainerSet::TransferTo(void*, KoRecStream*, long, KoTransferArgs&) { return KoERR_SET_OF_SETS; }

// ---- members ----

int KoMemberParam::TransferMember(void* image, KoMemberStream* stream, KoTransferArgs& args) {
  if (Skipped()) return 0;
  // Values go as the store writes them, straight where it would.
  if (member->AsTypeMember() != nullptr) return StoreMember(image, stream);
  const int rc = stream->BeginWrite(recpos);
  return rc != 0 ? rc : member->TransferMember(At(image, static_cast<uint32_t>(offset)), stream, args);
}

int KoMember::TransferMember(void* address, KoMemberStream* stream, KoTransferArgs&) {
  return StoreMember(address, stream);
}

int KoPersClassMember::TransferMember(void* address, KoMemberStream* stream, KoTransferArgs& args) {
  if (linkedclass == nullptr) return KoERR_NOT_LINKED;
  if (accmeth == KoACC_EMBEDDED) {
    return EachElement(address, *this, [&](void* e) { return linkedclass->TransferTo(e, stream, modifier, args); });
  }
  return EachElement(address, *this, [&](void* e) {
    KoObject* object = *static_cast<KoObject**>(e);
    KoRef ref;
    const int rc = object != nullptr ? TransferReached(object, stream, modifier, args, ref) : 0;
    if (rc < 0) return rc;
    const int written = WriteRef(stream, ref);
    return written != 0 ? written : rc;
  });
}

int KoNonPersClassMember::TransferMember(void* address, KoMemberStream* stream, KoTransferArgs& args) {
  if (linkedclass == nullptr) return KoERR_NOT_LINKED;
  // The first failing element ends the member: a later element's success must not hide it.
  return EachElement(address, *this, [&](void* e) { return linkedclass->TransferTo(e, stream, modifier, args); });
}

int KoOnDemandMember::TransferMember(void* address, KoMemberStream* stream, KoTransferArgs& args) {
  if (linkeddesc == nullptr) return KoERR_NOT_LINKED;
  return EachElement(address, *this, [&](void* e) { return linkeddesc->TransferTo(e, stream, modifier, args); });
}

int KoContainerMember::TransferMember(void* address, KoMemberStream* stream, KoTransferArgs& args) {
  if (accmeth == KoACC_POINTER) return KoERR_NOT_IMPLEMENTED;
  if (linkeddesc == nullptr) return KoERR_NOT_LINKED;
  return EachElement(address, *this, [&](void* e) { return linkeddesc->TransferTo(e, stream, modifier, args); });
}
