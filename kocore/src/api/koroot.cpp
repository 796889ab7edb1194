#include "kocore/koroot.h"

namespace {
constexpr const char* kDefaultClientName = "client";
}

KoRoot::KoRoot() : clientName_(kDefaultClientName) {}

KoRoot::~KoRoot() = default;

KoString KoRoot::GetConfigString(const KoString&, const KoString& defaultValue) { return defaultValue; }

short KoRoot::GetConfigShort(const KoString&, short defaultValue) { return defaultValue; }
