// Normalises an infix query chain made from untrusted bytes (layout in querychain.h). Whatever
// the parser accepts it must write as prefix queries that read back without a fault.
#include <cstddef>
#include <cstdint>

#include "kotypes/kotypemgr.h"
#include "querychain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  queryfuzz::Chain chain = queryfuzz::MakeChain(data, size, true);
  if (chain.queries.empty()) return 0;
  KoGenQuery out(KoQT_PREFIX, 0);
  const int status = chain.Head().Normalise(&out);
  if (status != 0) return 0;
  queryfuzz_check(out.GetType() == KoQT_PREFIX);
  queryfuzz_check(queryfuzz::ReadQuery(out, 1) == 0);
  return 0;
}
