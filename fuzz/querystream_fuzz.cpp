// Reads a chain of query streams from untrusted bytes (layout in querychain.h), token by token
// and through every sub-query, as the compiler does with a query that came from the network.
// Every failure must be a status; a second read after a rewind must give the same answer.
#include <cstddef>
#include <cstdint>

#include "kotypes/kotypemgr.h"
#include "querychain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  queryfuzz::Chain chain = queryfuzz::MakeChain(data, size, false);
  if (chain.queries.empty()) return 0;
  const int first = queryfuzz::ReadQuery(chain.Head(), 1);
  const int second = queryfuzz::ReadQuery(chain.Head(), 1);
  queryfuzz_check(first == second);
  return 0;
}
