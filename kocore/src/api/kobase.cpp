#include "api/kobase.h"

#include <cassert>
#include <string>
#include <string_view>

#include "api/kobasedir.h"
#include "api/kobaselist.h"
#include "api/kobaseparts.h"
#include "dict/koclassdict.h"
#include "kocore/koassoc.h"
#include "kocore/kobasetransaction.h"
#include "kocore/kocritsect.h"
#include "kocore/koexcmgr.h"
#include "kocore/kolockwatch.h"
#include "kocore/konote.h"
#include "kocore/vio.h"
#include "kopf/file.h"
#include "object/kodbmgr.h"
#include "tx/kotxmgr.h"

namespace {

constinit KoRoot* root = nullptr;

constexpr short kDefaultMaxOpenFiles = 255;
constexpr const char* kKeyMaxOpenFiles = "MaxOpenFiles";
constexpr const char* kKeyRecoveryFile = "RecoveryFile";
constexpr const char* kKeyTypeSafe = "BeTypeSafe";
constexpr int kNoLog = -1;  // Recover: there was no log in the folder
constexpr int kApiAlreadyOpen = -2007;

// API codes of the mapping tables.
constexpr int kApiNotFound = -2005;
constexpr int kApiInvalidObject = -2017;
constexpr int kApiNoMemory = -2030;
constexpr int kApiAccess = -2032;
constexpr int kApiDiskFull = 2034;
constexpr int kApiDiskFullError = -2034;
constexpr int kApiBadData = -2099;
constexpr int kApiNoRights = -2040;

// Status codes of the handle.
constexpr int kApiNoAssoc = -2004;
constexpr int kApiSeekEnd = -2005;
constexpr int kApiNotOpen = -2008;
constexpr int kApiConnected = -2009;
constexpr int kApiNotConnected = -2010;
constexpr int kApiStillOpen = -2011;
constexpr int kApiNoRoot = -2063;
constexpr int kApiLoginFailed = -2309;
constexpr int kApiLoginRequired = 2308;
constexpr int kApiLoggedOutside = -2096;  // a logged file configured outside the database folder

constexpr const char* kKeyCacheCount = "BufCacheCount";
constexpr short kDefaultCacheCount = 1;
constexpr int kActionLogGrowth = 100;
constexpr const char* kDataPathKeySuffix = "::DataFilePath";
constexpr const char* kIndexPathKeySuffix = "::IndexFilePath";
constexpr char kDictPathHere = '.';  // a dictionary path beginning so stands for the name opened
constexpr int kUserNameTryLogin = 1;  // user-name answers up to this one ask for a login
constexpr unsigned short kCreateNew = 1;

// The classes a new database binds: none (the terminating entry alone).
constinit KoFactoryTab noClasses[1] = {};

KoBaseParts* parts() {
  KoRoot* r = KoBase::KOLU();
  return r ? r->GetBaseParts() : nullptr;
}

// A path that lies inside the folder (or is the folder) without stepping out through "..".
bool insideFolder(const std::string& folder, const std::string& path) {
  std::string prefix = folder;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  std::string rest;
  if (path == prefix) return true;
  if (path.compare(0, prefix.size() + 1, prefix + "/") != 0) return false;
  rest = path.substr(prefix.size() + 1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    if (rest.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

KoRoot*& KoBase::KOLU() { return root; }

// Every new database object reads the configuration again (unless it says "ReloadConfigFile"
// 0), so that a changed file takes effect at the next open.
KoBase::KoBase()
    : excMgr_(std::make_unique<KoExcMgr>(this)),
      directory_(std::make_unique<KoBaseDirectory>()),
      children_(std::make_unique<KoBaseList>()) {
  KoRoot* r = KOLU();
  if (!r) return;
  std::string full = kopf::absolutePath(r->GetConfigFileName().StrGet());
  r->SetConfigFile(KoString(full.c_str()));
  typeSafe_ = r->GetConfigShort(kKeyTypeSafe, 0);
}

KoBase::~KoBase() {
  KoCritSectGuard guard(koApiLock);
  if (state_ != kStateNotConnected) DisConnect();
  _CloseLocal();
}

int KoBase::Connect(const KoString& server) {
  KoCritSectGuard guard(koApiLock);
  KoRoot* r = KOLU();
  if (!r) return kApiNoRoot;
  if (state_ == kStateConnected) return kApiConnected;
  if (state_ == kStateOpen) return kApiAlreadyOpen;
  if (clientName_.Length() == 0) clientName_ = r->ClientName();
  KoString host = HostOfServer(server);
  // The remote client side is not part of this build: no connection to a server can be made.
  if (std::string_view(host.StrGet()) != "LOCAL") return kApiNotConnected;
  serverName_ = server;
  host_ = host;
  mode_ = kModeLocal;
  state_ = kStateConnected;
  return 0;
}

int KoBase::DisConnect() {
  KoCritSectGuard guard(koApiLock);
  if (state_ == kStateOpen) Close();
  if (state_ == kStateNotConnected) return kApiNotConnected;
  state_ = kStateNotConnected;
  host_ = KoString();
  return 0;
}

int KoBase::ConnectServerSide(const KoString& server) {
  KoCritSectGuard guard(koApiLock);
  if (state_ == kStateConnected) return kApiConnected;
  if (state_ == kStateOpen) return kApiAlreadyOpen;
  serverName_ = server;
  host_ = KoString("LOCAL");
  mode_ = kModeServer;
  state_ = kStateConnected;
  return 0;
}

int KoBase::DisConnectServerSide() {
  KoCritSectGuard guard(koApiLock);
  if (state_ == kStateOpen) return kApiStillOpen;
  if (state_ == kStateNotConnected) return kApiNotConnected;
  state_ = kStateNotConnected;
  host_ = KoString();
  return 0;
}

int KoBase::checkLoggedPaths() {
  if (configShort(kKeyRecoveryFile, 1) == 0) return 0;
  std::string folder = databasePath_.StrGet();
  for (const char* suffix : {kDataPathKeySuffix, kIndexPathKeySuffix}) {
    std::string value = configString(nameAsOpened_ + KoString(suffix), KoString()).StrGet();
    if (value.empty()) continue;
    std::string path = value[0] == '/' ? value : folder + "/" + value;
    // The redo log names its files relative to the folder: a file elsewhere would fail only at
    // the first commit, after the application's work.
    if (!insideFolder(folder, path)) return kApiLoggedOutside;
  }
  return 0;
}

void KoBase::dropManager() {
  KoDbManager* manager = dbMgr_;
  dbMgr_ = nullptr;
  state_ = kStateConnected;
  delete manager;
}

void KoBase::undoOpen() {
  dropManager();
  delete baseTx_;
  baseTx_ = nullptr;
  _CloseLocal();
  state_ = kStateConnected;
}

int KoBase::_Open(const KoString& name, unsigned short mode, int16_t create, KoClassDict* dict) {
  if (state_ == kStateNotConnected) return kApiNotConnected;
  if (state_ == kStateOpen) return kApiAlreadyOpen;
  int connectedMode = mode_;
  int rc = _OpenLocal(name, mode);
  if (rc != 0) return rc;
  mode_ = connectedMode;
  rc = checkLoggedPaths();
  if (rc != 0) {
    _CloseLocal();
    return rc;
  }
  KoBaseParts* p = parts();
  dbMgr_ = p ? p->MakeDbManager(*this, mode_, configShort(kKeyCacheCount, kDefaultCacheCount)) : nullptr;
  if (!dbMgr_) {
    _CloseLocal();
    return kBasePartsMissing;
  }
  baseTx_ = new KoBaseTransaction(this, kActionLogGrowth);
  state_ = kStateOpen;
  ++openCount_;
  rc = dbMgr_->Open(dict, create);
  // The foreign-database directory is read without its lock, as every open does. A damaged
  // record leaves the directory empty and the base usable: every change rereads the record
  // first and is refused, so the record is never overwritten.
  if (rc == 0) {
    rc = directory_->LoadFromBase(this, KoBDL_RELEASE);
    if (rc == KoBD_DAMAGED) rc = 0;
    if (rc != 0) {
      dbMgr_->Close();
      dbMgr_->EndCreate(create == 0);
    }
  }
  if (rc != 0) {
    undoOpen();
    return rc;
  }
  return 0;
}

int KoBase::OpenDescs(KoFactoryTab* table, unsigned short create) {
  KoBaseParts* p = parts();
  return p ? p->OpenApplicationClasses(*this, table, create) : kBasePartsMissing;
}

int KoBase::loginLoop() {
  if (mode_ == kModeServer) return kApiLoginRequired;
  KoRoot* r = KOLU();
  KoString user;
  KoString password;
  int last = 0;
  for (;;) {
    int answer = r->GetUserNameFunction() ? r->GetUserNameFunction()(user, password, last) : kApiLoginFailed;
    if (answer < 0 || answer > kUserNameTryLogin) return kApiLoginFailed;
    last = dbMgr_->Login(user, password);
    if (last == 0) return 0;
  }
}

int KoBase::Open(const KoString& name, unsigned short mode, KoClassDict* dict, KoAssoc* assoc) {
  KoCritSectGuard guard(koApiLock);
  KoRoot* r = KOLU();
  if (!r) return kApiNoRoot;
  int opened = _Open(name, mode, 0, dict);
  if (opened < 0) return opened;
  KoString dictPath;
  KoString dictServer;
  KoDateTime dictTime{0, 0, 0, 0, 0, 0};
  dbMgr_->GetHeaderStrings(dictPath, dictServer, dictTime);
  if (dictPath.StrGet()[0] == kDictPathHere) dictPath = name;
  int error = 0;
  KoFactoryTab* table = FindAssocFactoryTab(assoc, dictPath.StrGet(), &dictTime, &error);
  // Both leave the database open and unregistered: the caller closes it.
  if (error != 0) return error;
  if (!table) return kApiNoAssoc;
  int rc = r->AddBase(this);
  if (rc != 0) return rc;
  rc = OpenDescs(table, 0);
  if (rc != 0) {
    if (rc < 0) r->RemoveBase(this);
    return rc;
  }
  if (opened == kApiLoginRequired || dbMgr_->IsAuthorizationEnabled()) {
    rc = loginLoop();
    if (rc == kApiLoginFailed) {
      Close();
      return rc;
    }
  }
  if (rc < 0) r->RemoveBase(this);
  return rc;
}

// The open dictionary an association names (the file-name part of its path, as the binding of
// factory tables compares it); null when none is open.
KoClassDict* KoBase::dictionaryOf(const KoAssoc* assoc) {
  KoRoot* r = KOLU();
  if (!r || !assoc || !assoc->DictName()) return nullptr;
  for (const auto& item : r->Dictionaries().Entries()) {
    KoBase* b = item->base;
    if (!b || b == this || item->state != kStateOpen || b->GetState() != kStateOpen || !b->IsDictionary()) continue;
    std::string path = b->GetNameAsOpened().StrGet();
    size_t slash = path.find_last_of("/\\");
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = file.rfind('.');
    if (dot != std::string::npos && dot != 0) file.resize(dot);
    if (file == assoc->DictName()) return static_cast<KoClassDict*>(b);
  }
  return nullptr;
}

int KoBase::Create(const KoString& name, unsigned short mode, KoAssoc* assoc) {
  KoCritSectGuard guard(koApiLock);
  KoRoot* r = KOLU();
  if (!r) return kApiNoRoot;
  if (state_ == kStateNotConnected) return kApiNotConnected;
  if (state_ == kStateOpen) return kApiAlreadyOpen;
  // A database whose association names an open dictionary is made for that dictionary: its
  // header names the dictionary, so that a later open finds it.
  if (KoClassDict* dict = dictionaryOf(assoc)) {
    return dict->CreateInto(*this, name, mode, dict->GetDatabasePath(), KoString());
  }
  int rc = _Open(name, mode, kCreateNew, nullptr);
  if (rc != 0) return rc;
  rc = r->AddBase(this);
  if (rc == 0) rc = OpenDescs(noClasses, kCreateNew);
  // A failed create leaves the folder as it found it, so that it can be tried again.
  if (rc < 0) {
    closeOpen(0);
    return rc;
  }
  dbMgr_->EndCreate(1);
  return rc;
}

int KoBase::Close() {
  KoCritSectGuard guard(koApiLock);
  if (state_ != kStateOpen) return kApiNotOpen;
  return closeOpen(1);
}

int KoBase::closeOpen(int keepCreated) {
  assert(state_ == kStateOpen);
  assert(baseTx_ && dbMgr_ && txMgr_);
  // Foreign databases opened through this one go first: their references led here.
  CloseAllChildren();
  // Open levels go first, while the object manager their actions belong to still exists.
  while (baseTx_->Level() > 0) baseTx_->Abort();
  delete baseTx_;
  baseTx_ = nullptr;
  while (txMgr_->nesting() > 0) txMgr_->Abort(0);
  int rc = dbMgr_->Close();
  dbMgr_->EndCreate(keepCreated);
  dropManager();
  _CloseLocal();
  if (KoRoot* r = KOLU()) r->RemoveBase(this);
  return rc;
}

int KoBase::MapName(const KoString& server, const KoString& name, KoString& result) {
  KoCritSectGuard guard(koApiLock);
  result = configString(name, result);
  if (server.Length() == 0) return 0;
  if (state_ == kStateNotConnected || std::string_view(server.StrGet()) != serverName_.StrGet())
    return kApiNotConnected;
  return 0;
}

void KoBase::GetDBVersion(uint32_t& first, uint32_t& second, KoDate& date) {
  KoCritSectGuard guard(koApiLock);
  if (dbMgr_) dbMgr_->GetDBVersion(first, second, date);
}

int KoBase::GetCreationTime(KoDateTime& created) {
  KoCritSectGuard guard(koApiLock);
  return dbMgr_ ? dbMgr_->GetCreation(created) : kApiNotOpen;
}

short KoBase::GetNumClients() {
  KoCritSectGuard guard(koApiLock);
  return state_ == kStateOpen ? 1 : 0;
}

int KoBase::GetClientName(KoString& name, KoClientId& id, short index) {
  KoCritSectGuard guard(koApiLock);
  if (state_ != kStateOpen) return kApiNotOpen;
  if (index > 0) return kApiSeekEnd;
  name = KoString();
  id = KoClientId();
  return 0;
}

int KoBase::GetCurrentUser(KoString& name, short& id) {
  KoCritSectGuard guard(koApiLock);
  if (!dbMgr_) return kApiNotOpen;
  int16_t user = 0;
  int rc = dbMgr_->GetLoginUser(name, user);
  id = user;
  return rc;
}

int KoBase::BeginExternalBackup(const KoString&) {
  KoCritSectGuard guard(koApiLock);
  KoLocalTransactionMgr* manager = state_ == kStateOpen ? localTransactionMgr(*this) : nullptr;
  return manager ? manager->SetExternalBackup(1) : kApiNotOpen;
}

int KoBase::EndExternalBackup(const KoString&) {
  KoCritSectGuard guard(koApiLock);
  KoLocalTransactionMgr* manager = state_ == kStateOpen ? localTransactionMgr(*this) : nullptr;
  return manager ? manager->SetExternalBackup(0) : kApiNotOpen;
}

void KoBase::SetDefaultLock(KoLockSpec* lock) {
  KoCritSectGuard guard(koApiLock);
  defaultLock_.reset(lock ? new KoLockSpec(*lock) : nullptr);
}

void KoBase::SetDefaultWatch(KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  defaultWatch_.reset(watch ? new KoWatchSpec(*watch) : nullptr);
}

KoWatchSpec* KoBase::GetDefaultWatch() {
  KoCritSectGuard guard(koApiLock);
  return DefaultWatchUnderLock();
}

KoWatchSpec* KoBase::DefaultWatchUnderLock() {
  if (defaultWatch_) defaultWatch_->target = 0;
  return defaultWatch_.get();
}

int KoBase::BeginTransaction() {
  KoCritSectGuard guard(koApiLock);
  return baseTx_ ? baseTx_->Begin() : kApiNotOpen;
}

int KoBase::CommitTransaction() {
  KoCritSectGuard guard(koApiLock);
  return baseTx_ ? baseTx_->Commit() : kApiNotOpen;
}

int KoBase::AbortTransaction() {
  KoCritSectGuard guard(koApiLock);
  return baseTx_ ? baseTx_->Abort() : kApiNotOpen;
}

int KoBase::TransactionLevel() {
  KoCritSectGuard guard(koApiLock);
  return baseTx_ ? baseTx_->Level() : 0;
}

KoMgr* KoBase::GetKoMgr() const { return dbMgr_ ? dbMgr_->GetKoMgr() : nullptr; }
KoObjectDescTable* KoBase::GetObjectDescTable() const { return dbMgr_ ? dbMgr_->GetObjectDescTable() : nullptr; }
KoClassDict* KoBase::GetDictionary() const { return dbMgr_ ? dbMgr_->GetDictionary() : nullptr; }

int KoBase::MapError(int code) {
  lastError_ = code;
  switch (code) {
    case 313: case 1701: return kApiDiskFull;
    case 1401: case 1402: case 1501: case 1502: return kApiNotFound;
    case -2018: case -324: return kApiInvalidObject;
    case -1707: case -1701: case -332: case -314: return kApiAccess;
    case -1706: case -313: return kApiDiskFullError;
    case -1602: case -1601: return -2016;
    case -1511: case -1507: case -1506: case -331: case -326: case -325: return kApiBadData;
    case -1502: return -2028;
    case -1501: return -2026;
    case -1001: case -322: return kApiNoMemory;
    case -305: return kApiNoRights;
    default: return code;
  }
}

int KoBase::MapFileError(int code) {
  lastError_ = code;
  switch (code) {
    case 313: case 1701: return kApiDiskFull;
    case -2018: return kApiInvalidObject;
    case -1712: case -1708: case -1707: case -316: case -314:
    case -309: case -308: case -307: case -306: case -305: return kApiAccess;
    case -1711: case -312: return -2033;
    case -1706: case -313: return kApiDiskFullError;
    case -1705: case -301: return -2035;
    case -1704: case -304: case -303: case -302: return -2031;
    case -1703: return -2036;
    case -1702: return -2020;
    case -1001: case -322: return kApiNoMemory;
    case -333: return -2038;
    case -332: return -2039;
    default: return code;
  }
}

int KoBase::_OpenLocal(const KoString& name, unsigned short mode) {
  // The open's files log through its manager and may sit inside its transactions: a second open
  // must not take either from under them.
  if (txMgr_) return kApiAlreadyOpen;
  nameAsOpened_ = name;
  vioSetMaxOpenFiles(configShort(kKeyMaxOpenFiles, kDefaultMaxOpenFiles));
  openMode_ = mode;
  KoString mapped = configString(name, name);
  std::string full = kopf::absolutePath(mapped.StrGet());
  resolvedName_ = full.c_str();
  databasePath_ = resolvedName_;
  // A complete log that cannot be replayed holds the only good copy of a commit: the database
  // must not be opened over it.
  const char* logName = IsDictionary() ? kDictionaryRedoLogName : kRedoLogName;
  int recovered = KoLocalTransactionMgr::Recover(full.c_str(), logName);
  if (recovered < 0 && recovered != kNoLog) return MapFileError(recovered);
  auto* manager = new KoLocalTransactionMgr();
  manager->SetLogPath(full.c_str(), logName);
  // The redo log is on unless the configuration turns it off: without it a crash during a commit
  // can leave blocks half written.
  if (configShort(kKeyRecoveryFile, 1) != 0) manager->SetRecoveryFile(1);
  txMgr_ = manager;
  mode_ = 1;
  return 0;
}

void KoBase::_CloseLocal() {
  if (!txMgr_) return;
  while (txMgr_->nesting() > 0) txMgr_->Abort(0);
  delete txMgr_;
  txMgr_ = nullptr;
}

KoLocalTransactionMgr* localTransactionMgr(const KoBase& base) {
  return dynamic_cast<KoLocalTransactionMgr*>(base.GetTransactionMgr());
}

KoString configString(const KoString& key, const KoString& defaultValue) {
  KoRoot* r = KoBase::KOLU();
  return r ? r->GetConfigString(key, defaultValue) : defaultValue;
}

short configShort(const KoString& key, short defaultValue) {
  KoRoot* r = KoBase::KOLU();
  return r ? r->GetConfigShort(key, defaultValue) : defaultValue;
}
