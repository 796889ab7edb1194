#include "object/komgrtxhost.h"

#include <cassert>
#include <new>
#include <utility>
#include <vector>

#include "base/exactcast.h"
#include "kocore/kobase.h"
#include "lock/kodeepreach.h"
#include "lock/kodesctab.h"
#include "lock/koobjdesc.h"
#include "object/kobucketlocal.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"
#include "object/objstream.h"

namespace {

constexpr int kNoBuffer = -2025;  // the stream holds no record buffer

KoObjStream* objStream(KoRecStream* stream) { return ExactOrDynamicCast<KoObjStream>(stream); }

KoObjectDesc* endLevel(KoObjectDesc* desc, KoRecStream* stream, int level, int commit) {
  // A committed level's key image and reference list are the object's from now on: the index
  // keys and records they describe were made at that level.
  // They are moved out while the level ends (ending it reads neither) and back in when the
  // descriptor itself remains.
  KoKeyImageRef image;
  std::vector<KoDescReference> references;
  uint16_t built = 0;
  if (commit) {
    image = std::move(desc->keyImage);
    references = std::move(desc->references);
    built = static_cast<uint16_t>(desc->flags & (kDescKeysBuilt | kDescRefsBuilt));
  }
  KoObjectDesc* remaining = desc->EndLevel(static_cast<int16_t>(level), commit);
  if (commit && remaining != nullptr) {
    remaining->keyImage = std::move(image);
    remaining->references = std::move(references);
    if (remaining != desc) remaining->flags |= built;
  }
  KoObjStream* os = objStream(stream);
  if (os != nullptr && os->Buffer() != nullptr) os->Buffer()->objectState = remaining;
  return remaining;
}

}  // namespace

KoRecStream* KoMgrActionHost::CopyStream(KoRecStream* stream, int pendingDelete) {
  KoObjStream* source = objStream(stream);
  if (source == nullptr || source->Buffer() == nullptr) return nullptr;
  auto* copy = new (std::nothrow) KoObjStream(source->GetBase(), source->GetMode(), source->GetFormat());
  if (copy == nullptr) return nullptr;
  KoObjBuffer* buffer = source->Buffer();
  // The copy holds a pin of its own: the buffer outlives the stream that wrote it.
  buffer->Seek(static_cast<uint32_t>(source->End()));
  buffer->Pin();
  buffer->deleted = pendingDelete ? 1 : 0;
  copy->Adopt(buffer, &mgr_.Pool());
  copy->SetResolver(source->GetResolver());
  return copy;
}

void KoMgrActionHost::FreeStream(KoRecStream* copy) {
  KoObjStream* stream = objStream(copy);
  assert(stream != nullptr || copy == nullptr);
  if (stream != nullptr) stream->Release();
  delete copy;
}

int KoMgrActionHost::CommitBuffer(KoRecStream* stream, int level) {
  KoObjStream* os = objStream(stream);
  if (os == nullptr || os->Buffer() == nullptr) return kNoBuffer;
  return mgr_.CommitBuffer(os->Buffer(), static_cast<int16_t>(level));
}

KoObjectDesc* KoMgrActionHost::EndLevel(KoObjectDesc* desc, KoRecStream* stream, int level, int commit) {
  if (desc == nullptr) return nullptr;
  if (desc->GetLevel() == 0 || !KoHasDeepEntries(*desc->GetShared())) return endLevel(desc, stream, level, commit);
  // The deep locks a store at this level left on dropped references are given back only now.
  std::vector<KoDescReference> reach = KoDeepReach(*desc, desc->references);
  KoObjectDesc* remaining = endLevel(desc, stream, level, commit);
  KoObjectDescTable* table = mgr_.Manager()->GetObjectDescTable();
  if (remaining != nullptr && table != nullptr) KoBucketLocal::DropLevelReach(*table, *remaining, reach);
  return remaining;
}

int KoMgrActionHost::LevelOf(KoObjectDesc* desc) { return desc != nullptr ? desc->GetLevel() : 0; }

int KoMgrActionHost::Release(const KoRef& ref, KoObjectDesc* /*desc*/) {
  KoObjectDescTable* table = mgr_.Manager()->GetObjectDescTable();
  return table != nullptr ? table->Release(&ref, 0) : 0;
}
