// Arbitrary bytes as the body of the foreign-database directory record (after the manager's
// header): decoding must read nothing past the record and never crash; a record the decoder
// accepts encodes back to the same bytes' meaning: decoding the encoding gives the same entries.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "api/kobasedir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the record is caught.
  std::vector<uint8_t> record(data, data + size);
  KoBaseDirectory dir;
  if (dir.Decode(record.data(), record.size()) != 0) {
    if (dir.Count() != 0) std::abort();  // a refused record leaves nothing behind
    return 0;
  }
  std::vector<uint8_t> encoded;
  if (dir.Encode(encoded) != 0) std::abort();  // every name that was read fits again
  KoBaseDirectory again;
  if (again.Decode(encoded.data(), encoded.size()) != 0 || again.Count() != dir.Count()) std::abort();
  std::vector<uint8_t> twice;
  if (again.Encode(twice) != 0 || twice != encoded) std::abort();
  return 0;
}
