#pragma once
// KoRoot: the one process-wide root of the database API, reached through KoBase::KOLU(). It owns
// the library's configuration and the client name; the database registries, the callbacks and
// the association chain join it with the database API.
#include <memory>

#include "kocore/kocore_export.h"
#include "kotypes/kostring.h"

class KoConfig;

class KOCORE_API KoRoot {
 public:
  // Use count 1, client name "client", the configuration read with its defaults.
  KoRoot();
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

  int UseCount() const { return useCount_; }
  const KoString& ClientName() const { return clientName_; }

 private:
  int useCount_ = 1;
  KoString clientName_;
  std::unique_ptr<KoConfig> config_;
};
