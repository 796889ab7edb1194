/*
 * Serves a root object that hands out shared, use-counted bases and dictionaries and keeps
 * registries of them, with the configuration and a chain of assoc records beside. A request looks
 * for a registered base first and connects and opens a new one only when none matches; because one
 * database can go by several names, the search is repeated with the path before the open and with
 * the opened base's own path after it. InitKOLU makes the root or adds a use, and DeinitKOLU
 * deletes it with the last one. The registry methods hold koApiLock and call each other while
 * holding it, so the lock has to be re-entrant.
 */
#include "kocore/koroot.h"

#include <cassert>
#include <string_view>

#include "api/kobaselist.h"
#include "api/kobaseparts.h"
#include "kocore/koassoc.h"
#include "kocore/kobase.h"
#include "kocore/koconfig.h"
#include "kocore/kocritsect.h"
#include "kotypes/kodatetime.h"
#include "object/kolocalparts.h"
#include "kopf/file.h"

namespace {

constexpr const char* kDefaultClientName = "client";
constexpr const char* kKeyReload = "ReloadConfigFile";
constexpr short kReloadDefault = 1;
constexpr const char* kLocalHost = "LOCAL";
// Marks foreignOpenMode_ as not set; GetBase then opens with kSharedOpenMode.
constexpr unsigned short kNoForeignOpen = 0xFFFF;
constexpr unsigned short kSharedOpenMode = 2;
constexpr unsigned short kDictionaryOpenMode = 1;
constexpr int kApiNoRoot = -2063;
constexpr int kInitLocksFailed = -1;
constexpr int kRepairNothing = 6;      // the default repair-link answer: nothing changed
constexpr int kUserNameCancelled = 2;  // the user-name function gave up

int DefaultRepairLink(KoString&, KoString&, int) { return kRepairNothing; }
// Without a login dialog the default answer is the dialog's cancel.
int DefaultUserNameFunction(KoString&, KoString&, int) { return kUserNameCancelled; }

// Closes what is open, ends the connection, deletes.
void CloseAndDeleteBase(KoBase* base) {
  // A base that is neither open nor connected goes straight to the delete. The caller's pointer is
  // dead afterwards in each case.
  int state = base->GetState();
  if (state == KoBase::kStateOpen)
    base->Close();
  else if (state == KoBase::kStateConnected)
    base->DisConnect();
  delete base;
}

}  // namespace

KoRoot::KoRoot()
    : repairLink_(DefaultRepairLink),
      userName_(DefaultUserNameFunction),
      bases_(std::make_unique<KoBaseList>()),
      dictionaries_(std::make_unique<KoBaseList>()),
      workspaces_(std::make_unique<KoBaseList>()),
      clientName_(kDefaultClientName),
      config_(std::make_unique<KoConfig>()),
      ownParts_(std::make_unique<KoLocalParts>()) {
  // parts_ only borrows: ownParts_ keeps the built-in parts alive even while SetBaseParts points
  // parts_ elsewhere.
  parts_ = ownParts_.get();
}

KoRoot::~KoRoot() = default;

KoString KoRoot::GetConfigString(const KoString& key, const KoString& defaultValue) {
  return config_ ? config_->GetString(key, defaultValue) : defaultValue;
}

short KoRoot::GetConfigShort(const KoString& key, short defaultValue) {
  return config_ ? config_->GetShort(key, defaultValue) : defaultValue;
}

void KoRoot::SetConfigFile(const KoString& path) {
  // The current configuration decides whether it may be replaced: a reload value of 0 pins it and
  // the new path is ignored.
  if (config_ && config_->GetShort(kKeyReload, kReloadDefault) == 0) return;
  config_.reset();
  config_ = std::make_unique<KoConfig>(path, KoString());
}

const KoString& KoRoot::GetConfigFileName() const {
  // The result is a reference, so the empty name has to outlive the call.
  static const KoString kNone;
  return config_ ? config_->GetFileName() : kNone;
}

// The registered base of the kind that holds the database, or a new one connected and opened
// with the mode; a failed connect or open leaves the new base in out for the caller.
int KoRoot::sharedOpen(bool dictionary, const KoString& server, const KoString& name, unsigned short mode,
                       KoBase*& out) {
  KoBaseList& list = dictionary ? *dictionaries_ : *bases_;
  KoBaseKind kind = dictionary ? KoBaseKind::dictionary : KoBaseKind::base;
  int flags = dictionary ? kSameNameDictionary : 0;
  KoBase* found = nullptr;
  // Without a path this compares only server and name. A hit takes one more use, which the caller
  // gives back through UngetBase or UngetDictionary.
  if (list.Find(kind, server, name, &found, nullptr) == 0) {
    out = found;
    return found->AddUse();
  }
  // Dictionaries are made by the installed parts, which may be null after SetBaseParts; out is
  // then null as well.
  KoBase* fresh = dictionary ? (parts_ ? parts_->MakeDictionary() : nullptr) : new KoBase();
  out = fresh;
  if (!fresh) return kBasePartsMissing;
  assert(!dictionary || fresh->IsDictionary());
  int rc = fresh->Connect(server);
  if (rc != 0) return rc;
  // Another name of a database that is open already (its folder, or the folder's "objects"):
  // the open base serves, before a second open of its files is refused by their share mode.
  if (std::string_view(fresh->GetHost().StrGet()) == kLocalHost) {
    // MapName uses the incoming result as its default, so mapped starts as the name itself. A name
    // without a configuration entry, say "stock", stays "stock" and is then made absolute.
    KoString mapped = name;
    MapName(KoString(), name, mapped);
    KoString path(kopf::absolutePath(mapped.StrGet()).c_str());
    if (list.Find(kind, server, name, &found, &path) == 0) {
      delete fresh;
      out = found;
      return found->AddUse();
    }
  }
  rc = fresh->Open(name, mode, nullptr, assoc_);
  if (rc < 0) return rc;
  // Only now does the new base know its real path, so the registry is searched for another base
  // with the same host and database. If there is one, the new base is closed and the registered
  // one is shared. The kind is compared because AddDictionary also lists dictionaries among the
  // bases.
  for (const auto& item : list.Entries()) {
    KoBase* other = item->base;
    if (!other || other == fresh || (other->IsDictionary() != 0) != dictionary) continue;
    if (std::string_view(other->GetHost().StrGet()) != fresh->GetHost().StrGet()) continue;
    if (!SameDatabaseName(other->GetDatabasePath(), fresh->GetDatabasePath(), flags)) continue;
    CloseAndDeleteBase(fresh);
    out = other;
    return other->AddUse();
  }
  return fresh->UseCount();
}

int KoRoot::GetBase(const KoString& server, const KoString& name, KoBase*& base) {
  KoCritSectGuard guard(koApiLock);
  // A foreign open mode, once set, replaces the shared mode for bases; GetDictionary does not look
  // at it.
  unsigned short mode = foreignOpenMode_ != kNoForeignOpen ? foreignOpenMode_ : kSharedOpenMode;
  return sharedOpen(false, server, name, mode, base);
}

int KoRoot::GetDictionary(const KoString& server, const KoString& name, KoBase*& dictionary) {
  KoCritSectGuard guard(koApiLock);
  return sharedOpen(true, server, name, kDictionaryOpenMode, dictionary);
}

int KoRoot::UngetDictionary(KoBase* dictionary) { return UngetBase(dictionary); }

int KoRoot::UngetBase(KoBase* base) {
  KoCritSectGuard guard(koApiLock);
  if (!base) return 0;
  int count = base->DropUse();
  // The last use closes and deletes the base. With a count of 2, the first call returns 1 and
  // leaves it open, the second returns 0 and the pointer is dead.
  if (count <= 0) CloseAndDeleteBase(base);
  return count;
}

int KoRoot::AddBase(KoBase* base) {
  KoCritSectGuard guard(koApiLock);
  return bases_->Add(base);
}

int KoRoot::RemoveBase(KoBase* base) {
  KoCritSectGuard guard(koApiLock);
  if (!base) return kBaseListAbsent;
  // Only a server-side base's entry is deleted; handles of any other read null from now on.
  return base->GetMode() == KoBase::kModeServer ? bases_->Remove(base) : bases_->Release(base);
}

int KoRoot::AddDictionary(KoBase* dictionary) {
  KoCritSectGuard guard(koApiLock);
  int rc = dictionaries_->Add(dictionary);
  // A dictionary is entered among the bases too, which is why the IsOpen searches over bases_ can
  // find it.
  return rc != 0 ? rc : bases_->Add(dictionary);
}

int KoRoot::RemoveDictionary(KoBase* dictionary) {
  KoCritSectGuard guard(koApiLock);
  if (!dictionary) return kBaseListAbsent;
  bool server = dictionary->GetMode() == KoBase::kModeServer;
  int rc = server ? dictionaries_->Remove(dictionary) : dictionaries_->Release(dictionary);
  // Both registries are left, whatever the first answered.
  int second = RemoveBase(dictionary);
  // The first registry's error wins; the second's is reported only when the first succeeded.
  return rc != 0 ? rc : second;
}

int KoRoot::AddWorkspace(KoBase* workspace) {
  KoCritSectGuard guard(koApiLock);
  return workspaces_->Add(workspace);
}

int KoRoot::RemoveWorkspace(KoBase* workspace) {
  KoCritSectGuard guard(koApiLock);
  if (!workspace) return kBaseListAbsent;
  return workspace->GetMode() == KoBase::kModeServer ? workspaces_->Remove(workspace)
                                                      : workspaces_->Release(workspace);
}

unsigned short KoRoot::IsOpen(const KoDateTime& created, KoBase** base) {
  KoCritSectGuard guard(koApiLock);
  if (base) *base = nullptr;
  for (const auto& item : bases_->Entries()) {
    // A released entry stays in the list with a null base, so the pointer is tested before
    // anything is asked of it.
    if (!item->base || item->state != KoBase::kStateOpen) continue;
    KoDateTime creation{0, 0, 0, 0, 0, 0};
    if (item->base->GetCreationTime(creation) != 0 || creation != created) continue;
    if (base) *base = item->base;
    return 1;
  }
  return 0;
}

// Compares with the name the base was opened under, not its path, so another spelling of the same
// database does not match. The caller holds the lock and has cleared *base.
unsigned short KoRoot::isOpenIn(const KoBaseList& list, const KoString& name, KoBase** base) const {
  for (const auto& item : list.Entries()) {
    if (!item->base || item->state != KoBase::kStateOpen) continue;
    if (std::string_view(item->base->GetNameAsOpened().StrGet()) != name.StrGet()) continue;
    if (base) *base = item->base;
    return 1;
  }
  return 0;
}

unsigned short KoRoot::IsOpen(const KoString& name, KoBase** base) {
  KoCritSectGuard guard(koApiLock);
  if (base) *base = nullptr;
  return isOpenIn(*bases_, name, base);
}

unsigned short KoRoot::IsOpen(const KoString& name, int kinds, KoBase** base) {
  KoCritSectGuard guard(koApiLock);
  if (base) *base = nullptr;
  // kinds is a bit mask, and a base fits if one of its bits does. dictionaries_ is not searched
  // because its members are registered in bases_ as well.
  for (const KoBaseList* list : {bases_.get(), workspaces_.get()}) {
    for (const auto& item : list->Entries()) {
      KoBase* b = item->base;
      if (!b || item->state != KoBase::kStateOpen) continue;
      bool fits = ((kinds & KoIS_OPEN_DICTIONARY) && b->IsDictionary()) ||
                  ((kinds & KoIS_OPEN_BASE) && !b->IsDictionary() && !b->IsWorkspace()) ||
                  ((kinds & KoIS_OPEN_WORKSPACE) && b->IsWorkspace());
      if (!fits || std::string_view(b->GetNameAsOpened().StrGet()) != name.StrGet()) continue;
      if (base) *base = b;
      return 1;
    }
  }
  return 0;
}

unsigned short KoRoot::IsOpen(const KoString& server, const KoString& name, KoBase** base) {
  KoCritSectGuard guard(koApiLock);
  if (base) *base = nullptr;
  KoBase* found = nullptr;
  if (bases_->FindBase(server, name, &found) != 0) return 0;
  auto entry = bases_->EntryOf(found);
  // Being registered is not enough: an entry in another state, such as connected, answers 0 and
  // leaves *base null.
  if (!entry || entry->state != KoBase::kStateOpen) return 0;
  if (base) *base = found;
  return 1;
}

int KoRoot::MapName(const KoString& server, const KoString& name, KoString& result) {
  KoCritSectGuard guard(koApiLock);
  // A remote server maps the name itself, through a base connected just for this call. If the
  // connect fails, result is left as it was.
  if (server.Length() != 0 && std::string_view(server.StrGet()) != kLocalHost) {
    KoBase temporary;
    int rc = temporary.Connect(server);
    return rc != 0 ? rc : temporary.MapName(server, name, result);
  }
  // What result held on entry is the answer when the configuration has no entry for the name.
  result = GetConfigString(name, result);
  return 0;
}

// The previous function is returned so that a caller can put it back later.
KoRepairLinkFunction KoRoot::SetRepairLink(KoRepairLinkFunction function) {
  KoRepairLinkFunction previous = repairLink_;
  repairLink_ = function;
  return previous;
}

KoUserNameFunction KoRoot::SetUserNameFunction(KoUserNameFunction function) {
  KoUserNameFunction previous = userName_;
  userName_ = function;
  return previous;
}

void KoRoot::AddAssoc(KoAssoc* assoc) {
  if (!assoc) return;
  // Walking the address of each link lets an empty chain and a tail be handled alike. A record
  // already present is left alone: in a chain A, B, appending B again would link B to itself and
  // the walk would never end.
  KoAssoc** at = &assoc_;
  while (*at) {
    if (*at == assoc) return;
    at = &(*at)->next_;
  }
  assoc->next_ = nullptr;
  *at = assoc;
}

void KoRoot::RemoveAssoc(KoAssoc* assoc) {
  // Overwriting the link that leads to the record also covers the head. A null or unknown record
  // changes nothing, and the chain never deletes a record.
  for (KoAssoc** at = &assoc_; *at; at = &(*at)->next_) {
    if (*at == assoc) {
      *at = assoc->next_;
      assoc->next_ = nullptr;
      return;
    }
  }
}

// No ownership passes in either direction; whoever installs parts keeps them alive while they are
// in use here.
KoBaseParts* KoRoot::SetBaseParts(KoBaseParts* parts) {
  KoBaseParts* previous = parts_;
  parts_ = parts;
  return previous;
}

int InitKOLU(const char* clientName, KoAssoc* assoc) {
  // The lock has to be enabled before the guard below can take it, so a failure returns with the
  // root untouched.
  if (koApiLock.EnableBit() == 0) return kInitLocksFailed;
  KoCritSectGuard guard(koApiLock);
  KoRoot*& root = KoBase::KOLU();
  if (!root)
    root = new KoRoot();
  else
    root->AddUse();
  if (assoc) root->AddAssoc(assoc);  // the first record of a new root becomes the head
  // The root is shared, so a later call with a name renames it for earlier users too; null keeps
  // the present name.
  if (clientName) root->SetClientName(KoString(clientName));
  return root->UseCount();
}

int DeinitKOLU() {
  KoCritSectGuard guard(koApiLock);
  KoRoot*& root = KoBase::KOLU();
  if (!root) return kApiNoRoot;
  int count = root->DropUse();
  if (count > 0) return count;
  delete root;
  // root refers to the shared pointer itself, so clearing it lets the next InitKOLU build a new
  // root.
  root = nullptr;
  return 0;
}
