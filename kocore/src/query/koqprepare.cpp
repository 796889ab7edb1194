// Preparation of query trees.
#include "kocore/koqplan.h"
#include "kocore/koqtree.h"

int KoQTree::Prepare(KoBase*, short, KoIndexMP*, short*) { return 0; }
int KoQTreeBool::Prepare(KoBase*, short, KoIndexMP*, short*) { return 0; }
int KoQTreeCond::Prepare(KoBase*, short, KoIndexMP*, short*) { return 0; }
int KoQTreeSubQuery::Prepare(KoBase*, short, KoIndexMP*, short*) { return 0; }
int KoQTreeGroup::Prepare(KoBase*, short, KoIndexMP*, short*) { return 0; }
