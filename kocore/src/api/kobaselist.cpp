/*
 * Keeps a registry of bases as shared entries and finds them by host plus name or path. A lookup
 * first turns the server into its host and, unless a path is given, maps the name; it then walks
 * the entries in order until one fits in kind, host and database. Whatever takes entries out also
 * advances the handles' generation, so that bases remembered by handles count as outdated.
 */
#include "api/kobaselist.h"

#include <algorithm>
#include <string_view>

#include "kocore/kobase.h"
#include "kocore/koroot.h"
#include "object/kodbmgr.h"

namespace {

constexpr const char* kLocalHost = "LOCAL";
constexpr const char* kHostKeySuffix = ":host";

bool kindFits(KoBase* base, KoBaseKind kind) {
  switch (kind) {
    case KoBaseKind::base: return base->IsDictionary() == 0;
    case KoBaseKind::dictionary: return base->IsDictionary() != 0;
    case KoBaseKind::workspace: return base->IsWorkspace() != 0;
  }
  return false;
}

// Without a root the name is used as given.
KoString mapped(const KoString& name) {
  KoString result = name;
  if (KoRoot* root = KoBase::KOLU()) root->MapName(KoString(), name, result);
  return result;
}

}  // namespace

KoString HostOfServer(const KoString& server) {
  if (server.Length() == 0) return KoString(kLocalHost);
  KoRoot* root = KoBase::KOLU();
  // A server "alpha" is looked up as "alpha:host"; without such a setting, or without a root, the
  // host is "alpha" itself.
  return root ? root->GetConfigString(server + KoString(kHostKeySuffix), server) : server;
}

int SameDatabaseName(const KoString& a, const KoString& b, int flags) {
  KoString left = a;
  KoString right = b;
  // The cut works on copies and comes before upper-casing, so a last component "OBJECTS" stays,
  // even under the upper-case flag.
  KoDbManager::CutDataBaseName(left);
  KoDbManager::CutDataBaseName(right);
  if (flags & kSameNameUpperCase) {
    left.ToUpper();
    right.ToUpper();
  }
  return std::string_view(left.StrGet()) == std::string_view(right.StrGet()) ? 1 : 0;
}

KoBaseList::~KoBaseList() { KoBaseHandle::EntriesChanged(); }

int KoBaseList::Find(KoBaseKind kind, const KoString& server, const KoString& name, KoBase** out,
                     const KoString* path) const {
  KoString wanted = path ? *path : mapped(name);
  KoString host = HostOfServer(server);
  bool local = std::string_view(host.StrGet()) == kLocalHost;
  // Paths are told apart exactly, as the file system does: no upper-casing here.
  int flags = kind == KoBaseKind::dictionary ? kSameNameDictionary : 0;
  for (const auto& item : items_) {
    KoBase* base = item->base;
    if (!base || !kindFits(base, kind)) continue;
    if (std::string_view(base->GetHost().StrGet()) != host.StrGet()) continue;
    bool match;
    if (path) {
      match = SameDatabaseName(base->GetDatabasePath(), wanted, flags);
    } else if (local) {
      // On the local host a base also answers to the name it was opened by, which may differ from
      // its resolved name; elsewhere only the resolved name counts.
      match = SameDatabaseName(base->GetResolvedName(), wanted, flags) ||
              SameDatabaseName(base->GetNameAsOpened(), wanted, flags);
    } else {
      match = SameDatabaseName(base->GetResolvedName(), wanted, flags);
    }
    if (match) {
      if (out) *out = base;
      return 0;
    }
  }
  return kBaseListAbsent;
}

int KoBaseList::FindBase(const KoString& server, const KoString& name, KoBase** out, const KoString* path) const {
  return Find(KoBaseKind::base, server, name, out, path);
}

int KoBaseList::FindDictionary(const KoString& server, const KoString& name, KoBase** out,
                               const KoString* path) const {
  return Find(KoBaseKind::dictionary, server, name, out, path);
}

int KoBaseList::FindWorkspace(const KoString& server, const KoString& name, KoBase** out) const {
  return Find(KoBaseKind::workspace, server, name, out, nullptr);
}

std::shared_ptr<KoBaseListItem> KoBaseList::EntryOf(const KoBase* base) const {
  if (!base) return nullptr;
  for (const auto& item : items_)
    if (item->base == base) return item;
  return nullptr;
}

int KoBaseList::Add(KoBase* base) {
  // Duplicates are looked for among real bases only: each Add(nullptr) appends another entry in
  // the released state, which lookups pass over and EntryOf never returns.
  if (base && EntryOf(base)) return kBaseListPresent;
  auto item = std::make_shared<KoBaseListItem>();
  item->base = base;
  item->state = base ? base->GetState() : kBaseEntryReleased;
  items_.push_back(std::move(item));
  return 0;
}

int KoBaseList::Remove(KoBase* base) {
  auto item = EntryOf(base);
  // A null base ends here too, since EntryOf yields nothing for it.
  if (!item) return kBaseListAbsent;
  // The local item keeps the entry alive through the erase; its base pointer and the base itself
  // are left untouched.
  items_.erase(std::find(items_.begin(), items_.end(), item));
  KoBaseHandle::EntriesChanged();
  return 0;
}

int KoBaseList::Release(KoBase* base) {
  auto item = EntryOf(base);
  if (!item) return kBaseListAbsent;
  // Handles that still hold the entry read null; the list need not keep it for them.
  item->base = nullptr;
  item->state = kBaseEntryReleased;
  items_.erase(std::find(items_.begin(), items_.end(), item));
  KoBaseHandle::EntriesChanged();
  return 0;
}
