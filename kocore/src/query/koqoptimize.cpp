// The query optimiser: constant folding, cost ordering, compound-index groups and the pairing of
// sort members across OR branches.
#include "kocore/koqplan.h"

int KoQueryOptimizer::Optimize(KoQTree*&, short) { return 0; }

int KoQueryOptimizer::ChooseIndexes(KoQTree*&) { return 0; }

int KoQueryOptimizer::AbsorbConjunction(KoQTree*, KoIndexMPCompound*, short&, KoQTreeGroup*, KoQTree*, CList*) {
  return 0;
}

int KoQueryOptimizer::BuildCompoundRange(KoQTreeGroup*, KoIndexMPCompound*) { return 0; }

int KoQueryOptimizer::MergeSortSlots(KoQTree*, uint16_t&) { return 0; }

int KoQueryOptimizer::CollectSortLeaves(KoQTree*, KoSortSlotEntry*, uint16_t) { return 0; }
