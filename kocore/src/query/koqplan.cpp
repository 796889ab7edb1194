// Index plans.
#include "kocore/koqplan.h"
#include "kocore/koqtree.h"

int KoQTree::CollectPlan(uint32_t, KoIndexPlan&) { return 0; }
int KoQTreeBool::CollectPlan(uint32_t, KoIndexPlan&) { return 0; }
int KoQTreeCond::CollectPlan(uint32_t, KoIndexPlan&) { return 0; }
int KoQTreeSubQuery::CollectPlan(uint32_t, KoIndexPlan&) { return 0; }
int KoQTreeGroup::CollectPlan(uint32_t, KoIndexPlan&) { return 0; }
