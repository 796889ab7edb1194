// Loads, compares and translates object ids, class ids, references, dates, times and
// date-times from untrusted bytes. Input: a selector byte (type, old-form switches), a format
// byte, a count byte, then the disk bytes; nothing may be read past the input. A length of 0
// means "n values" to these calls, so every buffer handed over holds at least one byte.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kotypes/koclassid.h"
#include "kotypes/kodate.h"
#include "kotypes/kodatetime.h"
#include "kotypes/koloadswitch.h"
#include "kotypes/koobjid.h"
#include "kotypes/koref.h"
#include "kotypes/kotime.h"

namespace {

struct Handlers {
  uint32_t memLen;
  KoLoadFn load;
  KoCmpFuncPtr compare;
  KoTranslateFn translate;
};

const Handlers kTypes[] = {
    {sizeof(KoObjId), &KoObjId::Load, &KoObjId::Compare, &KoObjId::Translate},
    {sizeof(KoClassId), &KoClassId::Load, &KoClassId::Compare, &KoClassId::Translate},
    {sizeof(KoRef), &KoRef::Load, &KoRef::Compare, &KoRef::Translate},
    {sizeof(KoDate), &KoDate::Load, &DateCompare, &KoDate::Translate},
    {sizeof(KoTime), &KoTime::Load, &TimeCompare, &KoTime::Translate},
    {sizeof(KoDateTime), &KoDateTime::Load, &DaTimeCompare, &KoDateTime::Translate},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 3;
  constexpr size_t kLeastDisk = 2;  // both halves of the compare hold a byte
  if (size < kHeader + kLeastDisk) return 0;
  const uint8_t selector = data[0];
  const KoDataFormat format = data[1];
  const uint32_t n = data[2] % 16;
  const uint8_t* disk = data + kHeader;
  const auto diskLen = static_cast<uint32_t>(size - kHeader);
  const Handlers& type = kTypes[(selector & 0x0F) % 6];
  Setkoloadv2objids(selector & 0x10);
  Setkoloadv2odregs(selector & 0x20);
  Setkoloadv2refs(selector & 0x40);
  Setkov21refs(selector & 0x80);
  const KoClassId remap[][2] = {{KoClassId(40, 1), KoClassId(140, 3)}};
  Setkoloadv2odregtab(remap, 1);

  // Exact-size copies, so that the sanitizers see any read past the input.
  std::vector<uint8_t> input(disk, disk + diskLen);
  std::vector<uint8_t> values(size_t(n ? n : 1) * type.memLen);
  type.load(values.data(), input.data(), format, n, diskLen);

  const uint32_t half = diskLen / 2;
  std::vector<uint8_t> a(disk, disk + half), b(disk + half, disk + diskLen);
  int status = 0;
  type.compare(format == KoDF_MEMORY ? KoDF_LITTLE : format, half, a.data(), diskLen - half, b.data(), n,
               status);

  std::vector<uint8_t> out(half);
  type.translate(out.data(), format & 0x87, half, b.data(), KoDF_LITTLE, diskLen - half);
  type.translate(values.data(), KoDF_MEMORY, type.memLen, input.data(), format & 0x87, diskLen);

  Setkoloadv2objids(0);
  Setkoloadv2odregs(0);
  Setkoloadv2refs(0);
  Setkov21refs(0);
  Setkoloadv2odregtab(nullptr, 0);
  return 0;
}
