#pragma once
// KoBaseList: a registry of databases (the root's bases, dictionaries and workspaces, or a
// base's child bases). Entries keep their order of registration, so the first registered match
// wins a lookup. Entries are shared with the KoBaseHandles bound to them: a released entry reads
// a null base, and one dropped from the list (or with the list) vanishes from the handles too.
#include <memory>
#include <vector>

#include "kocore/kobasehandle.h"
#include "kotypes/kostring.h"

class KoBase;

constexpr int kBaseListAbsent = -502;
constexpr int kBaseListPresent = -2052;
constexpr int kBaseEntryReleased = 3;  // entry state of a released (or null) base

static_assert(kBaseEntryReleased == 3, "the entry's initial state in kocore/kobasehandle.h");

// Which registered bases a lookup admits.
enum class KoBaseKind { base, dictionary, workspace };

class KoBaseList {
 public:
  KoBaseList() = default;
  virtual ~KoBaseList();
  KoBaseList(const KoBaseList&) = delete;
  KoBaseList& operator=(const KoBaseList&) = delete;

  // The first entry of the kind on the server's host that holds the database: by the given
  // database path, else by the name mapped through the configuration. 0 with the base in out
  // (when given), or -502.
  int FindBase(const KoString& server, const KoString& name, KoBase** out, const KoString* path = nullptr) const;
  int FindDictionary(const KoString& server, const KoString& name, KoBase** out,
                     const KoString* path = nullptr) const;
  int FindWorkspace(const KoString& server, const KoString& name, KoBase** out) const;
  int Find(KoBaseKind kind, const KoString& server, const KoString& name, KoBase** out,
           const KoString* path) const;

  int Add(KoBase* base);      // -2052 when present
  int Remove(KoBase* base);   // unlinks the entry: -502 when absent
  int Release(KoBase* base);  // base null, state 3, entry leaves the list: -502 when absent

  std::shared_ptr<KoBaseListItem> EntryOf(const KoBase* base) const;
  const std::vector<std::shared_ptr<KoBaseListItem>>& Entries() const { return items_; }

 private:
  std::vector<std::shared_ptr<KoBaseListItem>> items_;
};

// Database names compared after cutting a last path component that is exactly "objects" or
// "_objects" (the rule of the index files' folder; a name that merely contains the letters is
// kept whole); flag 2 upper-cases both copies for this compare alone. 1 when equal, else 0.
constexpr int kSameNameDictionary = 1;
constexpr int kSameNameUpperCase = 2;
int SameDatabaseName(const KoString& a, const KoString& b, int flags);

// "LOCAL" for an empty server name, else the configuration's "<server>:host", by default the
// server name: the host both a connection and a registry lookup go by.
KoString HostOfServer(const KoString& server);
