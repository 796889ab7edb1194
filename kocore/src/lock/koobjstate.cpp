// Wire forms (typed values of the request channel, little-endian; t = type code):
//   client id       [dword process (t6), only for peers >= 54; older readers set it 0]
//                   dword identity (t6)
//   kind 1 strongest lock   client id, client name (t11), mode (t5);
//                           peers >= 52 also: persistent (t0), user id (t1), user name (t11)
//   kind 2 lock entry       kind 1 fields, depth (enum), use count (t6)
//   kind 4 watch entry      client id, client name (t11), mode (t5), depth (enum), target (t6),
//                           watched object (t17), use count (t6)
//   kind 130 lock list      count (t1), then each entry in the kind-2 form
//   kind 132 watch list     peers >= 52 only (else -2601): count (t1), each in the kind-4 form
//   kind 64 object info     peers >= 52 only (else -2601): object (t17); user count (t1), then
//                           per user its client id and name (t11); reference count (t2), then
//                           each reference (t17); the lock list (130 form); the watch list
//                           (132 form); transaction level (t1); property flags (t5)
// Reading or writing stops at the first failing value and answers its error.
#include "lock/koobjstate.h"

#include "lock/koclientsession.h"
#include "lock/kolockentry.h"
#include "lock/koobjdesc.h"
#include "lock/kostatechannel.h"

namespace {

// Writers and readers branch on these same limits, so a change to one side's branch must be made
// on the other as well. A field that is sent but not expected shifts every value behind it.
constexpr int kVersionFullClientId = 54;
constexpr int kVersionLockUser = 52;
constexpr int kVersionLists = 52;
constexpr int kErrServiceUnavailable = -2601;
constexpr int kErrProtocol = -2503;
constexpr int kErrPastEnd = -2005;

// Stops at the first failing step.
#define KO_TRY(expr)          \
  do {                        \
    int rc_ = (expr);         \
    if (rc_ != 0) return rc_; \
  } while (0)

// Sends the process number ahead of the identity, and only to peers from 54 on. A peer at 53 gets
// a single dword, and a peer at 54 gets two.
int writeClientId(KoStateChannel& channel, const KoClientId& id) {
  if (channel.GetPeerVersion() >= kVersionFullClientId) {
    uint32_t process = id.GetProcess();
    KO_TRY(channel.WriteValue(&process, kWireDword, 1));
  }
  uint32_t identity = id.GetIdentity();
  return channel.WriteValue(&identity, kWireDword, 1);
}

int readClientId(KoStateChannel& channel, KoClientId& id) {
  // Stays 0 when the peer is below 54, so the id built below is complete in either case.
  uint32_t process = 0;
  if (channel.GetPeerVersion() >= kVersionFullClientId) KO_TRY(channel.ReadValue(&process, kWireDword, 1));
  uint32_t identity = 0;
  KO_TRY(channel.ReadValue(&identity, kWireDword, 1));
  // Assigned only after both reads succeeded; on an error the caller's id keeps its former value.
  id = KoClientId(process, identity);
  return 0;
}

// Reads a 16-bit element count and refuses a negative one: the bytes FF FF arrive as -1 and give
// -2503. Zero is a valid count and leaves the caller's loop without a pass.
int readCount(KoStateChannel& channel, int16_t& count) {
  KO_TRY(channel.ReadValue(&count, kWireShort, 1));
  return count < 0 ? kErrProtocol : 0;
}

// Builds the wire identity of a session from its process id and serial number. The null client is
// legal here, since locks and user records can belong to it, and gives a default-built id.
KoClientId idOf(KoClientRef client) {
  return client != nullptr ? KoClientId(client->GetProcessId(), client->GetSerial()) : KoClientId();
}

// The null client gets an empty name, so a null owner needs no special case in the callers.
KoString nameOf(KoClientRef client) { return client != nullptr ? client->GetClientName() : KoString(); }

}  // namespace

// ---------------------------------------------------------------------------------------------

void KoObjStateMaxLock::FillFrom(const KoLockHolder& lock) {
  // Takes over plain values and keeps no pointer to the owner, so the answer can still be read
  // when the session has gone.
  client = idOf(lock.owner);
  clientName = nameOf(lock.owner);
  // Cleared first, so that refilling an answer can't leave the name of an earlier lock's user
  // behind.
  userName = KoString();
  // The session knows only its present login. When the lock was taken under another user id, the
  // login name would belong to the wrong user, so the name stays empty and userId alone identifies
  // the user.
  if (lock.owner != nullptr && lock.owner->GetLoginId() == lock.GetUserId())
    userName = lock.owner->GetLoginName();
  mode = lock.GetMode();
  persistent = lock.IsPersistent();
  userId = lock.GetUserId();
}

// The strongest lock is kept on the shared descriptor alone, so the working descriptor of the
// asking client isn't needed.
void KoObjStateMaxLock::Fill(KoSharedObjectDesc& shared, KoObjectDesc&) { FillFrom(shared.GetMaxLock()); }

int KoObjStateMaxLock::WriteTo(KoStateChannel& channel) {
  KO_TRY(writeClientId(channel, client));
  KO_TRY(channel.WriteValue(&clientName, kWireString, 1));
  KO_TRY(channel.WriteValue(&mode, kWireWord, 1));
  // Ending early is a success, not an error: a peer at 51 gets client id, name and mode. A lock
  // entry calls this method first and then adds its depth and use count directly behind the mode.
  if (channel.GetPeerVersion() < kVersionLockUser) return 0;
  KO_TRY(channel.WriteValue(&persistent, kWireChar, 1));
  KO_TRY(channel.WriteValue(&userId, kWireShort, 1));
  return channel.WriteValue(&userName, kWireString, 1);
}

int KoObjStateMaxLock::ReadFrom(KoStateChannel& channel) {
  KO_TRY(readClientId(channel, client));
  KO_TRY(channel.ReadValue(&clientName, kWireString, 1));
  KO_TRY(channel.ReadValue(&mode, kWireWord, 1));
  // For a peer below 52 the three remaining fields keep what they held before; in a newly made
  // object those are the defaults 0, -3 and an empty name.
  if (channel.GetPeerVersion() < kVersionLockUser) return 0;
  KO_TRY(channel.ReadValue(&persistent, kWireChar, 1));
  KO_TRY(channel.ReadValue(&userId, kWireShort, 1));
  return channel.ReadValue(&userName, kWireString, 1);
}

void KoObjStateLockEntry::FillFrom(const KoLockEntry& entry) {
  // The qualified call is needed because this class's own FillFrom hides the inherited one;
  // unqualified, the method would call itself without end.
  KoObjStateMaxLock::FillFrom(entry);
  depth = entry.depth;
  useCount = entry.useCount;
}

int KoObjStateLockEntry::WriteTo(KoStateChannel& channel) {
  // The base part must come first, as ReadFrom takes it first. It also decides by peer version how
  // many fields precede the depth.
  KO_TRY(KoObjStateMaxLock::WriteTo(channel));
  KO_TRY(channel.WriteEnum(depth));
  return channel.WriteValue(&useCount, kWireDword, 1);
}

int KoObjStateLockEntry::ReadFrom(KoStateChannel& channel) {
  KO_TRY(KoObjStateMaxLock::ReadFrom(channel));
  KO_TRY(channel.ReadEnum(depth));
  return channel.ReadValue(&useCount, kWireDword, 1);
}

// Copies one watch out of the live list. A watch has no persistence or user fields, so unlike a
// lock entry its form depends on the peer version only through the client id.
void KoObjStateWatchEntry::FillFrom(const KoWatchEntry& entry) {
  client = idOf(entry.owner);
  clientName = nameOf(entry.owner);
  mode = entry.mode;
  depth = entry.depth;
  target = entry.target;
  // The entry's root goes out as the watched object; it is a reference of its own, apart from the
  // target value above.
  watchedObject = entry.root;
  useCount = entry.useCount;
}

int KoObjStateWatchEntry::WriteTo(KoStateChannel& channel) {
  KO_TRY(writeClientId(channel, client));
  KO_TRY(channel.WriteValue(&clientName, kWireString, 1));
  KO_TRY(channel.WriteValue(&mode, kWireWord, 1));
  KO_TRY(channel.WriteEnum(depth));
  KO_TRY(channel.WriteValue(&target, kWireDword, 1));
  KO_TRY(channel.WriteValue(&watchedObject, kWireRef, 1));
  return channel.WriteValue(&useCount, kWireDword, 1);
}

int KoObjStateWatchEntry::ReadFrom(KoStateChannel& channel) {
  KO_TRY(readClientId(channel, client));
  KO_TRY(channel.ReadValue(&clientName, kWireString, 1));
  KO_TRY(channel.ReadValue(&mode, kWireWord, 1));
  KO_TRY(channel.ReadEnum(depth));
  KO_TRY(channel.ReadValue(&target, kWireDword, 1));
  KO_TRY(channel.ReadValue(&watchedObject, kWireRef, 1));
  return channel.ReadValue(&useCount, kWireDword, 1);
}

// ---------------------------------------------------------------------------------------------

void KoObjStateLockList::Fill(KoSharedObjectDesc& shared, KoObjectDesc&) {
  // A second Fill replaces the first result. Entry pointers handed out earlier by GetLockEntry are
  // dangling from here on.
  entries_.clear();
  // Walks the descriptor's live list, so the caller must hold the API lock until the loop is done.
  for (KoLinkedListItem* item = shared.GetLocks().Head(); item != nullptr; item = item->Next()) {
    auto entry = std::make_unique<KoObjStateLockEntry>();
    // The cast relies on the descriptor putting nothing but KoLockEntry items into this list.
    entry->FillFrom(*static_cast<KoLockEntry*>(item));
    entries_.push_back(std::move(entry));
  }
}

KoObjStateLockEntry* KoObjStateLockList::GetLockEntry(int16_t index) {
  // Negative and too large indexes both answer null, so a caller can count up from 0 until it gets
  // null.
  if (index < 0 || index >= Count()) return nullptr;
  return entries_[static_cast<size_t>(index)].get();
}

// Has no version test of its own, unlike the watch list: older peers get the list too, with each
// entry in its shorter form.
int KoObjStateLockList::WriteTo(KoStateChannel& channel) {
  int16_t count = Count();
  KO_TRY(channel.WriteValue(&count, kWireShort, 1));
  for (auto& entry : entries_) KO_TRY(entry->WriteTo(channel));
  return 0;
}

int KoObjStateLockList::ReadFrom(KoStateChannel& channel) {
  entries_.clear();
  int16_t count = 0;
  KO_TRY(readCount(channel, count));
  for (int16_t i = 0; i < count; ++i) {
    auto entry = std::make_unique<KoObjStateLockEntry>();
    // An entry that fails halfway is dropped with its unique_ptr; the list keeps just the entries
    // read completely before it.
    KO_TRY(entry->ReadFrom(channel));
    entries_.push_back(std::move(entry));
  }
  return 0;
}

void KoObjStateWatchList::Fill(KoSharedObjectDesc& shared, KoObjectDesc&) {
  entries_.clear();
  for (KoLinkedListItem* item = shared.GetWatches().Head(); item != nullptr; item = item->Next()) {
    auto entry = std::make_unique<KoObjStateWatchEntry>();
    // As with the locks, the cast holds because this list has only KoWatchEntry items.
    entry->FillFrom(*static_cast<KoWatchEntry*>(item));
    entries_.push_back(std::move(entry));
  }
}

KoObjStateWatchEntry* KoObjStateWatchList::GetWatchEntry(int16_t index) {
  if (index < 0 || index >= Count()) return nullptr;
  return entries_[static_cast<size_t>(index)].get();
}

int KoObjStateWatchList::WriteTo(KoStateChannel& channel) {
  // Tested before the first write, so a refused peer finds no half-written list in the message.
  if (channel.GetPeerVersion() < kVersionLists) return kErrServiceUnavailable;
  int16_t count = Count();
  KO_TRY(channel.WriteValue(&count, kWireShort, 1));
  for (auto& entry : entries_) KO_TRY(entry->WriteTo(channel));
  return 0;
}

int KoObjStateWatchList::ReadFrom(KoStateChannel& channel) {
  // Refused before the clear: on -2601 the list still holds its previous entries.
  if (channel.GetPeerVersion() < kVersionLists) return kErrServiceUnavailable;
  entries_.clear();
  int16_t count = 0;
  KO_TRY(readCount(channel, count));
  for (int16_t i = 0; i < count; ++i) {
    auto entry = std::make_unique<KoObjStateWatchEntry>();
    KO_TRY(entry->ReadFrom(channel));
    entries_.push_back(std::move(entry));
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------

void KoObjStateObjectInfo::Fill(KoSharedObjectDesc& shared, KoObjectDesc& working) {
  // Two sources are mixed here. Object, users, locks and watches come from the shared descriptor,
  // while level, properties and references come from the working one. For a client inside a nested
  // transaction at level 2 the answer says 2; when both arguments are the shared descriptor it
  // says 0.
  object = *shared.GetRef();
  level = working.GetLevel();
  properties = working.properties;
  references.clear();
  // Only the reference itself is carried; its modifier bits stay behind in the descriptor.
  for (const KoDescReference& child : working.references) references.push_back(child.ref);
  userIds.clear();
  userNames.clear();
  // Follows the descriptor's order by client serial number. Both vectors get one element per user,
  // so an index means the same user in each.
  for (const KoObjectUser& user : shared.GetUsers()) {
    userIds.push_back(idOf(user.client));
    userNames.push_back(nameOf(user.client));
  }
  locks.Fill(shared, working);
  watches.Fill(shared, working);
}

int KoObjStateObjectInfo::GetClientName(KoString& name, KoClientId& id, int16_t index) const {
  // Checked against userIds alone, which suffices while both vectors grow together. On -2005 name
  // and id are left untouched.
  if (index < 0 || static_cast<size_t>(index) >= userIds.size()) return kErrPastEnd;
  name = userNames[static_cast<size_t>(index)];
  id = userIds[static_cast<size_t>(index)];
  return 0;
}

int KoObjStateObjectInfo::WriteTo(KoStateChannel& channel) {
  // Covers the whole answer, including the watch list nested in it, which makes the same test.
  if (channel.GetPeerVersion() < kVersionLists) return kErrServiceUnavailable;
  KO_TRY(channel.WriteValue(&object, kWireRef, 1));
  int16_t users = static_cast<int16_t>(userIds.size());
  KO_TRY(channel.WriteValue(&users, kWireShort, 1));
  for (int16_t i = 0; i < users; ++i) {
    KO_TRY(writeClientId(channel, userIds[static_cast<size_t>(i)]));
    KO_TRY(channel.WriteValue(&userNames[static_cast<size_t>(i)], kWireString, 1));
  }
  // References are counted in 32 bits, users in 16, so the reader has to use the matching width
  // for each.
  int32_t refs = static_cast<int32_t>(references.size());
  KO_TRY(channel.WriteValue(&refs, kWireLong, 1));
  for (KoRef& ref : references) KO_TRY(channel.WriteValue(&ref, kWireRef, 1));
  KO_TRY(locks.WriteTo(channel));
  KO_TRY(watches.WriteTo(channel));
  KO_TRY(channel.WriteValue(&level, kWireShort, 1));
  return channel.WriteValue(&properties, kWireWord, 1);
}

int KoObjStateObjectInfo::ReadFrom(KoStateChannel& channel) {
  if (channel.GetPeerVersion() < kVersionLists) return kErrServiceUnavailable;
  KO_TRY(channel.ReadValue(&object, kWireRef, 1));
  int16_t users = 0;
  KO_TRY(readCount(channel, users));
  userIds.clear();
  userNames.clear();
  for (int16_t i = 0; i < users; ++i) {
    KoClientId id;
    KoString name;
    KO_TRY(readClientId(channel, id));
    KO_TRY(channel.ReadValue(&name, kWireString, 1));
    // Both values are read into locals first, so a failing name adds neither and the two vectors
    // stay equally long.
    userIds.push_back(id);
    userNames.push_back(name);
  }
  int32_t refs = 0;
  KO_TRY(channel.ReadValue(&refs, kWireLong, 1));
  // The same rule as in readCount, written out because this count is 32 bits wide.
  if (refs < 0) return kErrProtocol;
  references.clear();
  // Nothing is reserved from the announced count; the vector grows with the references that really
  // arrive, and a count that is too large ends at the first failing read.
  for (int32_t i = 0; i < refs; ++i) {
    KoRef ref;
    KO_TRY(channel.ReadValue(&ref, kWireRef, 1));
    references.push_back(ref);
  }
  KO_TRY(locks.ReadFrom(channel));
  KO_TRY(watches.ReadFrom(channel));
  KO_TRY(channel.ReadValue(&level, kWireShort, 1));
  return channel.ReadValue(&properties, kWireWord, 1);
}
