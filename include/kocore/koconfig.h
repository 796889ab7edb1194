#pragma once
// KoConfig: the configuration file "kolu.cfg" (or the one the environment names), read once
// at construction into its KEY = VALUE entries in file order, answering typed lookups with
// defaults. The first matching entry in file order decides. With KOWILDCARDS set in the
// environment, the keys of the file are regular expressions searched for in the asked key.
//
// Environment: KOINIFILE replaces the file name; KOPATH lists places to search (split at
// ':'); KOCONFIG_21 also searches PATH and retries the configured name when KOINIFILE's file
// is missing. KOINIFILE, KOPATH and PATH are read at every construction, KOCONFIG_21 and
// KOWILDCARDS once per process. A variable set to the empty text counts as unset.
//
// A KoConfig never changes after construction; lookups never fail.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "kocore/kocore_export.h"
#include "kotypes/kostring.h"

struct KoConfigEntry;

// The state a configuration was read into.
enum KoConfigStatus : int {
  kConfigComplete = 0,     // the whole file was read
  kConfigNotFound = 2,     // no readable file was found, or it could not be opened
  kConfigSyntaxError = 3,  // reading stopped at a syntax error; earlier entries stay
  kConfigBadKey = 4,       // a key is not a valid regular expression; reading went on
};

inline constexpr char kConfigDefaultFileName[] = "kolu.cfg";
inline constexpr char kConfigDefaultFolder[] = ".";

class KOCORE_API KoConfig {
 public:
  // Searches for "kolu.cfg" and reads it.
  KoConfig();
  // A non-empty file replaces the file name and a non-empty folder the folder searched.
  KoConfig(const KoString& file, const KoString& folder);
  ~KoConfig();
  KoConfig(const KoConfig&) = delete;
  KoConfig& operator=(const KoConfig&) = delete;

  // The value of the first matching entry; the default when none matches.
  KoString GetString(const KoString& key, const KoString& defaultValue) const;
  KoString GetString(const KoString& key) const;  // empty when none matches
  int16_t GetShort(const KoString& key, int16_t defaultValue) const;
  int32_t GetLong(const KoString& key, int32_t defaultValue) const;
  double GetDouble(const KoString& key, double defaultValue) const;

  int GetStatus() const { return status_; }
  // The path that was read, or the configured file name when none was found.
  const KoString& GetFileName() const { return fileName_; }
  const KoString& GetFolder() const { return folder_; }
  int GetEntryCount() const { return static_cast<int>(entries_.size()); }

 private:
  void SearchAndRead();
  bool SearchFor(const char* name);
  void Read(int file);  // a platform file handle
  const KoConfigEntry* Find(const KoString& key) const;

  KoString fileName_;
  KoString folder_;
  int status_ = kConfigComplete;
  std::vector<std::unique_ptr<KoConfigEntry>> entries_;  // file order
};
