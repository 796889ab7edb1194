#pragma once
// KoIndexFileHost: what a local bucket asks of its database manager about index files: open
// (or make) the file of its storage name, give it back, and where it lies. With one index file
// shared by all classes every bucket is handed the same file, which stays open until the
// database closes.
#include <cstdint>

class KoString;
class KoTxIndexFile;

class KoIndexFileHost {
 public:
  virtual ~KoIndexFileHost() = default;
  // create is set on return when the file was made. Errors as KoBase::MapFileError.
  virtual int OpenIndexFile(const KoString& name, int16_t& create, KoTxIndexFile*& file) = 0;
  // file is null afterwards.
  virtual int CloseIndexFile(const KoString& name, KoTxIndexFile*& file) = 0;
  virtual void GetIndexFilePath(const KoString& name, KoString& folder, KoString& file) = 0;
  virtual int SharedIndexFile() const = 0;
};
