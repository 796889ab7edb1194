#pragma once
// KoBase: one database as the application sees it. It connects to the local files (or, in a
// server, is connected by it), opens or creates the database named by the application after
// mapping the name through the configuration, binds the application's compiled classes through
// the association chain, runs the login when the database has users, and owns what belongs to
// the open database: the database manager, the storage transaction manager, the nested
// application transaction and the exception manager.
//
// States: 0 not connected, 1 connected, 2 open. Every public operation holds koApiLock.
#include <cstdint>
#include <memory>

#include "kocore/kocore_export.h"
#include "kotypes/kodate.h"
#include "kotypes/kodatetime.h"
#include "kotypes/kostring.h"
#include "kotypes/kotypemgr.h"

class KoAssoc;
class KoBaseDirectory;
class KoBaseList;
class KoBaseTransaction;
class KoClassDict;
class KoClientId;
class KoDbManager;
class KoExcMgr;
class KoLockSpec;
class KoMgr;
class KoObjectDescTable;
class KoRef;
class KoRoot;
class KoTransactionMgr;
class KoWatchSpec;
struct KoFactoryTab;

// Bits of the open mode.
constexpr uint16_t KoOPEN_READONLY = 0x0001;
constexpr uint16_t KoOPEN_SHARED = 0x0004;
constexpr uint16_t KoOPEN_SHARED_WRITE = 0x0010;

// Bits of the option flags while maintenance runs.
constexpr uint16_t KoFLAG_MAINTENANCE = 0x0002;
constexpr uint16_t KoFLAG_CONVERT = 0x0004;
constexpr uint16_t KoFLAG_OLD_BLOCK_FORMAT = 0x0010;
constexpr uint16_t KoFLAG_UPDATE = 0x0020;
constexpr uint16_t KoFLAG_REINDEX = 0x0040;
constexpr uint16_t KoFLAG_CONVERT_ALL = 0x0080;
constexpr uint16_t KoFLAG_OLD_HEADER = 0x0100;
constexpr uint16_t KoFLAG_FAILED = 0x8000;

class KOCORE_API KoBase {
 public:
  static constexpr int kStateNotConnected = 0;
  static constexpr int kStateConnected = 1;
  static constexpr int kStateOpen = 2;
  static constexpr int kModeNone = 0;
  static constexpr int kModeLocal = 1;
  static constexpr int kModeServer = 2;
  static constexpr int kModeRemote = 3;

  // State 0, use count 1; the exception manager made; the root (when there is one) reads its
  // configuration again and gives "BeTypeSafe".
  KoBase();
  // Disconnects (closing first) a connected base.
  virtual ~KoBase();
  KoBase(const KoBase&) = delete;
  KoBase& operator=(const KoBase&) = delete;

  // The process-wide root; null before initialisation.
  static KoRoot*& KOLU();

  // "" (and any server whose "<server>:host" is "LOCAL") connects to the local files. -2063
  // without a root, -2009 when connected, -2007 when open; a remote host answers -2010 (no
  // connection to a server can be made from this build).
  virtual int Connect(const KoString& server);
  // Closes an open base first; -2010 when not connected.
  virtual int DisConnect();
  // Opens the database and binds the chain's classes to its dictionary. -2004 (no record fits
  // the dictionary) and -2073 (its stamp differs) leave the base open and unregistered for the
  // caller to close.
  virtual int Open(const KoString& name, unsigned short mode, KoClassDict* dict, KoAssoc* assoc);
  // Closes: open levels and storage transactions are aborted, the database manager closes.
  // -2008 when not open.
  virtual int Close();
  virtual int IsDictionary() { return 0; }
  // Creates the database (its folder and files) and opens it. When the association names a
  // dictionary that is open in this process, the database is made for it (its header names the
  // dictionary); otherwise the association is not consulted.
  virtual int Create(const KoString& name, unsigned short mode, KoAssoc* assoc);
  virtual int IsWorkspace() { return 0; }
  virtual void CheckForEvent() {}

  // The server engine's connection of a base it keeps for its clients: -2009 when connected,
  // -2007 when open. Disconnect: -2011 while open, -2010 when not connected.
  int ConnectServerSide(const KoString& server);
  int DisConnectServerSide();

  // result = the configuration's entry keyed by name (default: result as given); -2010 for a
  // server other than the connected one.
  int MapName(const KoString& server, const KoString& name, KoString& result);
  void GetDBVersion(uint32_t& first, uint32_t& second, KoDate& date);
  int GetCreationTime(KoDateTime& created);
  short GetNumClients();
  int GetClientName(KoString& name, KoClientId& id, short index);
  int GetCurrentUser(KoString& name, short& id);
  int BeginExternalBackup(const KoString& name);
  int EndExternalBackup(const KoString& name);
  // Owned copies; null clears.
  void SetDefaultLock(KoLockSpec* lock);
  KoLockSpec* GetDefaultLock() { return defaultLock_.get(); }
  void SetDefaultWatch(KoWatchSpec* watch);
  KoWatchSpec* GetDefaultWatch();
  // GetDefaultWatch for a caller that holds the API lock already (no second turn of the lock).
  KoWatchSpec* DefaultWatchUnderLock();

  // The nested application transaction; -2008 when the base is not open.
  int BeginTransaction();
  int CommitTransaction();
  int AbortTransaction();
  int TransactionLevel();
  KoBaseTransaction* Transaction() const { return baseTx_; }

  KoDbManager* GetDbManager() const { return dbMgr_; }
  KoMgr* GetKoMgr() const;
  KoObjectDescTable* GetObjectDescTable() const;
  KoClassDict* GetDictionary() const;
  KoExcMgr* GetExcMgr() const { return excMgr_.get(); }

  int GetState() const { return state_; }
  int GetMode() const { return mode_; }
  const KoString& GetHost() const { return host_; }
  const KoString& GetServerName() const { return serverName_; }
  const KoString& GetResolvedName() const { return resolvedName_; }
  const KoString& GetClientName() const { return clientName_; }
  int UseCount() const { return useCount_; }
  int AddUse() { return ++useCount_; }
  int DropUse() { return --useCount_; }

  // Storage, index and object-manager codes to API codes; both remember the raw code.
  int MapError(int code);
  int MapFileError(int code);
  int LastError() const { return lastError_; }

  // The local part of the open: the name as given is kept, mapped through the configuration
  // and made absolute; the open-file limit is set; the storage transaction manager is created,
  // replays a complete redo log of the folder and logs into it unless "RecoveryFile" is 0.
  // -2007 while the base is open.
  int _OpenLocal(const KoString& name, unsigned short mode);
  // Ends what _OpenLocal began: open storage transactions are aborted, the manager goes.
  void _CloseLocal();

  const KoString& GetDatabasePath() const { return databasePath_; }
  // "BeTypeSafe": object sets check the class of every element they take.
  int16_t GetTypeSafe() const { return typeSafe_; }
  const KoString& GetNameAsOpened() const { return nameAsOpened_; }
  unsigned short GetOpenMode() const { return openMode_; }
  uint16_t GetOptionFlags() const { return static_cast<uint16_t>(optionFlags_); }
  void SetOptionFlags(uint16_t flags) { optionFlags_ = static_cast<int16_t>(flags); }
  KoTransactionMgr* GetTransactionMgr() const { return txMgr_; }
  // Counts this base's opens: what was made under one open is not the next one's.
  uint32_t GetOpenCount() const { return openCount_; }
  KoTypeMgr& GetTypeMgr() { return typeMgr_; }

  // Foreign databases. ResolveRef brings a reference up to date (its block id completed from
  // the class's object-id index): 2090 for an object deleted or never stored, -2001 for a class
  // that is not persistent.
  int ResolveRef(KoRef& ref);
  // The database of the server and name: a child already opened through this base, else one
  // opened now (adopted as a child when this open made it); the root's repair-link callback may
  // correct the names of a failed open. Null on failure with the callback's answer (1 while a
  // retry runs) in *status.
  KoBase* GetForeignBase(const KoString& server, const KoString& name, int* status);
  // By directory id: the names first (-502 in *error for an unknown id).
  KoBase* GetForeignBase(short id, int* error);
  // 0 for null, this base or a base of the same server and name; else the directory's id of the
  // other base's names (assigned on first use); 0 when that fails.
  short GetForeignBaseId(KoBase* other);
  // The server and name of a directory id; -502 when no entry has it.
  int GetNames(short id, KoString& server, KoString& name);
  // Gives the child this base's default lock and watch and enters it: -2052 when present.
  int AdoptChild(KoBase* child);
  // Releases the children from the head; stops at the first one still used elsewhere and
  // answers its remaining use count, else 0.
  int CloseAllChildren();
  KoBaseDirectory* GetBaseDirectory() const { return directory_.get(); }

 protected:
  // A dictionary opens and binds the databases it creates.
  friend class KoClassDict;
  // The open shared by Open, Create and the maintenance calls: the local part, the database
  // manager, the application transaction and the manager's open; a failure leaves the base
  // connected with nothing of the open behind.
  int _Open(const KoString& name, unsigned short mode, int16_t create, KoClassDict* dict);
  virtual int OpenDescs(KoFactoryTab* table, unsigned short create);

  KoTransactionMgr* txMgr_ = nullptr;   // owned; null while not open
  int state_ = 0;                       // 0 not connected, 1 connected, 2 open
  int mode_ = 0;                        // 1 local files, 2 inside the server, 3 remote client
  int lastError_ = 0;
  unsigned short openMode_ = 0;
  int16_t optionFlags_ = 0;
  int16_t dbNumber_ = -1;
  int16_t typeSafe_ = 0;                // "BeTypeSafe"
  KoString resolvedName_;
  KoString databasePath_;
  KoString nameAsOpened_;
  int16_t useCount_ = 1;
  uint32_t openCount_ = 0;
  KoTypeMgr typeMgr_;
  KoBaseTransaction* baseTx_ = nullptr;  // owned; null while not open
  KoDbManager* dbMgr_ = nullptr;         // owned; null while not open
  std::unique_ptr<KoExcMgr> excMgr_;
  std::unique_ptr<KoLockSpec> defaultLock_;
  std::unique_ptr<KoWatchSpec> defaultWatch_;
  KoString serverName_;
  KoString host_;
  KoString clientName_;
  std::unique_ptr<KoBaseDirectory> directory_;
  std::unique_ptr<KoBaseList> children_;

 private:
  KoClassDict* dictionaryOf(const KoAssoc* assoc);
  int loginLoop();
  // Checks that the files the redo log must cover lie inside the database folder.
  int checkLoggedPaths();
  void undoOpen();
  // Ends an open: keepCreated 0 also removes what this open's create made.
  int closeOpen(int keepCreated);
  // Lets go of the manager before deleting it, so that what its end destroys finds the base
  // without one.
  void dropManager();
};
