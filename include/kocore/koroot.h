#pragma once
// KoRoot: the one process-wide root of the database API, made by the first InitKOLU and reached
// through KoBase::KOLU(). It owns the library's configuration, the client name, the registries
// of open bases, dictionaries and workspaces, the application's two callbacks and the chain of
// association records through which compiled classes reach the databases. It hands out shared
// bases by server and name, so that one database is opened once per process.
#include <memory>

#include "kocore/kocore_export.h"
#include "kotypes/kostring.h"

class KoAssoc;
class KoBase;
class KoBaseList;
class KoBaseParts;
class KoConfig;
class KoDateTime;

using KoRepairLinkFunction = int (*)(KoString& server, KoString& name, int error);
using KoUserNameFunction = int (*)(KoString& name, KoString& password, int lastError);

// Admission bits of IsOpen by kind.
constexpr int KoIS_OPEN_BASE = 1;
constexpr int KoIS_OPEN_DICTIONARY = 2;
constexpr int KoIS_OPEN_WORKSPACE = 4;

class KOCORE_API KoRoot {
 public:
  // Use count 1, client name "client", the configuration read with its defaults, empty
  // registries, the default callbacks.
  KoRoot();
  // Deletes the registries' entries (handles bound to them read null) but neither closes nor
  // deletes the bases still registered: the application closes them first.
  ~KoRoot();
  KoRoot(const KoRoot&) = delete;
  KoRoot& operator=(const KoRoot&) = delete;

  // Configuration lookups: the value of the first matching entry, or the default.
  KoString GetConfigString(const KoString& key, const KoString& defaultValue);
  short GetConfigShort(const KoString& key, short defaultValue);
  // Reads the configuration again from path, unless the current one sets "ReloadConfigFile" 0.
  void SetConfigFile(const KoString& path);
  const KoString& GetConfigFileName() const;
  KoConfig* GetConfig() const { return config_.get(); }

  // Shared open: the registered base of the server and name with its use count raised, else a
  // new base connected and opened (mode 2, or the foreign-open mode while one is set). Answers
  // the use count or a negative code; on a failed connect or open base holds the new object,
  // which the caller disposes of.
  int GetBase(const KoString& server, const KoString& name, KoBase*& base);
  // One use less; the last closes, disconnects and deletes the base. The new count; 0 for null.
  int UngetBase(KoBase* base);
  int AddBase(KoBase* base);     // -2052 when registered
  int RemoveBase(KoBase* base);  // -502 when null or not registered
  // As GetBase and UngetBase, for dictionary databases on the dictionary registry (opened with
  // mode 1). The dictionary is handed out as the base it derives from.
  int GetDictionary(const KoString& server, const KoString& name, KoBase*& dictionary);
  int UngetDictionary(KoBase* dictionary);
  int AddDictionary(KoBase* dictionary);
  int RemoveDictionary(KoBase* dictionary);
  int AddWorkspace(KoBase* workspace);
  int RemoveWorkspace(KoBase* workspace);

  // 1 when an open registered base fits (stored into base when given, null first), else 0.
  unsigned short IsOpen(const KoDateTime& created, KoBase** base = nullptr);
  unsigned short IsOpen(const KoString& name, KoBase** base = nullptr);
  unsigned short IsOpen(const KoString& name, int kinds, KoBase** base = nullptr);
  unsigned short IsOpen(const KoString& server, const KoString& name, KoBase** base = nullptr);

  // The configuration's mapping of a database name (result preset to the default); for a
  // server other than "LOCAL" the answer of a base connected to it.
  int MapName(const KoString& server, const KoString& name, KoString& result);

  KoRepairLinkFunction SetRepairLink(KoRepairLinkFunction function);
  KoUserNameFunction SetUserNameFunction(KoUserNameFunction function);
  KoRepairLinkFunction GetRepairLink() const { return repairLink_; }
  KoUserNameFunction GetUserNameFunction() const { return userName_; }

  // The association chain: AddAssoc links a record behind the last one unless it is in the
  // chain already; RemoveAssoc unlinks it when present.
  void AddAssoc(KoAssoc* assoc);
  void RemoveAssoc(KoAssoc* assoc);
  KoAssoc* GetAssocChain() const { return assoc_; }

  // The open mode of a foreign open; 0xFFFF when none is in progress.
  void SetForeignOpenMode(unsigned short mode) { foreignOpenMode_ = mode; }

  int UseCount() const { return useCount_; }
  int AddUse() { return ++useCount_; }
  int DropUse() { return --useCount_; }
  const KoString& ClientName() const { return clientName_; }
  void SetClientName(const KoString& name) { clientName_ = name; }

  KoBaseList& Bases() const { return *bases_; }
  KoBaseList& Dictionaries() const { return *dictionaries_; }
  KoBaseList& Workspaces() const { return *workspaces_; }

  // What an open needs of the layers built on the database handle (database manager, class
  // binding, object manager); not owned. Answers the previous one.
  KoBaseParts* SetBaseParts(KoBaseParts* parts);
  KoBaseParts* GetBaseParts() const { return parts_; }

 private:
  int sharedOpen(bool dictionary, const KoString& server, const KoString& name, unsigned short mode, KoBase*& out);
  unsigned short isOpenIn(const KoBaseList& list, const KoString& name, KoBase** base) const;

  KoRepairLinkFunction repairLink_;
  KoUserNameFunction userName_;
  std::unique_ptr<KoBaseList> bases_;
  std::unique_ptr<KoBaseList> dictionaries_;
  std::unique_ptr<KoBaseList> workspaces_;
  KoAssoc* assoc_ = nullptr;
  int useCount_ = 1;
  KoString clientName_;
  std::unique_ptr<KoConfig> config_;
  unsigned short foreignOpenMode_ = 0xFFFF;
  std::unique_ptr<KoBaseParts> ownParts_;  // the library's own, in force unless replaced
  KoBaseParts* parts_ = nullptr;
};

// Starts the database API: the first call makes the root, later ones count. A given record
// becomes the head of the association chain (first call) or is appended; a given client name
// is copied. The use count, or -1 when the process-wide locks could not be set up.
KOCORE_API int InitKOLU(const char* clientName, KoAssoc* assoc);
// One use less; the last destroys the root. The remaining count, 0, or -2063 without a root.
KOCORE_API int DeinitKOLU();
