// Prints and scans values of every type code with formats and texts from untrusted bytes, and
// reads comma lists from them: nothing may be read or written outside the values. Input: a type
// byte, a count byte, the format up to a zero byte, then the text.
#include <cstdint>
#include <cstring>
#include <string>

#include "kotypes/kostring.h"
#include "kotypes/kotypemgr.h"

namespace {

constexpr int kTypeCodes = 26;

bool isBasic(KoTypeId code) { return code <= 10 || code == 14; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto code = static_cast<KoTypeId>(data[0] % kTypeCodes);
  const uint32_t n = 1 + data[1] % 3;  // callers pass the count of a member, at least 1
  const char* rest = reinterpret_cast<const char*>(data + 2);
  const size_t restSize = size - 2;
  const size_t formatSize = strnlen(rest, restSize);
  const std::string format(rest, formatSize);
  const std::string text =
      formatSize < restSize ? std::string(rest + formatSize + 1, restSize - formatSize - 1) : "";
  const KoString input(text.c_str());

  void* values = KoTypeMgr::Create(code, n);
  if (!values) return 0;
  if (isBasic(code)) std::memset(values, 0, KoTypeMgr::MemLenGet(code, n ? n : 1));
  values = KoTypeMgr::ScanFromKoString(code, values, input, format.c_str(), n);
  KoString out("x");
  KoTypeMgr::PrintToKoString(code, out, values, format.c_str(), n);
  KoTypeMgr::PrintToKoString(code, out, values, nullptr, n);
  values = KoTypeMgr::ScanFromKoString(code, values, input, nullptr, n);
  if (KoString* list = KoTypeMgr::ConvertToKoString(values, code, n)) KoTypeMgr::Delete(11, list, 1);
  KoTypeMgr::Delete(code, values, n);

  if (void* fromList = KoTypeMgr::ConvertFromKoString(input, code, n)) KoTypeMgr::Delete(code, fromList, n);
  return 0;
}
