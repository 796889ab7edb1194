// Compares text disk forms from untrusted bytes: KoString, KoIString and KoCaseIString, with
// and without the compare mode, cut to any length. Input: a selector byte (type, compare mode),
// a format byte, a count byte, a split byte, then the bytes of a and b; the compares get exactly
// the bytes they may read.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kotypes/kocompare.h"
#include "kotypes/komagic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static constexpr KoCmpFuncPtr kCompares[] = {StringCompare, KoIStringCompare, KoCaseIStringCompare};
  const uint8_t selector = data[0];
  KoDataFormat format = data[1] == KoDF_MEMORY ? KoDF_LITTLE : data[1];
  const uint32_t n = data[2] % 8;
  const uint8_t* rest = data + 4;
  const size_t restLen = size - 4;
  const size_t split = restLen ? data[3] % (restLen + 1) : 0;
  // Own heap blocks of exactly the given lengths, so any read past them is caught.
  std::vector<uint8_t> a(rest, rest + split), b(rest + split, rest + restLen);
  a.shrink_to_fit();
  b.shrink_to_fit();
  if (a.empty() || b.empty()) return 0;  // a length of 0 would mean "the whole value"

  const uint16_t saved = GetKoMagic();
  SetKoMagic(selector & 0x80 ? 1 : 0);
  int status = 0;
  kCompares[(selector & 0x0F) % 3](format, uint32_t(a.size()), a.data(), uint32_t(b.size()), b.data(), n, status);
  SetKoMagic(saved);
  return 0;
}
