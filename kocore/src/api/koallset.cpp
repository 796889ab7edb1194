#include "kocore/koallset.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <vector>

#include "api/kowatchreg.h"
#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/koindexmp.h"
#include "dict/komember.h"
#include "dict/kometatype.h"
#include "kocore/kobase.h"
#include "kocore/kocritsect.h"
#include "kocore/koexcmgr.h"
#include "kocore/konote.h"
#include "kocore/koobject.h"
#include "kocore/koondemand.h"
#include "kocore/koquery.h"
#include "kotypes/kotypemgr.h"
#include "lock/koclassidtab.h"
#include "object/kobucket.h"
#include "object/kobucketlocal.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"
#include "object/koquerycursor.h"

namespace {

constexpr uint16_t kDeferWindow = 7;     // the deferred synchronisation of mass releases
constexpr int16_t kDeferHold = 3;
constexpr uint16_t kClassWatchMode = KoWM_STORE | KoWM_DATA | KoWM_DELETE | KoWM_NEW;
// A bucket that serves no class watches (the local one until they exist) still lets the
// extent read ahead; only other clients' changes then do not reach the window.
constexpr int kNotServed = -2998;

constexpr int kNothingToDo = 1;  // the request asks for no lock or watch: the call succeeds at once

// The request a class-level lock or watch call applies (the one given, else the set's default):
// 0 to go on, kNothingToDo for a request whose mode is `none`, else the status to return.
template <class Request, class Mode>
int classRequest(KoAllSet& set, Request* given, Request* (KoObjectSet::*fallback)(), Mode none, Request*& out) {
  out = given != nullptr ? given : (set.*fallback)();
  if (out == nullptr) return KoSET_NO_SPEC;
  return out->mode == none ? kNothingToDo : 0;
}

}  // namespace

// The read-ahead window: the objects after the current element, loaded by the last fetch.
class KoAllSet::Window {
 public:
  std::vector<KoObject*> objects;  // one entry per read-ahead element; null when not loaded
  std::vector<KoRef> refs;         // the references the entries were loaded by
  int32_t start = -1;              // absolute position of objects[0]; -1 unknown
  int16_t index = -1;              // the entry the extent stands on; -1 before the first
  int16_t fill = 0;                // entries the last fetch filled
  // A local bucket's index as the fill saw it: its change count moves with every insert and
  // removal, the extent's own client's included, which bring no note.
  KoBucketLocal* local = nullptr;
  int16_t slot = 0;
  int16_t changes = 0;
  // A note told of an object deleted or new since the fill: the window is checked against the
  // extent at the next read.
  bool stale = false;
  // The current element was deleted and the window begins with the one after its place: the
  // current element then takes no entry between the cursor and the window.
  bool afterGone = false;

  // The deleted current element the last settle placed the window after; it outlives the window,
  // since a lead kept from it counts from the same place.
  KoRef gone;

  // How far the cursor stands ahead of the current element (for moves back).
  int32_t Lead() const { return fill - 1 - index - (afterGone ? 1 : 0); }
  // From a deleted current element's place a step forward meets the element after the place and a
  // step back the one before it: forward moves count from one further back.
  bool FromGone(const KoRef& current) const {
    return (gone.objId.L != 0 || gone.objId.H != 0) && gone.objId.L == current.objId.L &&
           gone.objId.H == current.objId.H;
  }

  void Resize(uint16_t count) {
    objects.assign(count, nullptr);
    refs.assign(count, KoRef());
  }
  bool Holds() const {
    for (int16_t i = 0; i < fill; ++i)
      if (objects[i] != nullptr) return true;
    return false;
  }
};

KoAllSet::KoAllSet(KoBase* base) : KoObjectSet(KoAM_POINTER, KoST_ALLSET, base, 0), window_(new Window) {}

KoAllSet::~KoAllSet() {
  KoCritSectGuard guard(koApiLock);
  forgetClosedBase();
  if (bucket_ != nullptr) {
    if (readAhead_ > 0) classWatch(false);
    bucket_->CruDelete(cursor_);
    cursor_ = nullptr;
  }
  releaseWindow();
  bucket_ = nullptr;
}

KoClassId KoAllSet::GetClassId() const { return KoClassId(); }
KoClassId KoAllSet::GetDescId() const { return KoClassId(); }

bool KoAllSet::hasCurrent() const {
  return (current_.objId.L != 0 || current_.objId.H != 0) && current_.classId.classNumber != 0;
}

void KoAllSet::forgetClosedBase() {
  if (bucket_ == nullptr) return;
  // A registered base is seen through its registry entry, which ends when the base closes.
  KoBase* live = openedRegistered_ ? openedBase_.GetBase() : GetBase();
  // A base closed and opened again since is open, but under another open.
  if (live != nullptr && live->GetState() == KoBase::kStateOpen && live->GetOpenCount() == openedCount_) return;
  const bool entryGone = live == nullptr;
  // Bucket and cursor went with the base; the window's objects are given back without the
  // base's deferred synchronisation.
  if (classWatched_) {
    if (KoWatchRegistry* registry = KoWatchRegistry::Get()) registry->Remove(classWatchSpec());
    classWatched_ = false;
  }
  bucket_ = nullptr;
  cursor_ = nullptr;
  releaseWindow();
  filtered_ = 0;
  cursorLead_ = 0;
  window_->gone = KoRef();
  // A registered base is known only through its entry: once that has gone the handle of the
  // base reads null, and so does the extent's.
  if (entryGone) KoObjectSet::Assign(nullptr);
  openedRegistered_ = false;
}

int KoAllSet::OpenExtent() {
  forgetClosedBase();
  KoBase* base = GetBase();
  if (base == nullptr) return KoSET_NO_BASE;
  if (bucket_ != nullptr) return 0;
  KoMgr* mgr = base->GetKoMgr();
  if (base->GetState() != KoBase::kStateOpen || mgr == nullptr) return KoALLSET_BASE_CLOSED;
  KoBucket* bucket = nullptr;
  int rc = mgr->GetBucket(GetDescId(), bucket, 1);
  if (rc != 0 || bucket == nullptr) return rc < 0 ? rc : kErrBucketNotFound;
  openIndexTree(bucket, sortIndex_);
  KoCru* cursor = bucket->CruCreate(sortIndex_);
  if (cursor == nullptr) return KoALLSET_NO_CURSOR;
  bucket_ = bucket;
  cursor_ = cursor;
  filtered_ = 0;
  cursorLead_ = 0;
  window_->gone = KoRef();
  openedBase_ = base;
  openedRegistered_ = openedBase_.GetBase() != nullptr;
  openedCount_ = base->GetOpenCount();
  // Read-ahead switched on before the base closed and opened again watches the class anew.
  if (readAhead_ > 0 && !classWatched_) classWatch(true);
  return 0;
}

KoWatchSpec KoAllSet::classWatchSpec() {
  KoWatchSpec spec(kClassWatchMode, KoDM_OBJECT);
  spec.target = GetSerial();
  spec.callback = KoMethodRef(this, static_cast<KoMethodRef::NoteMethod>(&KoAllSet::_Notify));
  return spec;
}

int KoAllSet::classWatch(bool on) {
  if (on == classWatched_) return 0;
  KoWatchSpec spec = classWatchSpec();
  KoWatchRegistry* registry = KoWatchRegistry::Get();
  int rc = 0;
  if (on) {
    if (registry != nullptr && (rc = registry->Add(spec)) < 0) return rc;
    rc = bucket_ != nullptr ? bucket_->LockWatchClass(nullptr, &spec) : 0;
    if (rc == kNotServed) rc = 0;
    if (rc < 0) {
      if (registry != nullptr) registry->Remove(spec);
      return rc;
    }
  } else {
    if (registry != nullptr) registry->Remove(spec);
    rc = bucket_ != nullptr ? bucket_->UnlockWatchClass(nullptr, &spec) : 0;
    if (rc == kNotServed) rc = 0;
  }
  classWatched_ = on;
  return rc < 0 ? rc : 0;
}

int KoAllSet::_Notify(KoObjectNote* note) {
  KoCritSectGuard guard(koApiLock);
  if (note != nullptr && (note->GetEvent() & KoWM_STORE) != 0) return 0;
  // Dropping the window here would count the next move from the cursor over an extent that
  // changed in between: the next read checks the window against the extent instead, once the
  // bucket has finished the change.
  window_->stale = true;
  return 0;
}

void KoAllSet::releaseWindow() {
  Window& w = *window_;
  KoBase* base = GetBase();
  KoDbManager* manager = base != nullptr && bucket_ != nullptr ? base->GetDbManager() : nullptr;
  if (w.Holds()) {
    if (manager != nullptr) manager->DeferSync(kDeferWindow, kDeferHold);
    // Newest first: the cache and the descriptor table remove the entries of a run of ids at
    // least cost in that order. Each link goes through the object's own Forget, which a class
    // may override.
    for (size_t i = w.objects.size(); i-- > 0;)
      if (w.objects[i] != nullptr) w.objects[i]->Forget();
    std::fill(w.objects.begin(), w.objects.end(), nullptr);
    if (manager != nullptr) manager->DeferSync(kDeferWindow, -kDeferHold);
  }
  w.start = -1;
  w.index = -1;
  w.fill = 0;
  w.local = nullptr;
  w.stale = false;
  w.afterGone = false;
}

void KoAllSet::dropWindow() {
  Window& w = *window_;
  // The cursor stands on the window's last element: a later relative move must count from the
  // current element, not from there.
  if (w.fill > 0) cursorLead_ = w.Lead();
  releaseWindow();
}

void KoAllSet::settleWindow() {
  Window& w = *window_;
  assert(w.fill > 0);
  w.stale = false;
  if (w.local != nullptr) w.changes = w.local->ChangeCountOf(w.slot);
  // Positions counted from the start may have moved with changes before the window.
  w.start = -1;
  auto same = [](const KoRef& a, const KoRef& b) { return a.objId.L == b.objId.L && a.objId.H == b.objId.H; };
  auto stored = [&](KoCru* on, const KoRef& ref) {
    if (ref.objId.L == 0 && ref.objId.H == 0) return false;
    uint8_t key[KoObjId::kDiskLen];
    KoObjId::Store(key, &ref.objId, KoDF_LITTLE_KEY, 1);
    KoRef found;
    return bucket_->SearchIndex(on, kObjIdIndex, sizeof key, key, &found) == 0 && same(found, ref);
  };
  // The extent's own place to count from: the current element while it is stored, else the first
  // window element after it that is (the next element then). A cursor of its own asks, so that a
  // failed search leaves the extent's cursor where it stands.
  const int16_t ahead = static_cast<int16_t>(w.index + 1);
  constexpr int16_t kOnCurrent = -1;
  constexpr int16_t kNowhere = -2;
  int16_t anchor = kNowhere;
  bool asked = false;
  if (KoCru* probe = bucket_->CruCreate(kObjIdIndex)) {
    asked = true;
    if (stored(probe, current_)) anchor = kOnCurrent;
    for (int16_t k = ahead; k < w.fill && anchor == kNowhere; ++k)
      if (stored(probe, w.refs[k])) anchor = k;
    bucket_->CruDelete(probe);
  }
  if (asked && anchor == kNowhere) {
    // The current element and every one after it in the window are gone: the cursor stands on
    // the place of the last of them, which a move counts from as from the current one's (a step
    // forward meets the element after it, a step back the one before the current).
    releaseWindow();
    cursorLead_ = 0;
    w.gone = KoRef();
    return;
  }
  if (anchor == kNowhere || !stored(cursor_, anchor == kOnCurrent ? current_ : w.refs[anchor])) {
    // Nothing of the window is stored any more: the cursor stays on its last element's place.
    w.gone = KoRef();
    dropWindow();
    return;
  }
  // From the anchor the extent is read forward while it meets the window's elements in order;
  // those it passes over are deleted, and the window ends before anything that came in between
  // (stored since, by any client, or moved there by a new key): the walk reaches that through
  // the cursor, which stands on the window's last element again.
  std::vector<bool> keep(static_cast<size_t>(w.fill), false);
  int16_t next = ahead;
  if (anchor != kOnCurrent) {
    keep[static_cast<size_t>(anchor)] = true;
    next = static_cast<int16_t>(anchor + 1);
  }
  while (next < w.fill) {
    KoRef at;
    if (bucket_->SeekRd(cursor_, 1, KoSM_CURRENT, &at, nullptr, nullptr, 0) != 0) break;
    int16_t k = next;
    while (k < w.fill && !same(w.refs[k], at)) ++k;
    if (k == w.fill) {
      bucket_->SeekRd(cursor_, -1, KoSM_CURRENT, &at, nullptr, nullptr, 0);
      break;
    }
    keep[static_cast<size_t>(k)] = true;
    next = static_cast<int16_t>(k + 1);
  }
  int16_t kept = 0;
  for (int16_t k = 0; k < w.fill; ++k) {
    KoObject* object = w.objects[k];
    w.objects[k] = nullptr;
    if (!keep[static_cast<size_t>(k)]) {
      if (object != nullptr) object->Forget();
      continue;
    }
    w.objects[kept] = object;
    w.refs[kept] = w.refs[k];
    ++kept;
  }
  // The elements already passed left the window: it begins after the current element.
  w.fill = kept;
  w.index = -1;
  w.afterGone = anchor != kOnCurrent;
  w.gone = w.afterGone ? current_ : KoRef();
  if (kept > 0) return;
  // The cursor stands on the current element.
  releaseWindow();
  cursorLead_ = 0;
  window_->gone = KoRef();
}

int KoAllSet::readStep(int32_t pos, KoSeekMode mode, bool fetching, KoLockSpec* lock, KoObject** loaded,
                       bool* lockTaken) {
  Window& w = *window_;
  KoMgr* mgr = GetBase()->GetKoMgr();
  // Positions that cannot be negated or moved by the cursor's lead lie outside any extent.
  if (pos <= INT32_MIN + kMaxReadAhead || pos >= INT32_MAX - kMaxReadAhead) return KoSET_END;
  if (order_ == KoSO_DESCENDING) {
    pos = -pos;
    if (mode == KoSM_START) mode = KoSM_END;
    else if (mode == KoSM_END) mode = KoSM_START;
  }
  if (w.fill > 0 && (w.stale || (w.local != nullptr && w.local->ChangeCountOf(w.slot) != w.changes)))
    settleWindow();
  // Inside the window the loaded object answers; the bucket is not asked.
  auto inWindow = [&]() -> int64_t {
    if (w.fill == 0 || !(mode == KoSM_CURRENT || (mode == KoSM_START && w.start >= 0))) return -1;
    int64_t i = mode == KoSM_START ? int64_t(pos) - w.start : int64_t(w.index) + pos;
    return i >= 0 && i < w.fill && w.objects[i] != nullptr ? i : -1;
  };
  int64_t i = inWindow();
  // A remote base tells nobody of its own client's deletes; the object deleted keeps its identity
  // in memory but loses its record's block.
  if (i >= 0 && w.local == nullptr && w.objects[i]->GetObjId().B == 0) {
    settleWindow();
    i = inWindow();
  }
  if (i >= 0) {
    w.index = static_cast<int16_t>(i);
    w.afterGone = false;
    current_ = w.refs[i];
    if (lock == nullptr) return 0;
    *lockTaken = true;
    return mgr->Lock(current_, lock);
  }
  // Outside it: the cursor stands on the window's last element (or where the last drop left
  // it), so a relative move counts from there.
  int32_t lead = w.fill > 0 ? w.Lead() : cursorLead_;
  int32_t windowStart = -1;
  if (mode == KoSM_CURRENT) {
    if (w.fill > 0 && w.start >= 0) windowStart = static_cast<int32_t>(int64_t(w.start) + w.index + pos + 1);
    pos -= lead + (pos > 0 && w.FromGone(current_) ? 1 : 0);
  } else if (mode == KoSM_START) {
    if (readAhead_ > 0) windowStart = pos + 1;
    // A target known relative to the window is reached from the cursor, which stays valid.
    if (w.fill > 0 && w.start >= 0) {
      pos = static_cast<int32_t>(int64_t(pos) - w.start - w.fill + 1);
      mode = KoSM_CURRENT;
    }
  }
  releaseWindow();
  // Until the cursor moves it stays where it was.
  cursorLead_ = lead;

  int16_t n = 1;
  if (fetching && readAhead_ > 0 && (mode == KoSM_START || (mode == KoSM_CURRENT && pos >= 0))) {
    n = static_cast<int16_t>(readAhead_ + 1);
  }
  if (n == 1) {
    KoRef found;
    int rc = bucket_->SeekRd(cursor_, pos, mode, &found, nullptr, nullptr, 0);
    if (rc != 0) return rc;
    current_ = found;
    cursorLead_ = 0;
    window_->gone = KoRef();
    if (!fetching || !hasCurrent()) return 0;
    // A load without a watch is a run of one.
    *lockTaken = true;
    KoObject* object = nullptr;
    rc = mgr->GetRun(&current_, 1, &object, lock);
    if (rc < 0) return rc;
    if (object == nullptr) return KoSET_NULL_ELEMENT;
    *loaded = object;
    return rc;
  }
  *lockTaken = true;
  return GetBase()->GetMode() == KoBase::kModeRemote ? fetchRemote(pos, mode, n, windowStart, lock)
                                                     : fetchLocal(pos, mode, n, windowStart, lock, loaded);
}

// A remote bucket moves the cursor and answers the references with the objects' records in one
// request; the loads that follow find the records already there.
int KoAllSet::fetchRemote(int32_t pos, KoSeekMode mode, int16_t n, int32_t windowStart, KoLockSpec* lock) {
  Window& w = *window_;
  std::vector<KoRef> refs(n);
  int16_t count = n;
  int rc = bucket_->SeekGet(cursor_, pos, mode, &count, refs.data(), lock, nullptr, nullptr);
  if (rc != 0) return rc;
  if (count < 1) return KoSET_END;
  // The answer may come from another process: never more than was asked for.
  count = std::min(count, n);
  current_ = refs[0];
  cursorLead_ = 0;
  window_->gone = KoRef();
  KoMgr* mgr = GetBase()->GetKoMgr();
  int16_t filled = 0;
  for (int16_t k = 1; k < count; ++k) {
    KoRef& ref = refs[k];
    if ((ref.objId.L == 0 && ref.objId.H == 0) || ref.classId.classNumber == 0) continue;
    KoObject* object = nullptr;
    if (mgr->Get(object, ref, GetBase(), nullptr, nullptr) >= 0 && object != nullptr) {
      w.objects[k - 1] = object;
      w.refs[k - 1] = ref;
    }
    filled = k;
  }
  w.start = windowStart;
  w.index = -1;
  w.fill = filled;
  return 0;
}

// A local bucket reads the references through the cursor in one run and the object manager loads
// them as a run (one class look-up, its own record buffer). The records lie in the data file in
// about the order of the object ids, so the file's read cache serves them page by page; telling
// the bucket the references to come would only make it load each of them once more.
int KoAllSet::fetchLocal(int32_t pos, KoSeekMode mode, int16_t n, int32_t windowStart, KoLockSpec* lock,
                         KoObject** loaded) {
  Window& w = *window_;
  std::vector<KoRef> refs(n);
  int16_t count = n;
  int rc = 0;
  auto* local = dynamic_cast<KoBucketLocal*>(bucket_);
  if (local != nullptr) {
    rc = local->SeekRdRun(cursor_, pos, mode, &count, refs.data());
    // A failure after the first entry: the extent stands where its cursor does.
    if (rc < 0 && count > 0) {
      current_ = refs[count - 1];
      cursorLead_ = 0;
      window_->gone = KoRef();
    }
  } else {
    rc = bucket_->SeekRd(cursor_, pos, mode, &refs[0], nullptr, nullptr, 0);
    count = 1;
    while (rc == 0 && count < n && bucket_->SeekRd(cursor_, 1, KoSM_CURRENT, &refs[count], nullptr, nullptr, 0) == 0)
      ++count;
  }
  if (rc != 0) return rc;
  current_ = refs[0];
  cursorLead_ = 0;
  window_->gone = KoRef();
  std::vector<KoObject*> objects(count, nullptr);
  rc = GetBase()->GetKoMgr()->GetRun(refs.data(), count, objects.data(), lock);
  // The window keeps what was loaded before a failure; the cursor stands on its last entry.
  for (int16_t k = 1; k < count; ++k) {
    w.objects[k - 1] = objects[k];
    w.refs[k - 1] = refs[k];
  }
  w.start = windowStart;
  w.index = -1;
  w.fill = static_cast<int16_t>(count - 1);
  if (local != nullptr && w.fill > 0) {
    w.local = local;
    w.slot = static_cast<KoCruLocal*>(cursor_)->slot;
    w.changes = local->ChangeCountOf(w.slot);
  }
  current_ = refs[0];
  if (objects[0] == nullptr) return rc < 0 ? rc : KoSET_NULL_ELEMENT;
  *loaded = objects[0];
  return 0;
}

int KoAllSet::baseGet(KoObject** out, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  if (out == nullptr) return KoSET_NULL_ELEMENT;
  *out = nullptr;
  int rc = OpenExtent();
  if (rc != 0) return rc;
  KoLockSpec* l = EffectiveLock(lock);
  KoWatchSpec* w = EffectiveWatch(watch);
  KoObject* loaded = nullptr;
  bool lockTaken = false;
  if (!(pos == 0 && mode == KoSM_CURRENT && hasCurrent())) {
    rc = readStep(pos, mode, w == nullptr, l, &loaded, &lockTaken);
    if (rc < 0) return rc;
  }
  if (loaded != nullptr) {
    *out = loaded;
    return rc;
  }
  if (!hasCurrent()) return KoSET_END;
  KoObject* object = nullptr;
  KoWatchSpec copy;
  if (w != nullptr) copy = *w;
  rc = GetBase()->GetKoMgr()->Get(object, current_, GetBase(), lockTaken ? nullptr : l, w != nullptr ? &copy : nullptr);
  if (rc < 0) return rc;
  if (object == nullptr) return KoSET_NULL_ELEMENT;
  *out = object;
  return rc;
}

int KoAllSet::odGet(KoOnDemand& ref, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  int rc = OpenExtent();
  if (rc != 0) return rc;
  KoBase* base = GetBase();
  KoExcMgr* exc = base->GetExcMgr();
  if (exc != nullptr && exc->ActionStarting() != 0) return KoALLSET_USER_BREAK;
  if (!(pos == 0 && mode == KoSM_CURRENT && hasCurrent())) rc = Seek(pos, mode);
  if (rc >= 0) {
    if (hasCurrent()) {
      ref.referencedBase = base;
      ref.SetRef(current_);
      KoLockSpec* l = EffectiveLock(lock);
      KoWatchSpec* w = EffectiveWatch(watch);
      KoMgr* mgr = base->GetKoMgr();
      if (l != nullptr) rc = mgr->Lock(current_, l);
      if (rc >= 0 && w != nullptr) {
        KoWatchSpec copy = *w;
        rc = mgr->Watch(current_, &copy);
        // A reference handed out unwatched must not stay locked either.
        if (rc < 0 && l != nullptr) mgr->Unlock(current_, l);
      }
    } else {
      rc = KoSET_END;
    }
  }
  if (exc != nullptr && exc->ActionTerminated() != 0) rc = KoALLSET_USER_BREAK;
  return rc;
}

int KoAllSet::baseFind(KoRef& ref) {
  KoCritSectGuard guard(koApiLock);
  int rc = OpenExtent();
  if (rc != 0) return rc;
  // The object-id index keeps its keys in index-key form.
  uint8_t key[KoObjId::kDiskLen];
  KoObjId::Store(key, &ref.objId, KoDF_LITTLE_KEY, 1);
  KoRef found;
  rc = bucket_->SearchIndex(cursor_, kObjIdIndex, sizeof key, key, &found);
  releaseWindow();
  cursorLead_ = 0;
  window_->gone = KoRef();
  if (rc == 0) current_ = found;
  return rc;
}

int KoAllSet::FindKey(char typeId, void* value, uint32_t count) {
  KoCritSectGuard guard(koApiLock);
  KoTypeId type = static_cast<KoTypeId>(typeId);
  // A value without a key form cannot be looked up.
  if (value == nullptr || count == 0 || !KoTypeMgr::IsValidType(type)) return KoSET_NO_STORE;
  uint32_t length = KoTypeMgr::DiskLenGet(type, value, KoDF_LITTLE_KEY, count, KoDF_MEMORY);
  if (length > kMaxKeyLength) return KoALLSET_KEY_TOO_LONG;
  int rc = OpenExtent();
  if (rc != 0) return rc;
  uint8_t key[kMaxKeyLength];
  uint32_t written = KoTypeMgr::Store(type, key, value, KoDF_LITTLE_KEY, count);
  if (written == 0) return KoSET_NO_STORE;
  assert(written <= kMaxKeyLength);
  KoRef found;
  rc = bucket_->SearchIndex(cursor_, sortIndex_, static_cast<int32_t>(written), key, &found);
  releaseWindow();
  cursorLead_ = 0;
  window_->gone = KoRef();
  if (rc == 0) current_ = found;
  return rc;
}

int KoAllSet::baseSearch(KoObject** out, KoSrchSpec* spec, unsigned char load, short flag, KoLockSpec* lock,
                         KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  if (out != nullptr) *out = nullptr;
  int rc = OpenExtent();
  if (rc != 0) return rc;
  KoLockSpec* l = EffectiveLock(lock);
  KoWatchSpec* w = EffectiveWatch(watch);
  int16_t count = 1;
  KoRef found;
  rc = bucket_->SearchGet(cursor_, sortIndex_, spec, flag, &count, KoDF_MEMORY, load, &found, l, nullptr, nullptr);
  releaseWindow();
  cursorLead_ = 0;
  window_->gone = KoRef();
  if (rc != 0) return rc;
  current_ = found;
  if (load == 0 || out == nullptr) return 0;
  if (!hasCurrent()) return KoSET_END;
  KoWatchSpec copy;
  if (w != nullptr) copy = *w;
  KoObject* object = nullptr;
  rc = GetBase()->GetKoMgr()->Get(object, current_, GetBase(), nullptr, w != nullptr ? &copy : nullptr);
  if (rc < 0) return rc;
  if (object == nullptr) return KoSET_END;
  *out = object;
  return 0;
}

int KoAllSet::Assign(KoBase* base) {
  KoCritSectGuard guard(koApiLock);
  if (base == GetBase()) return 0;
  // The bucket and cursor belong to the old base: an extent bound anew opens on the new one.
  forgetClosedBase();
  if (bucket_ != nullptr) {
    if (readAhead_ > 0) classWatch(false);
    bucket_->CruDelete(cursor_);
  }
  releaseWindow();
  bucket_ = nullptr;
  cursor_ = nullptr;
  filtered_ = 0;
  cursorLead_ = 0;
  window_->gone = KoRef();
  current_ = KoRef();
  return KoObjectSet::Assign(base);
}

int KoAllSet::Seek(int32_t pos, KoSeekMode mode) {
  KoCritSectGuard guard(koApiLock);
  int rc = OpenExtent();
  if (rc != 0) return rc;
  KoObject* loaded = nullptr;
  bool lockTaken = false;
  return readStep(pos, mode, false, nullptr, &loaded, &lockTaken);
}

int32_t KoAllSet::GetNum() {
  KoCritSectGuard guard(koApiLock);
  if (OpenExtent() != 0) return 0;
  if (filtered_) return -1;
  return bucket_->GetNum(sortIndex_);
}

int KoAllSet::SetReadAhead(uint16_t count) {
  KoCritSectGuard guard(koApiLock);
  int rc = OpenExtent();
  if (rc != 0) return rc;
  // One fetch counts the element and its window in 16 bits.
  count = std::min<uint16_t>(count, kMaxReadAhead);
  if (count == readAhead_) return 0;
  dropWindow();
  bool wasOn = readAhead_ > 0;
  readAhead_ = count;
  window_->Resize(count);
  if (wasOn != (count > 0)) rc = classWatch(count > 0);
  // Without the class watch a window could go on showing objects deleted since: no read-ahead.
  if (rc < 0 && count > 0) {
    readAhead_ = 0;
    window_->Resize(0);
  }
  return rc;
}

// The set's own Unget takes the API lock: taking it here as well would only nest it.
int KoAllSet::Unget(KoOnDemand& ref, KoLockSpec* lock, KoWatchSpec* watch) {
  return KoObjectSet::Unget(ref, lock, watch);
}

int KoAllSet::Unget(KoObject* object, KoLockSpec* lock, KoWatchSpec* watch) {
  return KoObjectSet::Unget(object, lock, watch);
}

int KoAllSet::Insert(KoOnDemand&) { return KoSET_NO_STORE; }
int KoAllSet::Insert(KoObject*, int) { return KoSET_NO_STORE; }
int KoAllSet::Append(KoOnDemand&) { return KoSET_NO_STORE; }
int KoAllSet::Append(KoObject*, int) { return KoSET_NO_STORE; }
int KoAllSet::Put(KoOnDemand&) { return KoSET_NO_STORE; }
int KoAllSet::Put(KoObject*, int) { return KoSET_NO_STORE; }
int KoAllSet::Delete() { return KoSET_NO_STORE; }
int KoAllSet::Clear() { return KoSET_NO_STORE; }

int KoAllSet::Lock(KoLockSpec* lock) {
  KoCritSectGuard guard(koApiLock);
  int rc = OpenExtent();
  if (rc != 0) return rc;
  KoLockSpec* spec = nullptr;
  const int taken = classRequest(*this, lock, &KoObjectSet::GetDefaultLock, KoLM_NONE, spec);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  uint32_t word = lockWord_;
  rc = spec->Encode(word);
  if (rc < 0) return rc;
  rc = bucket_->LockWatchClass(spec, nullptr);
  if (rc < 0) return rc;
  lockWord_ = word;
  return rc;
}

int KoAllSet::Unlock(KoLockSpec* lock) {
  KoCritSectGuard guard(koApiLock);
  int rc = OpenExtent();
  if (rc != 0) return rc;
  KoLockSpec* spec = nullptr;
  const int taken = classRequest(*this, lock, &KoObjectSet::GetDefaultLock, KoLM_NONE, spec);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  uint32_t bits = 0;
  rc = spec->Encode(bits);
  if (rc < 0) return rc;
  if ((lockWord_ & bits) != bits) return KoSET_NOT_LOCKED;
  rc = bucket_->UnlockWatchClass(spec, nullptr);
  if (rc < 0) return rc;
  lockWord_ &= ~bits;
  return rc;
}

int KoAllSet::Watch(KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  int rc = OpenExtent();
  if (rc != 0) return rc;
  KoWatchSpec* spec = nullptr;
  const int taken = classRequest(*this, watch, &KoObjectSet::GetDefaultWatch, 0, spec);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  KoWatchSpec copy = TargetedCopy(*spec);
  uint32_t word = watchWord_;
  rc = copy.Encode(word);
  if (rc < 0) return rc;
  KoWatchRegistry* registry = KoWatchRegistry::Get();
  if (registry != nullptr && (rc = registry->Add(copy)) < 0) return rc;
  rc = bucket_->LockWatchClass(nullptr, &copy);
  if (rc < 0) {
    if (registry != nullptr) registry->Remove(copy);
    return rc;
  }
  watchWord_ = word;
  return rc;
}

int KoAllSet::UnsetWatch(KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  int rc = OpenExtent();
  if (rc != 0) return rc;
  KoWatchSpec* spec = nullptr;
  const int taken = classRequest(*this, watch, &KoObjectSet::GetDefaultWatch, 0, spec);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  KoWatchSpec copy = TargetedCopy(*spec);
  uint32_t bits = 0;
  rc = copy.Encode(bits);
  if (rc < 0) return rc;
  if ((watchWord_ & bits) != bits) return KoSET_NOT_WATCHED;
  KoWatchRegistry* registry = KoWatchRegistry::Get();
  if (registry != nullptr) registry->Remove(copy);
  rc = bucket_->UnlockWatchClass(nullptr, &copy);
  if (rc < 0) {
    if (registry != nullptr) registry->Add(copy);
    return rc;
  }
  watchWord_ &= ~bits;
  return rc;
}

int32_t KoAllSet::GetCurrentPos() { return KoSET_NOT_IMPLEMENTED; }
int KoAllSet::SetFilter(KoQuery* query, uint16_t flag) {
  KoCritSectGuard guard(koApiLock);
  int rc = OpenExtent();
  if (rc != 0) return rc;
  releaseWindow();
  cursorLead_ = 0;
  window_->gone = KoRef();
  KoExcMgr* exc = GetBase()->GetExcMgr();
  if (query != nullptr && exc != nullptr && exc->ActionStarting() != 0) return KoALLSET_USER_BREAK;
  KoClassId own = GetDescId();
  KoClassId asked = query != nullptr ? query->GetClassId() : own;
  uint16_t sortCount = 0;
  rc = bucket_->SetFilter(cursor_, &own, query, query != nullptr ? &asked : nullptr, &sortCount,
                          flag != 0 ? KoQFILTER_OWN_INDEX : 0);
  // A failed filter leaves the cursor without one; either way the walk starts afresh.
  filtered_ = rc >= 0 && query != nullptr ? 1 : 0;
  current_ = KoRef();
  if (query == nullptr && exc != nullptr && exc->ActionTerminated() != 0) rc = KoALLSET_USER_BREAK;
  return rc;
}
int KoAllSet::UnsetFilter() { return SetFilter(nullptr, 0); }

int KoAllSet::SortBy(KoSortOp order) {
  KoCritSectGuard guard(koApiLock);
  return resort(kObjIdIndex, order);
}

int KoAllSet::SortBy(KoString& member, KoSortOp order) {
  KoCritSectGuard guard(koApiLock);
  return sortByName(member, order, false);
}

int KoAllSet::SortByIndex(KoString& index, KoSortOp order) {
  KoCritSectGuard guard(koApiLock);
  return sortByName(index, order, true);
}

int KoAllSet::sortByName(const KoString& name, KoSortOp order, bool byIndexName) {
  KoBase* base = GetBase();
  if (base == nullptr) return KoSET_NO_BASE;
  int16_t index = kObjIdIndex;
  // A local bucket knows the slots of its class's runtime indexes by name.
  auto* local = byIndexName && OpenExtent() == 0 ? dynamic_cast<KoBucketLocal*>(bucket_) : nullptr;
  if (local != nullptr) {
    if (local->FindIndexSlot(name, &index) != 0) return KoALLSET_NO_INDEX;
    return resort(index, order);
  }
  KoClassDict* dict = base->GetDictionary();
  KoMetaType* type = nullptr;
  KoMetaPersClass* desc = nullptr;
  if (dict != nullptr && dict->Get(&type, GetDescId()) == 0 && type != nullptr) desc = type->AsMetaPersClass();
  if (desc != nullptr) {
    const uint16_t own = GetDescId().classNumber;
    KoIndexMP* found = nullptr;
    KoIndexMP* mp = nullptr;
    for (long i = 0; found == nullptr && desc->GetIndexMP(mp, i, KoSM_START) == 0 && mp != nullptr; ++i) {
      if (mp->indexedclass == nullptr || mp->indexedclass->descid.classNumber != own) continue;
      KoMember* member = mp->GetMember();
      bool named = byIndexName ? mp->entry != nullptr && mp->entry->indexname == name
                               : member != nullptr && member->membername == name;
      if (named) found = mp;
    }
    if (found == nullptr) return KoALLSET_NO_INDEX;
    index = static_cast<int16_t>(found->slot);
  }
  // An extent not yet open only records the index: the open makes its cursor on it.
  if (bucket_ == nullptr) sortIndex_ = index;
  return resort(index, order);
}

void KoAllSet::openIndexTree(KoBucket* bucket, int16_t index) {
  if (index == kObjIdIndex || bucket->HasIndex(index)) return;
  // The trees of a class's runtime indexes open with the first object stored or loaded; an
  // extent sorted before that opens them itself. A failure shows as the missing cursor.
  KoClassDict* dict = GetBase()->GetDictionary();
  KoMetaType* type = nullptr;
  if (dict == nullptr || dict->Get(&type, GetDescId()) != 0 || type == nullptr) return;
  if (KoMetaPersClass* desc = type->AsMetaPersClass()) desc->OpenIndexes(GetBase());
}

int KoAllSet::resort(int16_t index, KoSortOp order) {
  int rc = OpenExtent();
  if (rc != 0) return rc;
  if (index == sortIndex_) {
    order_ = order;
    return 0;
  }
  if (filtered_) return KoSET_NO_STORE;
  openIndexTree(bucket_, index);
  KoCru* cursor = bucket_->CruCreate(index);
  if (cursor == nullptr) return KoALLSET_NO_SORT_CURSOR;
  bucket_->CruDelete(cursor_);
  cursor_ = cursor;
  sortIndex_ = index;
  order_ = order;
  releaseWindow();
  cursorLead_ = 0;
  window_->gone = KoRef();
  return 0;
}
