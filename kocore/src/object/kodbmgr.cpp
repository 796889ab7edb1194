/*
 * Hands out object ids from a reserved block, counts the holds that postpone a Sync, and derives
 * index-file names and folders. nextId_ and remainingIds_ describe the block; when it is used up,
 * the virtual FetchIds puts the first id of a new one into nextId_. DeferSync ends in the virtual
 * Sync in the same way, so a derived manager supplies the storage and leaves the counting here.
 */
#include "object/kodbmgr.h"

#include <cstdio>
#include <cstring>

#include "kocore/kobase.h"
#include "kotypes/koclassid.h"

namespace {

constexpr char kIndexExtension[] = "idx";
constexpr const char* kDataBaseNames[] = {"objects", "_objects"};

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

KoDbManager::KoDbManager(KoBase* base, uint16_t bufferPoolParameter)
    : KoService(base, kKoServiceDbManager), bufferPoolParameter_(bufferPoolParameter) {}

void KoDbManager::NewObjId(KoObjId& out) {
  out = KoObjId();
  bool failed = false;
  if (remainingIds_ == 0) {
    if (FetchIds(nextId_, blockSize_) < 0)
      failed = true;
    else
      remainingIds_ = blockSize_;
  } else if (remainingIds_ == kNoIdBlock && nextId_ == KoObjId()) {
    ++nextId_;  // the zero id means failure and is never handed out
  }
  // A failed fetch leaves remainingIds_ at 0, so the next call tries again. After a fetch of 100
  // this call hands out the first id and leaves 99.
  if (failed || remainingIds_ == 0) return;
  out = nextId_;
  ++nextId_;
  if (remainingIds_ > 0) --remainingIds_;
}

int KoDbManager::SetSurrogate(const KoObjId& next) {
  nextId_ = next;
  remainingIds_ = 0;
  return 0;
}

void KoDbManager::GetDBVersion(uint32_t& version1, uint32_t& version2, KoDate& date) const {
  version1 = version1_;
  version2 = version2_;
  date = versionDate_;
}

void KoDbManager::GetIndexFileName(const KoClassId& cls, KoString& out) {
  char name[32];
  bool dictionary = GetBase() != nullptr && GetBase()->IsDictionary();
  std::snprintf(name, sizeof name, dictionary ? "_%05d.%s" : "%05d.%s", int(cls.classNumber), kIndexExtension);
  out = name;
}

int KoDbManager::DeferSync(uint16_t flags, int16_t delta) {
  if (delta > 0) {
    deferFlags_ |= flags;
    deferCount_ = static_cast<int16_t>(deferCount_ + delta);
    return 0;
  }
  if (deferCount_ == 0 || (deferFlags_ & flags) == 0) return 0;
  // Holds of (1, +1) and (7, +3) share a flag bit and add up to 4; releasing 3 leaves 1, and the
  // last release runs Sync.
  deferCount_ = static_cast<int16_t>(deferCount_ + delta);
  if (deferCount_ > 0) return 0;
  deferFlags_ = 0;
  deferCount_ = 0;
  return Sync();
}

int KoDbManager::GetLoginUser(KoString& name, int16_t& id) {
  name = loginName_;
  id = loginId_;
  return (loginId_ == 0 || loginId_ == kAnyUser) ? kNotLoggedIn : 0;
}

void KoDbManager::CutDataBaseName(KoString& folder) {
  const char* text = folder.StrGet();
  size_t length = std::strlen(text);
  while (length > 0 && isSeparator(text[length - 1])) --length;
  size_t start = length;
  while (start > 0 && !isSeparator(text[start - 1])) --start;
  if (start == 0) return;  // a bare name is no folder to cut from
  for (const char* name : kDataBaseNames) {
    if (length - start == std::strlen(name) && std::strncmp(text + start, name, length - start) == 0) {
      // "/data/objects/" becomes "/data", and "/objects" becomes "/".
      size_t keep = start > 1 ? start - 1 : 1;  // the root folder keeps its separator
      folder = KoString(text, static_cast<uint16_t>(keep));
      return;
    }
  }
}
