#pragma once
// KoBase: one database as the application sees it. This is the part of the handle that the
// storage engine relies on: its names, its open mode and option flags, its storage transaction
// manager, its type manager and the mapping of storage codes to API codes.
#include <cstdint>

#include "kocore/kocore_export.h"
#include "kotypes/kostring.h"
#include "kotypes/kotypemgr.h"

class KoRoot;
class KoTransactionMgr;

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
  KoBase();
  virtual ~KoBase();
  KoBase(const KoBase&) = delete;
  KoBase& operator=(const KoBase&) = delete;

  // The process-wide root; null before initialisation.
  static KoRoot*& KOLU();

  virtual int IsDictionary() { return 0; }
  virtual int IsWorkspace() { return 0; }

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
  const KoString& GetNameAsOpened() const { return nameAsOpened_; }
  unsigned short GetOpenMode() const { return openMode_; }
  uint16_t GetOptionFlags() const { return static_cast<uint16_t>(optionFlags_); }
  void SetOptionFlags(uint16_t flags) { optionFlags_ = static_cast<int16_t>(flags); }
  KoTransactionMgr* GetTransactionMgr() const { return txMgr_; }
  KoTypeMgr& GetTypeMgr() { return typeMgr_; }

 protected:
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
  KoTypeMgr typeMgr_;
};
