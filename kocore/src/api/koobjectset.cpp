/*
 * Implements sets of objects on top of a store chosen by set type, adding links, class checks,
 * locks and watches to what the store does with raw elements. An added object passes the class
 * check, gets the set's standing requests, receives a link and then goes into the store; removal
 * takes the requests back, empties the place and drops the link last. lockWord_ and watchWord_
 * hold the requests made for the whole set and are applied to elements added later. Methods move
 * the store's one cursor, so a search or walk changes the current position. Public calls take the
 * API lock and call each other while holding it, so it must allow repeated entry by one thread.
 */
#include "kocore/koobjectset.h"

#include <cassert>

#include "api/kobase.h"
#include "api/kowatchreg.h"
#include "dict/koclassdict.h"
#include "kocore/kobase.h"
#include "kocore/kocritsect.h"
#include "kocore/koobject.h"
#include "kocore/koondemand.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"
#include "dict/kometatype.h"

namespace {

constexpr int kNothingToDo = 1;  // the request asks for no lock or watch: the call succeeds at once
constexpr uint16_t kDeferFlags = 7;   // the deferred synchronisation of mass releases
constexpr int16_t kDeferHold = 3;
constexpr int kWordBits = 32;
constexpr int kDepthBytes = 4;
constexpr int kBitsPerByte = 8;
constexpr uint32_t kByteMask = 0xFF;

// The request a whole-set lock or watch call applies (the one given, else the set's default):
// 0 to go on, kNothingToDo for a request whose mode is `none`, else the status to return.
template <class Spec, class Mode>
int wholeSetRequest(KoObjectSet& set, Spec* given, Spec* (KoObjectSet::*fallback)(), Mode none, Spec*& spec) {
  // The base is checked before the request, so a set without one reports that even for a request
  // of mode none.
  if (set.GetBase() == nullptr) return KoSET_NO_BASE;
  spec = given != nullptr ? given : (set.*fallback)();
  if (spec == nullptr) return KoSET_NO_SPEC;
  return spec->mode == none ? kNothingToDo : 0;
}

// Calls f with each lock request of a lock word (one bit each) until one fails.
template <class F>
int eachLock(uint32_t word, F f) {
  // A word of 0x5 leads to two calls, with the requests decoded from 0x1 and 0x4. Only a negative
  // answer stops the loop; positive ones are passed over.
  for (int bit = 0; bit < kWordBits; ++bit) {
    if ((word & (1u << bit)) == 0) continue;
    KoLockSpec spec;
    spec.Decode(1u << bit);
    int rc = f(spec);
    if (rc < 0) return rc;
  }
  return 0;
}

// Calls f with each watch request of a watch word (one per depth byte) until one fails.
template <class F>
int eachWatch(uint32_t word, F f) {
  for (int depth = 0; depth < kDepthBytes; ++depth) {
    // The byte is masked but stays in its place, because its position carries the depth. A word of
    // 0x00020001 gives the parts 0x00000001 for depth 0 and 0x00020000 for depth 2.
    const uint32_t part = word & (kByteMask << (depth * kBitsPerByte));
    if (part == 0) continue;
    KoWatchSpec spec;
    spec.Decode(part);
    int rc = f(spec);
    if (rc < 0) return rc;
  }
  return 0;
}

uint16_t elementSizeOf(KoAccessMethod method) {
  return static_cast<uint16_t>(method == KoAM_REFERENCE ? sizeof(KoOnDemand) : sizeof(KoObject*));
}

// A set type outside these three yields no store. The set can still be constructed then, which is
// why its methods test store_ before using it.
std::unique_ptr<KoSet> makeStore(KoSetType type, uint16_t elemSize, KoAccessMethod method, KoBase* base, int size) {
  switch (type) {
    case KoST_CSET:
      return std::make_unique<KoCSet>(elemSize, method, base, size);
    case KoST_LSET:
      return std::make_unique<KoLSet>(elemSize, method, base, size);
    case KoST_HSET:
      return std::make_unique<KoHSet>(elemSize, method, base, size, nullptr);
    default:
      return nullptr;
  }
}

// Brackets the release of many links by the database manager's deferred synchronisation.
class DeferredSync {
 public:
  // With wanted false or no base, manager_ stays null and both ends of the bracket do nothing.
  DeferredSync(KoBase* base, bool wanted)
      : manager_(wanted && base != nullptr ? base->GetDbManager() : nullptr) {
    if (manager_ != nullptr) manager_->DeferSync(kDeferFlags, kDeferHold);
  }
  ~DeferredSync() {
    // The same hold with its sign turned cancels the one from the constructor; being in the
    // destructor, this also happens on an early exit from the scope.
    if (manager_ != nullptr) manager_->DeferSync(kDeferFlags, -kDeferHold);
  }
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;

 private:
  KoDbManager* manager_;
};

// Adds the class itself and then, depth first, the classes derived from it. With B and C derived
// from A and D from both, the list becomes A, B, D, C: the second way to D ends at the check for
// numbers already seen. That check also ends a cycle, and depthLeft limits how deep the calls
// nest.
void collectDerived(KoMetaClass* cls, std::vector<uint16_t>& out, int depthLeft) {
  if (cls == nullptr || depthLeft == 0) return;
  const uint16_t number = cls->descid.classNumber;
  for (uint16_t seen : out) {
    if (seen == number) return;
  }
  out.push_back(number);
  KoMetaClass* derived = nullptr;
  // The first call takes the first derived class, and the following ones step on by one from the
  // current position until the answer is no longer 0.
  for (int rc = cls->GetDerived(derived, 0, KoSM_START); rc == 0; rc = cls->GetDerived(derived, 1, KoSM_CURRENT)) {
    collectDerived(derived, out, depthLeft - 1);
  }
}

constexpr int kMaxDerivationDepth = 256;  // a damaged dictionary cannot make the walk endless

}  // namespace

KoObjectSet::KoObjectSet(KoAccessMethod method, KoSetType type, KoBase* base, int size)
    : KoObjectSet(method, type, base, size, elementSizeOf(method)) {}

KoObjectSet::KoObjectSet(KoAccessMethod method, KoSetType type, KoBase* base, int size, uint16_t elemSize)
    : base_(base), accessMethod_(method), setType_(type), store_(makeStore(type, elemSize, method, base, size)) {
  // The record layer reaches a set member through its address.
  assert(static_cast<void*>(static_cast<KoSetImage*>(this)) == static_cast<void*>(this));
}

// Each element holds a link that must be given back before the store goes. The qualified name
// calls this class's own Clear, since parts of a derived class are already gone at this point.
KoObjectSet::~KoObjectSet() {
  // A lazy-reference set clears its own elements first; what is left here are pointers.
  if (store_ != nullptr && accessMethod_ == KoAM_POINTER) KoObjectSet::Clear();
}

// Reads the element under the cursor without adding a link. The pointer is good only while the set
// or someone else holds the object, so a caller that passes it on must call Remember first.
int KoObjectSet::currentObject(KoObject*& object) {
  object = nullptr;
  // Only a store of pointers is read as one; a lazy-reference set reads its own images.
  if (store_ == nullptr || accessMethod_ != KoAM_POINTER) return KoSET_NO_STORE;
  assert(store_->GetSetType() == KoST_HSET || store_->GetElemSize() == sizeof(KoObject*));
  return store_->baseGet(&object);
}

// The common path of the Get calls: move the cursor, read the element, then apply the lock and
// after it the watch. With as given, the element is returned as a reference and the requests go
// through that; otherwise they go to the object. No link is added for the caller on the plain
// pointer, which baseGet does afterwards.
int KoObjectSet::fetch(KoObject*& object, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch,
                       KoOnDemand* as) {
  object = nullptr;
  if (store_ == nullptr) return KoSET_NO_STORE;
  // Position 0 relative to the current one means the element already under the cursor, so no seek
  // is made.
  if (pos != 0 || mode != KoSM_CURRENT) {
    int rc = store_->Seek(pos, mode);
    if (rc != 0) return rc;
  }
  int rc = currentObject(object);
  if (rc != 0) return rc;
  if (object == nullptr) return KoSET_NULL_ELEMENT;
  // As a reference, the element is locked and watched through it. A reference holds a link on
  // a stored object only; one not stored yet is named by its id alone.
  if (as != nullptr && as->SetReference(object, 1) < 0) {
    as->SetRef(object->GetRef());
    as->referencedBase = object->GetBase();
  }
  KoLockSpec* l = EffectiveLock(lock);
  KoWatchSpec* w = EffectiveWatch(watch);
  if (l != nullptr) {
    rc = as != nullptr ? as->Lock(l) : object->Lock(l);
    if (rc < 0) return rc;
  }
  if (w != nullptr) {
    // The request may be the shared default of the set or the base, so a copy is passed and the
    // default stays as it was set.
    KoWatchSpec copy = *w;
    rc = as != nullptr ? as->Watch(&copy) : object->Watch(&copy);
    // A failed watch gives back the lock just taken.
    if (rc < 0 && l != nullptr) {
      if (as != nullptr) {
        as->Unlock(l);
      } else {
        object->Unlock(l);
      }
    }
  }
  // Positive answers of Lock or Watch become 0, because baseGet treats every value other than 0 as
  // a failure.
  return rc < 0 ? rc : 0;
}

int KoObjectSet::baseGet(KoObject** out, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  if (out != nullptr) *out = nullptr;
  KoObject* object = nullptr;
  int rc = fetch(object, pos, mode, lock, watch, nullptr);
  if (rc != 0) return rc;
  // This link belongs to the caller, who gives it back with Unget. It is taken only after the
  // fetch succeeded, so a failed Get leaves nothing to return.
  object->Remember();
  if (out != nullptr) *out = object;
  return 0;
}

int KoObjectSet::odGet(KoOnDemand& ref, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  KoObject* object = nullptr;
  return fetch(object, pos, mode, lock, watch, &ref);
}

// Searches from the start, one element after another, and leaves the cursor on the element found.
// The null requests passed to odGet stand for the defaults, not for no request, so a probe may
// lock and watch its element; Unget with the same nulls takes that back before the next step.
int KoObjectSet::baseFind(KoRef& ref) {
  KoCritSectGuard guard(koApiLock);
  for (int32_t pos = 0;; ++pos) {
    KoOnDemand element;
    int rc = odGet(element, pos, KoSM_START, nullptr, nullptr);
    if (rc == KoSET_END) return KoSET_NOT_FOUND;
    if (rc < 0) return rc;
    // An element of another base compares under the number this set's directory gives it, as
    // the reference searched for does; a pointer element names its object by its own base.
    KoRef held = element.GetRef();
    KoBase* other = element.referencedBase.GetBase();
    uint16_t number = held.database;
    // An element the directory cannot number equals no reference searched for.
    const bool numbered =
        other == nullptr || base_ == nullptr || other == base_ || KoForeignBaseNumber(base_, other, number) == 0;
    // The number is replaced before comparing. If the directory numbers the element's base as 3,
    // held gets 3 and can match a reference that Find has numbered 3 in the same way.
    held.database = number;
    bool equal = numbered && held == ref;
    Unget(element, nullptr, nullptr);
    if (equal) return 0;
  }
}

int KoObjectSet::Assign(KoBase* base) {
  KoCritSectGuard guard(koApiLock);
  base_ = base;
  // The list was drawn from the old base's dictionary, so CheckClass has to build it again for the
  // new one.
  classListBuilt_ = false;
  if (store_ != nullptr) store_->Assign(base);
  return 0;
}

int KoObjectSet::Seek(int32_t pos, KoSeekMode mode) {
  KoCritSectGuard guard(koApiLock);
  return store_ != nullptr ? store_->Seek(pos, mode) : KoSET_NO_STORE;
}

int32_t KoObjectSet::GetNum() {
  KoCritSectGuard guard(koApiLock);
  return store_ != nullptr ? static_cast<int32_t>(store_->GetNum()) : 0;
}

int KoObjectSet::SetReadAhead(uint16_t) { return KoSET_NOT_IMPLEMENTED; }

// The counterpart of Get for references. A null lock or watch means the current default, as it
// does in Get, so a caller should pass the same requests both times and not change the defaults in
// between. The watch is removed only if the unlock did not fail, but the reference lets go of its
// object in either case.
int KoObjectSet::Unget(KoOnDemand& ref, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  KoLockSpec* l = EffectiveLock(lock);
  KoWatchSpec* w = EffectiveWatch(watch);
  int rc = l != nullptr ? ref.Unlock(l) : 0;
  if (rc >= 0 && w != nullptr) {
    KoWatchSpec copy = *w;
    rc = ref.UnsetWatch(&copy);
  }
  ref.Forget();
  return rc < 0 ? rc : 0;
}

int KoObjectSet::Unget(KoObject* object, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  if (object == nullptr) return 0;
  KoLockSpec* l = EffectiveLock(lock);
  KoWatchSpec* w = EffectiveWatch(watch);
  int rc = l != nullptr ? object->Unlock(l) : 0;
  if (rc >= 0 && w != nullptr) {
    KoWatchSpec copy = *w;
    rc = object->UnsetWatch(&copy);
  }
  // The answer is the number of links left or a negative status. With two links before the call it
  // returns 1; with one it returns 0 and the object has been destroyed.
  int32_t remaining = object->Forget();
  return rc < 0 ? rc : remaining;
}

// Accepts the set's element class and the classes derived from it. The check runs only for a base
// with type safety switched on, and the class list is built at its first use and then kept until
// Assign resets it.
int KoObjectSet::CheckClass(uint16_t classNumber) {
  if (base_ == nullptr || base_->GetTypeSafe() == 0) return 0;
  if (!classListBuilt_) {
    // Set before the lookup, so a description that is not found is not searched for again on every
    // insertion.
    classListBuilt_ = true;
    classList_.clear();
    KoClassDict* dict = base_->GetDictionary();
    KoMetaType* type = nullptr;
    if (dict != nullptr && dict->Get(&type, GetDescId()) == 0 && type != nullptr) {
      // A set of lazy references checks against the referenced class.
      if (type->AsMetaOnDemand() != nullptr) {
        type = type->GetLinkedType();
      }
      collectDerived(type != nullptr ? type->AsMetaClass() : nullptr, classList_, kMaxDerivationDepth);
    }
  }
  // A description that cannot be found checks nothing.
  if (classList_.empty()) return 0;
  for (uint16_t number : classList_) {
    if (number == classNumber) return 0;
  }
  return KoSET_WRONG_CLASS;
}

// Applies or withdraws the set's standing requests for one element, named either by object or,
// when object is null, by ref. The object handles the requests itself; a bare reference needs the
// base's manager. Locks are handled before watches, and the first negative answer ends the call.
int KoObjectSet::setRequests(KoObject* object, const KoRef* ref, bool take) {
  // With no standing request the call succeeds at once, even for a set that has no base.
  if (lockWord_ == 0 && watchWord_ == 0) return 0;
  KoMgr* mgr = nullptr;
  if (object == nullptr) {
    mgr = base_ != nullptr ? base_->GetKoMgr() : nullptr;
    if (mgr == nullptr) return KoSET_NO_BASE;
  }
  int rc = eachLock(lockWord_, [&](KoLockSpec& spec) {
    if (object != nullptr) return take ? object->Lock(&spec) : object->Unlock(&spec);
    return take ? mgr->Lock(*ref, &spec) : mgr->Unlock(*ref, &spec);
  });
  if (rc < 0) return rc;
  return eachWatch(watchWord_, [&](KoWatchSpec& spec) {
    // Gives the request this set's serial as target, both when taking and when dropping, so the
    // two name the same watch.
    KoWatchSpec copy = TargetedCopy(spec);
    if (object != nullptr) return take ? object->Watch(&copy) : object->UnsetWatch(&copy);
    return take ? mgr->Watch(*ref, &copy) : mgr->UnsetWatch(*ref, &copy);
  });
}

int KoObjectSet::TakeSetRequests(KoObject* object) { return setRequests(object, nullptr, true); }
int KoObjectSet::DropSetRequests(KoObject* object) { return setRequests(object, nullptr, false); }
int KoObjectSet::TakeSetRequests(const KoRef& ref) { return setRequests(nullptr, &ref, true); }
int KoObjectSet::DropSetRequests(const KoRef& ref) { return setRequests(nullptr, &ref, false); }

int KoObjectSet::addObject(KoObject* object, bool insert) {
  if (store_ == nullptr) return KoSET_NO_STORE;
  if (object == nullptr) return KoSET_NULL_ELEMENT;
  int rc = CheckClass(object->GetClassId().classNumber);
  if (rc != 0) return rc;
  if (lockWord_ != 0 || watchWord_ != 0) {
    rc = TakeSetRequests(object);
    if (rc < 0) return rc;
  }
  // The set's own link is taken before the store names the object, so no element is ever stored
  // without one; a refusal by the store gives it back.
  object->Remember();
  rc = insert ? store_->baseInsert(&object) : store_->baseAppend(&object);
  if (rc != 0) object->Forget();
  return rc;
}

int KoObjectSet::addReference(KoOnDemand& ref, bool insert) {
  if (store_ == nullptr) return KoSET_NO_STORE;
  int rc = CheckClass(ref.GetCurrentDescId().classNumber);
  if (rc != 0) return rc;
  rc = TakeSetRequests(ref.GetRef());
  if (rc < 0) return rc;
  KoObject* object = nullptr;
  // The reference loads its object here, because the store holds pointers to objects. The locks
  // and watches were already requested by reference, before the load.
  rc = ref.Get(object, nullptr, nullptr, 1);
  if (rc < 0) return rc;
  if (object == nullptr) return KoSET_NULL_ELEMENT;
  // The load's link becomes the set's; a refused element gives it back.
  rc = insert ? store_->baseInsert(&object) : store_->baseAppend(&object);
  if (rc != 0) ref.Unget(object, nullptr, nullptr);
  return rc;
}

int KoObjectSet::Insert(KoOnDemand& ref) {
  KoCritSectGuard guard(koApiLock);
  return addReference(ref, true);
}

int KoObjectSet::Append(KoOnDemand& ref) {
  KoCritSectGuard guard(koApiLock);
  return addReference(ref, false);
}

int KoObjectSet::Insert(KoObject* object, int) {
  KoCritSectGuard guard(koApiLock);
  return addObject(object, true);
}

int KoObjectSet::Append(KoObject* object, int) {
  KoCritSectGuard guard(koApiLock);
  return addObject(object, false);
}

int KoObjectSet::Put(KoOnDemand& ref) {
  KoCritSectGuard guard(koApiLock);
  if (store_ == nullptr) return KoSET_NO_STORE;
  // The class is checked before the current element is deleted, so a replacement of the wrong
  // class does not cost the set its old element. Insert repeats the check, which then finds the
  // list already built.
  int rc = CheckClass(ref.GetCurrentDescId().classNumber);
  if (rc == 0) rc = Delete();
  return rc != 0 ? rc : Insert(ref);
}

int KoObjectSet::Put(KoObject* object, int keep) {
  KoCritSectGuard guard(koApiLock);
  if (store_ == nullptr) return KoSET_NO_STORE;
  if (object == nullptr) return KoSET_NULL_ELEMENT;
  int rc = CheckClass(object->GetClassId().classNumber);
  if (rc == 0) rc = Delete();
  return rc != 0 ? rc : Insert(object, keep);
}

int KoObjectSet::Delete() {
  KoCritSectGuard guard(koApiLock);
  KoObject* object = nullptr;
  int rc = currentObject(object);
  if (rc != 0) return rc;
  if (object != nullptr && (lockWord_ != 0 || watchWord_ != 0)) {
    // If the requests cannot be withdrawn, the element stays in the set with its link.
    rc = DropSetRequests(object);
    if (rc < 0) return rc;
  }
  // Out of the store before the link goes: the last link destroys the object.
  rc = store_->Delete();
  if (rc == 0 && object != nullptr) object->Forget();
  return rc;
}

// Gives back the link of each pointer element and then empties the store. lockWord_ and watchWord_
// are left as they are, so they still apply to objects added afterwards. If the set has a base
// that is not open, the call is refused and the elements stay.
int KoObjectSet::Clear() {
  KoCritSectGuard guard(koApiLock);
  if (store_ == nullptr) return KoSET_NO_STORE;
  if (base_ != nullptr && base_->GetState() != KoBase::kStateOpen) return KoSET_NO_STORE;
  const uint32_t count = store_->GetNum();
  {
    // The inner block ends the deferral before the store is cleared. A single element without
    // standing requests is released without it.
    DeferredSync defer(base_, count > 1 || lockWord_ != 0 || watchWord_ != 0);
    for (int rc = store_->Seek(0, KoSM_START); rc == 0; rc = store_->Seek(1, KoSM_CURRENT)) {
      KoObject* object = nullptr;
      if (currentObject(object) != 0 || object == nullptr) continue;
      // The answer is not looked at: a request that cannot be withdrawn does not keep the
      // remaining elements from being released.
      if (lockWord_ != 0 || watchWord_ != 0) DropSetRequests(object);
      // The store still names it: null it first so that the element never dangles.
      KoObject* none = nullptr;
      store_->basePut(&none);
      object->Forget();
    }
  }
  return store_->Clear();
}

// Locks or unlocks the elements in order and undoes its work on the first failure. If the element
// at position 2 refuses a lock, done holds 0 and 1, which are unlocked in the order 1, 0. The
// answer is then the status of that refusal, not of the rollback. The cursor does not return to
// where it was.
int KoObjectSet::walkLock(KoLockSpec& spec, bool lock) {
  std::vector<int32_t> done;  // the elements changed so far, for the rollback
  int rc = store_->Seek(0, KoSM_START);
  for (; rc == 0; rc = store_->Seek(1, KoSM_CURRENT)) {
    KoObject* object = nullptr;
    if (currentObject(object) != 0 || object == nullptr) continue;
    int answer = lock ? object->Lock(&spec) : object->Unlock(&spec);
    // An element unlocked on its own is passed over.
    if (!lock && answer == KoSET_NOT_LOCKED) continue;
    if (answer < 0) {
      for (size_t i = done.size(); i-- > 0;) {
        if (store_->Seek(done[i], KoSM_START) != 0 || currentObject(object) != 0 || object == nullptr) continue;
        if (lock) {
          object->Unlock(&spec);
        } else {
          object->Lock(&spec);
        }
      }
      return answer;
    }
    done.push_back(store_->GetCurrentPos());
  }
  // Running past the last element is the normal end of the walk, and an empty set ends this way at
  // once.
  return rc == KoSET_END ? 0 : rc;
}

int KoObjectSet::Lock(KoLockSpec* lock) {
  KoCritSectGuard guard(koApiLock);
  KoLockSpec* spec = nullptr;
  const int taken = wholeSetRequest(*this, lock, &KoObjectSet::GetDefaultLock, KoLM_NONE, spec);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  // The new word is worked out in a local and taken over only after the walk has succeeded, so a
  // refused lock leaves lockWord_ unchanged.
  uint32_t word = lockWord_;
  int rc = spec->Encode(word);
  if (rc < 0) return rc;
  if (store_ != nullptr) {
    // spec can point at the default of the set or base, so the walk gets a copy.
    KoLockSpec request = *spec;
    rc = walkLock(request, true);
    if (rc < 0) return rc;
  }
  lockWord_ = word;
  return 0;
}

int KoObjectSet::Unlock(KoLockSpec* lock) {
  KoCritSectGuard guard(koApiLock);
  KoLockSpec* spec = nullptr;
  const int taken = wholeSetRequest(*this, lock, &KoObjectSet::GetDefaultLock, KoLM_NONE, spec);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  uint32_t bits = 0;
  int rc = spec->Encode(bits);
  if (rc < 0) return rc;
  // All bits of the request must be held by the set. With lockWord_ at 0x6, a request of 0x2 is
  // accepted and leaves 0x4, while 0x3 is refused because bit 0 is not set.
  if ((lockWord_ & bits) != bits) return KoSET_NOT_LOCKED;
  if (store_ != nullptr) {
    KoLockSpec request = *spec;
    rc = walkLock(request, false);
    if (rc < 0) return rc;
  }
  lockWord_ &= ~bits;
  return 0;
}

// Watches or unwatches the elements by reference, directly at the manager, and takes this back if
// one of them fails. base_ is used unchecked, since wholeSetRequest has already refused a set
// without a base. From the point where defaultWatch_ is moved aside there is no return before the
// end, so the default is put back on success and failure alike.
int KoObjectSet::walkWatch(KoWatchSpec& copy, bool watch) {
  KoMgr* mgr = base_->GetKoMgr();
  if (mgr == nullptr) return KoSET_NO_BASE;
  // The set's own default watch would be applied by every fetch of the walk.
  std::unique_ptr<KoWatchSpec> aside = std::move(defaultWatch_);
  int rc = 0;
  int32_t pos = 0;
  for (;; ++pos) {
    KoOnDemand element;
    rc = odGet(element, pos, KoSM_START, nullptr, nullptr);
    if (rc == KoSET_END) break;
    // A null element has nothing to watch; the walk goes on with the next position.
    if (rc == KoSET_NULL_ELEMENT) continue;
    if (rc < 0) break;
    rc = watch ? mgr->Watch(element.GetRef(), &copy) : mgr->UnsetWatch(element.GetRef(), &copy);
    Unget(element, nullptr, nullptr);
    if (rc < 0) break;
  }
  if (rc < 0 && rc != KoSET_END) {
    // pos is the element that failed and is left out: after a failure at 3 the loop visits 2, 1
    // and 0. Elements that cannot be fetched are skipped.
    for (int32_t back = pos; back-- > 0;) {
      KoOnDemand element;
      if (odGet(element, back, KoSM_START, nullptr, nullptr) != 0) continue;
      if (watch) {
        mgr->UnsetWatch(element.GetRef(), &copy);
      } else {
        mgr->Watch(element.GetRef(), &copy);
      }
      Unget(element, nullptr, nullptr);
    }
  } else {
    rc = 0;
  }
  defaultWatch_ = std::move(aside);
  return rc;
}

int KoObjectSet::Watch(KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  KoWatchSpec* spec = nullptr;
  const int taken = wholeSetRequest(*this, watch, &KoObjectSet::GetDefaultWatch, 0, spec);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  KoWatchSpec copy = TargetedCopy(*spec);
  uint32_t word = watchWord_;
  int rc = copy.Encode(word);
  if (rc < 0) return rc;
  KoWatchRegistry* registry = KoWatchRegistry::Get();
  if (registry != nullptr) {
    // The registry learns of the watch before an element is watched, and the entry is removed
    // again if the walk fails. watchWord_ changes only when both steps have succeeded.
    rc = registry->Add(copy);
    if (rc < 0) return rc;
  }
  if (store_ != nullptr) {
    rc = walkWatch(copy, true);
    if (rc < 0) {
      if (registry != nullptr) registry->Remove(copy);
      return rc;
    }
  }
  watchWord_ = word;
  return 0;
}

int KoObjectSet::UnsetWatch(KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  KoWatchSpec* spec = nullptr;
  const int taken = wholeSetRequest(*this, watch, &KoObjectSet::GetDefaultWatch, 0, spec);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  // Built as in Watch, so target and callback match what was registered there for the same
  // request.
  KoWatchSpec copy = TargetedCopy(*spec);
  uint32_t bits = 0;
  int rc = copy.Encode(bits);
  if (rc < 0) return rc;
  if ((watchWord_ & bits) != bits) return KoSET_NOT_WATCHED;
  if (store_ != nullptr) {
    rc = walkWatch(copy, false);
    if (rc < 0) return rc;
  }
  KoWatchRegistry* registry = KoWatchRegistry::Get();
  // The reverse order of Watch: the elements give up their watches first, and only then is the
  // registry entry removed.
  if (registry != nullptr) {
    rc = registry->Remove(copy);
    if (rc < 0) return rc;
  }
  watchWord_ &= ~bits;
  return 0;
}

int32_t KoObjectSet::GetCurrentPos() {
  KoCritSectGuard guard(koApiLock);
  return store_ != nullptr ? store_->GetCurrentPos() : KoSET_NOT_IMPLEMENTED;
}

KoMetaType* KoObjectSet::GetMetaType() {
  KoCritSectGuard guard(koApiLock);
  KoClassDict* dict = base_ != nullptr ? base_->GetDictionary() : nullptr;
  if (dict == nullptr) return nullptr;
  KoMetaType* type = nullptr;
  return dict->Get(&type, GetClassId()) == 0 ? type : nullptr;
}

int KoObjectSet::CheckOut(KoWorkspace*, KoDepthMode, uint16_t) { return KoSET_NOT_IMPLEMENTED; }

int KoObjectSet::Get(KoObject*& out, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  return baseGet(&out, pos, mode, lock, watch);
}

int KoObjectSet::Get(KoOnDemand& ref, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  return odGet(ref, pos, mode, lock, watch);
}

// Searches for the object by its reference. If the object belongs to another base, that base's
// number in this set's directory is written into ref.database, since baseFind numbers foreign
// elements in the same way. A base that cannot be numbered ends the search with KoSET_FOREIGN
// before it starts.
int KoObjectSet::Find(KoObject* object) {
  KoCritSectGuard guard(koApiLock);
  if (object == nullptr) return KoSET_NULL_ELEMENT;
  KoRef ref = object->GetRef();
  KoBase* other = object->GetBase();
  if (other != nullptr && other != base_) {
    // Only a set with a store keeps references into other bases; they are numbered by its
    // directory.
    if (store_ == nullptr) return KoSET_FOREIGN;
    if (base_ != nullptr && KoForeignBaseNumber(base_, other, ref.database) != 0) return KoSET_FOREIGN;
  }
  return baseFind(ref);
}

int KoObjectSet::Find(KoOnDemand& ref) {
  KoCritSectGuard guard(koApiLock);
  KoBase* other = ref.referencedBase.GetBase();
  // The foreign number is written into this copy, so the caller's reference is unchanged.
  KoRef copy = ref.GetRef();
  if (other != nullptr && other != base_) {
    if (store_ == nullptr) return KoSET_FOREIGN;
    if (base_ != nullptr && KoForeignBaseNumber(base_, other, copy.database) != 0) return KoSET_FOREIGN;
  }
  return baseFind(copy);
}

int KoObjectSet::Find(const KoObjId& id) {
  KoCritSectGuard guard(koApiLock);
  // An id alone names no base, so the reference is built with database number 0 and the set's own
  // description id as its class.
  KoRef ref(id, 0, GetDescId());
  return baseFind(ref);
}

// Stores a copy, so the caller may drop its own request afterwards. Null removes the set's
// default, and the base's default applies again.
void KoObjectSet::SetDefaultLock(KoLockSpec* lock) {
  KoCritSectGuard guard(koApiLock);
  defaultLock_.reset(lock != nullptr ? new KoLockSpec(*lock) : nullptr);
}

// The set's own default comes before the base's. The pointer stays the property of its owner, and
// one from the set ends with the next SetDefaultLock.
KoLockSpec* KoObjectSet::GetDefaultLock() {
  if (defaultLock_) return defaultLock_.get();
  return base_ != nullptr ? base_->GetDefaultLock() : nullptr;
}

void KoObjectSet::SetDefaultWatch(KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  defaultWatch_.reset(watch != nullptr ? new KoWatchSpec(*watch) : nullptr);
  // The default carries no target; TargetedCopy fills one in when a watch is made for the whole
  // set.
  if (defaultWatch_) defaultWatch_->target = 0;
}

KoWatchSpec* KoObjectSet::GetDefaultWatch() {
  if (defaultWatch_) return defaultWatch_.get();
  return base_ != nullptr ? base_->GetDefaultWatch() : nullptr;
}

// Returns the lock to apply, or null when there is none. A caller who wants no lock at all passes
// a request of mode KoLM_NONE: it displaces the default and then yields null, whereas passing null
// selects the default.
KoLockSpec* KoObjectSet::EffectiveLock(KoLockSpec* given) {
  KoLockSpec* spec = given != nullptr ? given : GetDefaultLock();
  return spec != nullptr && spec->mode != KoLM_NONE ? spec : nullptr;
}

KoWatchSpec* KoObjectSet::EffectiveWatch(KoWatchSpec* given) {
  // Callers hold the API lock: the base's default is read without another turn of it.
  KoWatchSpec* spec = given;
  if (spec == nullptr && defaultWatch_) spec = defaultWatch_.get();
  if (spec == nullptr && base_ != nullptr) spec = base_->DefaultWatchUnderLock();
  // As with locks, a given request of mode 0 switches the default off for this call.
  return spec != nullptr && spec->mode != 0 ? spec : nullptr;
}

// Makes the request a set-wide watch uses: this set's serial becomes the target, and a request
// without a receiver reports to the set's own Notify. The original, which may be a shared default,
// is not changed.
KoWatchSpec KoObjectSet::TargetedCopy(const KoWatchSpec& spec) {
  KoWatchSpec copy = spec;
  copy.target = GetSerial();
  if (copy.callback.GetObject() == nullptr) {
    copy.callback = KoMethodRef(this, &KoCallback::Notify);
  }
  return copy;
}
