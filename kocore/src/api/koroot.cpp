#include "kocore/koroot.h"

#include "kocore/koconfig.h"

namespace {
constexpr const char* kDefaultClientName = "client";
constexpr const char* kKeyReload = "ReloadConfigFile";
constexpr short kReloadDefault = 1;
}  // namespace

KoRoot::KoRoot() : clientName_(kDefaultClientName), config_(std::make_unique<KoConfig>()) {}

KoRoot::~KoRoot() = default;

KoString KoRoot::GetConfigString(const KoString& key, const KoString& defaultValue) {
  return config_ ? config_->GetString(key, defaultValue) : defaultValue;
}

short KoRoot::GetConfigShort(const KoString& key, short defaultValue) {
  return config_ ? config_->GetShort(key, defaultValue) : defaultValue;
}

void KoRoot::SetConfigFile(const KoString& path) {
  if (config_ && config_->GetShort(kKeyReload, kReloadDefault) == 0) return;
  config_.reset();
  config_ = std::make_unique<KoConfig>(path, KoString());
}

const KoString& KoRoot::GetConfigFileName() const {
  static const KoString kNone;
  return config_ ? config_->GetFileName() : kNone;
}
