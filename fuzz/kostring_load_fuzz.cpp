// Feeds arbitrary bytes to the bounded Load of the text types (11, 20, 21), and to their key-form
// Translate and disk lengths: none may read past the input, and what a Load accepts must store
// back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kotypes/koistring.h"
#include "kotypes/kostring.h"
#include "kotypes/kotypemgr.h"

namespace {

template <class S>
void loadAndStore(KoTypeId code, const uint8_t* data, uint32_t size, KoDataFormat format, uint32_t n) {
  std::vector<S> values(n);
  uint32_t consumed = KoTypeMgr::Load(code, values.data(), data, format, n, size);
  if (consumed == KoLOAD_FAILED) return;
  if (consumed > size) std::abort();
  std::vector<uint8_t> again(consumed + 1);
  uint32_t written = KoTypeMgr::Store(code, again.data(), values.data(), format, n);
  if (written != consumed) std::abort();
  // The collating forms may carry another flag byte; the lengths and texts must agree.
  size_t skip = code == 11 ? 0 : 1;
  if (std::memcmp(again.data() + skip, data + skip, consumed - skip) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: the format and the count; the rest goes to the loaders, in an exact-size copy
  // so that a read past it is caught.
  KoDataFormat format = (data[0] & 1) ? KoDF_BIG : KoDF_LITTLE;
  uint32_t n = (data[0] >> 1) & 7;
  uint32_t len = uint32_t(size - 1);
  auto* input = static_cast<uint8_t*>(std::malloc(len));
  if (!input) return 0;
  std::memcpy(input, data + 1, len);

  loadAndStore<KoString>(11, input, len, format, n);
  loadAndStore<KoIString>(20, input, len, format, n);
  loadAndStore<KoCaseIString>(21, input, len, format, n);

  uint8_t key[64];
  KoTypeMgr::Translate(20, key, KoDF_LITTLE_KEY, sizeof key, input, format, len);
  KoTypeMgr::Translate(21, key, KoDF_BIG_KEY, sizeof key, input, format, len);
  KoString one;
  KoTypeMgr::Translate(11, &one, KoDF_MEMORY, sizeof one, input, format, len);
  std::free(input);
  return 0;
}
