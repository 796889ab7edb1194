#include "api/kobase.h"

#include <string>

#include "kocore/vio.h"
#include "kopf/file.h"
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

}  // namespace

KoRoot*& KoBase::KOLU() { return root; }

// Every new database object reads the configuration again (unless it says "ReloadConfigFile"
// 0), so that a changed file takes effect at the next open.
KoBase::KoBase() {
  KoRoot* r = KOLU();
  if (!r) return;
  std::string full = kopf::absolutePath(r->GetConfigFileName().StrGet());
  r->SetConfigFile(KoString(full.c_str()));
  typeSafe_ = r->GetConfigShort(kKeyTypeSafe, 0);
}

KoBase::~KoBase() { _CloseLocal(); }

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
  int recovered = KoLocalTransactionMgr::Recover(full.c_str());
  if (recovered < 0 && recovered != kNoLog) return MapFileError(recovered);
  auto* manager = new KoLocalTransactionMgr();
  manager->SetLogPath(full.c_str());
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
