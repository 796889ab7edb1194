// Arbitrary bytes as the database header record: decoding either form must read nothing past
// the record and never crash; a record the decoder accepts encodes back to a record that decodes
// to the same fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data/kodbheader.h"

namespace {

bool sameFields(const KoDbHeader& a, const KoDbHeader& b) {
  return a.version == b.version && a.bound == b.bound && a.release == b.release && a.buildDate == b.buildDate &&
         a.baseDirBlock == b.baseDirBlock && a.dictName == b.dictName && a.dictServer == b.dictServer &&
         a.flags == b.flags && a.creation == b.creation && a.dictTime == b.dictTime && a.parentTime == b.parentTime &&
         a.parentName == b.parentName && std::memcmp(a.versionNumbers, b.versionNumbers, sizeof a.versionNumbers) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > KoDbHeader::kSize) return 0;
  // An exact-size copy, so that a read past the record is caught.
  std::vector<uint8_t> record(data, data + size);
  auto length = static_cast<uint32_t>(size);
  KoDbHeader older;
  older.DecodeOlder(record.data(), length);
  KoDbHeader header;
  if (header.Decode(record.data(), length) != 0) return 0;
  uint8_t encoded[KoDbHeader::kSize];
  if (header.Encode(encoded) != 0) std::abort();  // what fitted the record fits again
  KoDbHeader again;
  if (again.Decode(encoded, KoDbHeader::kSize) != 0 || !sameFields(header, again)) std::abort();
  return 0;
}
