#pragma once
// KoDataFile: the data file of a database, the block file that holds its objects, whose first
// data block holds the database header (kodbheader.h). It works out the file's path, creates
// and opens it as the configuration and the database's open mode ask, refuses a database whose
// copy was interrupted, hands out object ids from ranges whose bound is written into the header
// before any id of the range is handed out, and keeps ids and header strings across an abort.
#include <cstdint>
#include <memory>
#include <vector>

#include "kotypes/kodate.h"
#include "kotypes/kodatetime.h"
#include "kotypes/koobjid.h"
#include "kotypes/kostring.h"
#include "block/blkhandle.h"

class KoBase;
class KoTxParticipant;
class KoDataFileParticipant;

// Status codes of the data file (API codes).
constexpr int kDfFolderNotCreated = -2019;
constexpr int kDfDictionaryFile = -2095;
constexpr int kDfCopyUnfinished = -2216;
constexpr int kDfBadCount = -2998;

// Kinds of data file.
constexpr int kDataFileReorganised = 2;  // the reorganisation output "objects.reo"

class KoDataFile {
 public:
  KoDataFile(KoBase* base, int kind);
  ~KoDataFile();
  KoDataFile(const KoDataFile&) = delete;
  KoDataFile& operator=(const KoDataFile&) = delete;

  int Create();
  int Open();
  int Close();
  int ReadHeader(KoObjId& bound);
  int WriteHeader(const KoObjId& bound);
  int ReserveIds(KoObjId& first, int16_t count);
  int ReturnIds(const KoObjId& first, int16_t count);
  int SetNextId(const KoObjId& id);
  void GetHeaderStrings(KoString& dictName, KoString& dictServer) const;
  int SetHeaderStrings(const KoString& dictName, const KoString& dictServer);
  uint32_t GetBaseDirBlock() const { return baseDirBlock_; }
  int SetBaseDirBlock(uint32_t blockId);
  // Writes the header again after the public fields below were changed.
  int RewriteHeader() { return WriteHeader(Bound()); }
  // The header flags (bit 0: one index file for all classes), written at once.
  int SetFlags(uint16_t flags);
  void GetVersionInfo(uint32_t& version, uint32_t& release, KoDate& buildDate) const;
  void GetBlockInfo(uint32_t& granuleSize, uint32_t& blockHeaderSize) const;
  // Registers the data file's participant behind the block file's own; next may be null.
  void AddParticipant(KoTxParticipant* next);
  int Flush();

  const KoString& Path() const { return path_; }
  BlkFile* File() const { return handle_ ? handle_->File() : nullptr; }
  uint32_t HeaderBlock() const { return headerBlock_; }
  uint16_t Flags() const { return flags_; }
  const KoObjId& NextId() const { return nextId_; }
  uint16_t Reserve() const { return reserve_; }

  // Reached directly by the database manager, which writes the header after changing them.
  KoDateTime creation{0, 0, 0, 0, 0, 0};
  KoDateTime dictTime{0, 0, 0, 0, 0, 0};
  KoDateTime parentTime{0, 0, 0, 0, 0, 0};
  KoString parentName;
  uint16_t versionNumbers[3] = {};

 private:
  friend class KoDataFileParticipant;
  void ComputePath(int kind);
  int ReadHeaderBlock(std::vector<uint8_t>& record);
  KoObjId Bound() const;
  void AbortTransaction();
  void DetachParticipant();

  KoBase* base_;
  std::unique_ptr<BlkHandle> handle_;
  KoString path_;
  uint32_t baseDirBlock_ = 0;
  uint32_t headerBlock_ = 0;
  uint32_t version_ = 0;
  uint32_t release_ = 0;
  KoDate buildDate_{0, 0, 0};
  KoString dictName_;
  KoString dictServer_;
  KoObjId nextId_;
  uint16_t flags_ = 0;
  uint16_t reserve_ = 0;
  bool raisedShortRefs_ = false;   // this file raised the type manager's short-reference switch
  KoDataFileParticipant* participant_ = nullptr;  // owned by the block file's chain
};

// The engine's build-date text ("Jun  4 1996") as a date: month by name (0 for an unknown
// name), day and year as numbers, a year below 100 counted from 1900.
KoDate parseBuildDate(const char* text);
