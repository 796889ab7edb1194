// Configuration file: search, reading and lookups.
#include "kocore/koconfig.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "koconfigscan.h"
#include "koconfigsearch.h"
#include "kocore/kocritsect.h"
#include "kopf/env.h"
#include "kopf/file.h"
#include "koregexp.h"

struct KoConfigEntry {
  KoConfigEntry(const char* keyText, const char* valueText)
      : key(keyText), value(valueText), pattern(keyText) {}
  KoString key;
  KoString value;
  KoRegExp pattern;  // compiled whether or not wildcards are on
};

namespace {

const char* environmentValue(const char* name) {
  const char* value = kopf::envValue(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The two switches read once per process: the first configuration read fixes them.
struct ConfigSwitches {
  bool searchPath;  // KOCONFIG_21
  bool wildcards;   // KOWILDCARDS
};

const ConfigSwitches& configSwitches() {
  static const ConfigSwitches switches{environmentValue("KOCONFIG_21") != nullptr,
                                       environmentValue("KOWILDCARDS") != nullptr};
  return switches;
}

// The number at the start of text as the C library's atol reads it, kept to 32 bits: a value
// out of range reads as the nearest limit rather than being undefined.
int32_t leadingNumber(const char* text) {
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

constexpr int kReadAccess = 4;  // access-test mode: read permission

// Closes the configuration file however the read ends; a failed close loses nothing read.
struct ConfigFile {
  kopf::FileHandle handle = kopf::kNoFile;
  ~ConfigFile() {
    if (handle != kopf::kNoFile) (void)kopf::closeFile(handle);
  }
};

}  // namespace

std::string koConfigCandidate(const std::string& place, const std::string& name) {
  if (place.empty()) return name;
  std::string base = place;
  if (kopf::isFolder(base.c_str())) {
    if (base.back() == '/' || base.back() == '\\') base.pop_back();
  } else {
    size_t cut = base.find_last_of("/\\");
    base = cut == std::string::npos ? std::string() : base.substr(0, cut);
  }
  return base + "/" + name;
}

std::vector<std::string> koConfigSplitList(const char* list) {
  std::vector<std::string> places;
  if (list == nullptr) return places;
  const char* start = list;
  for (const char* p = list;; ++p) {
    if (*p == ':' || *p == '\0') {
      places.emplace_back(start, static_cast<size_t>(p - start));
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  return places;
}

KoConfig::KoConfig() : fileName_(kConfigDefaultFileName), folder_(kConfigDefaultFolder) { SearchAndRead(); }

KoConfig::KoConfig(const KoString& file, const KoString& folder)
    : fileName_(!file ? KoString(kConfigDefaultFileName) : file),
      folder_(!folder ? KoString(kConfigDefaultFolder) : folder) {
  SearchAndRead();
}

KoConfig::~KoConfig() = default;

void KoConfig::SearchAndRead() {
  KoCritSectGuard lock(koApiLock);
  const std::string configured = fileName_.StrGet();
  const char* iniFile = environmentValue("KOINIFILE");
  const std::string lookedFor = iniFile != nullptr ? iniFile : configured;
  if (SearchFor(lookedFor.c_str())) return;
  if (configSwitches().searchPath && lookedFor != configured && SearchFor(configured.c_str())) return;
  status_ = kConfigNotFound;
}

// Tries the places in order; the first candidate that exists with read permission decides.
bool KoConfig::SearchFor(const char* name) {
  std::vector<std::string> candidates{name};
  for (const std::string& place : koConfigSplitList(environmentValue("KOPATH")))
    candidates.push_back(koConfigCandidate(place, name));
  candidates.push_back(koConfigCandidate(folder_.StrGet(), name));
  if (configSwitches().searchPath)
    for (const std::string& place : koConfigSplitList(environmentValue("PATH")))
      candidates.push_back(koConfigCandidate(place, name));

  for (const std::string& candidate : candidates) {
    if (kopf::checkAccess(candidate.c_str(), kReadAccess) != 0) continue;
    fileName_ = candidate.c_str();
    // A folder, a FIFO or a device passes the access test but is no configuration file: the
    // open refuses it at once (a FIFO would otherwise wait for a writer for ever).
    kopf::FileOptions options;
    options.share = kopf::FileShare::readWrite;
    ConfigFile file;
    file.handle = kopf::openFile(candidate.c_str(), options, nullptr);
    if (file.handle == kopf::kNoFile) {
      status_ = kConfigNotFound;
      return true;
    }
    status_ = kConfigComplete;
    Read(file.handle);
    return true;
  }
  return false;
}

void KoConfig::Read(kopf::FileHandle file) {
  using Kind = KoConfigScanner::Kind;
  KoConfigScanner scanner(file);
  for (;;) {
    Kind kind = scanner.Next();
    if (kind == Kind::kEnd) break;
    // The key must be a real token (an empty quoted one is not), and not "=".
    if (kind != Kind::kToken || scanner.length() == 0 || std::strcmp(scanner.text(), "=") == 0) {
      status_ = kConfigSyntaxError;
      return;
    }
    std::string key(scanner.text(), scanner.length());
    if (scanner.Next() != Kind::kToken || std::strcmp(scanner.text(), "=") != 0) {
      status_ = kConfigSyntaxError;
      return;
    }
    if (scanner.Next() != Kind::kToken || scanner.length() == 0 || std::strcmp(scanner.text(), "=") == 0) {
      status_ = kConfigSyntaxError;
      return;
    }
    auto entry = std::make_unique<KoConfigEntry>(key.c_str(), scanner.text());
    if (!entry->pattern.IsCompiled()) status_ = kConfigBadKey;
    entries_.push_back(std::move(entry));
  }
  // A read error is not the end of the file: what follows it was never seen.
  if (scanner.failed()) status_ = kConfigSyntaxError;
}

const KoConfigEntry* KoConfig::Find(const KoString& key) const {
  const bool wildcards = configSwitches().wildcards;
  const char* asked = key.StrGet();
  for (const std::unique_ptr<KoConfigEntry>& entry : entries_) {
    if (wildcards) {
      if (entry->pattern.IsCompiled() && entry->pattern.Exec(asked, 1)) return entry.get();
    } else if (std::strcmp(entry->key.StrGet(), asked) == 0) {
      return entry.get();
    }
  }
  return nullptr;
}

KoString KoConfig::GetString(const KoString& key, const KoString& defaultValue) const {
  KoCritSectGuard lock(koApiLock);
  const KoConfigEntry* entry = Find(key);
  return entry != nullptr && !!entry->value ? entry->value : defaultValue;
}

KoString KoConfig::GetString(const KoString& key) const {
  KoCritSectGuard lock(koApiLock);
  const KoConfigEntry* entry = Find(key);
  return entry != nullptr ? entry->value : KoString();
}

int16_t KoConfig::GetShort(const KoString& key, int16_t defaultValue) const {
  KoCritSectGuard lock(koApiLock);
  const KoConfigEntry* entry = Find(key);
  return entry != nullptr ? static_cast<int16_t>(leadingNumber(entry->value.StrGet())) : defaultValue;
}

int32_t KoConfig::GetLong(const KoString& key, int32_t defaultValue) const {
  KoCritSectGuard lock(koApiLock);
  const KoConfigEntry* entry = Find(key);
  return entry != nullptr ? leadingNumber(entry->value.StrGet()) : defaultValue;
}

double KoConfig::GetDouble(const KoString& key, double defaultValue) const {
  KoCritSectGuard lock(koApiLock);
  const KoConfigEntry* entry = Find(key);
  return entry != nullptr ? std::atof(entry->value.StrGet()) : defaultValue;
}
