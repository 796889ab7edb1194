#pragma once
// Building a query tree from the prefix form of a query's tokens. Every NOT is pushed down to
// the leaves on the way: negate is the negation pending over the subtree being built.
#include <cstdint>

#include "kocore/koquery.h"
#include "kocore/koqtree.h"

// Builds one subtree from the next tokens of q into out (null when the tokens end first).
// Answers 0, the warning +2104 (sort members balanced under an OR), or a negative status with
// out null and nothing built left behind.
KOCORE_API int KoQTreeBuild(KoMetaClass* classDesc, KoQuery& q, short negate, uint16_t& sortCount, KoQTree*& out,
                            KoQTree* parent);
// The same over the whole of q from its first token: the tokens must form exactly one tree.
KOCORE_API int KoQTreeBuildFrom(KoMetaClass* classDesc, KoQuery& q, short negate, uint16_t& sortCount,
                                KoQTree*& out, KoQTree* parent);
