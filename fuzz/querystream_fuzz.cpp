// Reads a chain of query streams from untrusted bytes (layout in querychain.h), token by token
// and through every sub-query, then compiles it into a query tree, as a server does with a
// query that came from the network. Every failure must be a status that leaves no tree; reading
// and compiling a second time must give the same answers.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kocore/koqtree.h"
#include "querychain.h"

namespace {

int CompileOnce(KoQuery& q) {
  uint16_t sortCount = 0;
  KoQTree* tree = nullptr;
  const int status = q.Compile(nullptr, sortCount, tree);
  std::unique_ptr<KoQTree> owned(tree);
  queryfuzz_check(status < 0 ? tree == nullptr : tree != nullptr);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  queryfuzz::Chain chain = queryfuzz::MakeChain(data, size, false);
  if (chain.queries.empty()) return 0;
  const int first = queryfuzz::ReadQuery(chain.Head(), 1);
  const int second = queryfuzz::ReadQuery(chain.Head(), 1);
  queryfuzz_check(first == second);
  const int compiled = CompileOnce(chain.Head());
  queryfuzz_check(CompileOnce(chain.Head()) == compiled);
  return 0;
}
