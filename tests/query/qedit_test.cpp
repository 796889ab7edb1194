// Structure edits of query trees and the optimiser's retired nodes, against a plain model tree
// under random operations (the sanitizer build checks that nothing is freed twice or lost).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "kocore/koqplan.h"
#include "kocore/koqtree.h"

namespace {

// One node of the plain tree that mirrors the query tree. A leaf has an id of 0 or more and no
// children; a boolean node keeps -1 and owns both a and b, which the walks below dereference
// without a null test.
struct Model {
  int leaf = -1;
  bool isAnd = true;
  std::unique_ptr<Model> a, b;
};

// Keeps the query tree and its model in step. The destructor body deletes root before the members
// are destroyed, so the optimiser and its retired nodes outlive the live tree.
struct Fixture {
  KoQueryOptimizer opt{nullptr, nullptr};
  KoQTree* root = nullptr;
  std::unique_ptr<Model> model;
  std::map<KoQTree*, int> leafId;
  int nextLeaf = 0;
  std::mt19937 rng;

  explicit Fixture(unsigned seed) : rng(seed) {}
  ~Fixture() { delete root; }

  // Makes a leaf in both trees under a fresh id. Ids only count up, and the map entry is
  // overwritten, so a reused address cannot bring back an old id.
  KoQTree* NewLeaf(std::unique_ptr<Model>& m) {
    auto* leaf = new KoQTreeTrue();
    m = std::make_unique<Model>();
    m->leaf = nextLeaf++;
    leafId[leaf] = m->leaf;
    return leaf;
  }
  // Builds both trees together down to the given depth. A quarter of the draws end a branch early,
  // even at the top, so the whole tree may be a single leaf.
  KoQTree* Build(int depth, std::unique_ptr<Model>& m) {
    if (depth == 0 || rng() % 4 == 0) return NewLeaf(m);
    m = std::make_unique<Model>();
    m->isAnd = rng() % 2 == 0;
    KoQTreeBool* node = KoQTreeMakeBool(m->isAnd ? KoQN_AND : KoQN_OR);
    KoQTree* first = Build(depth - 1, m->a);
    KoQTree* second = Build(depth - 1, m->b);
    node->Attach(first, second);
    if (node->First() != first) std::swap(m->a, m->b);  // Attach orders by cost
    return node;
  }

  // Collects leaf ids from left to right and checks the parent links on the way. The result goes
  // through out because ASSERT macros need a void function; a failed one leaves only the current
  // call.
  void Leaves(KoQTree* n, std::vector<int>& out) {
    if (auto* b = dynamic_cast<KoQTreeBool*>(n)) {
      ASSERT_NE(nullptr, b->First());
      ASSERT_NE(nullptr, b->Second());
      EXPECT_EQ(b, b->First()->parent);
      EXPECT_EQ(b, b->Second()->parent);
      Leaves(b->First(), out);
      Leaves(b->Second(), out);
      return;
    }
    out.push_back(leafId.at(n));
  }
  void Leaves(const Model* m, std::vector<int>& out) {
    if (m->leaf >= 0) {
      out.push_back(m->leaf);
      return;
    }
    Leaves(m->a.get(), out);
    Leaves(m->b.get(), out);
  }
  // Counts all nodes of a subtree, inner ones included: an AND over a leaf and an OR of two leaves
  // gives 5.
  int Count(const Model* m) { return m->leaf >= 0 ? 1 : 1 + Count(m->a.get()) + Count(m->b.get()); }

  // The boolean nodes of the tree with their model nodes, in pre-order.
  void Bools(KoQTree* n, Model* m, std::vector<std::pair<KoQTreeBool*, Model*>>& out) {
    auto* b = dynamic_cast<KoQTreeBool*>(n);
    if (b == nullptr) return;
    out.emplace_back(b, m);
    Bools(b->First(), m->a.get(), out);
    Bools(b->Second(), m->b.get(), out);
  }
  void Leafs(KoQTree* n, Model* m, std::vector<std::pair<KoQTree*, Model*>>& out) {
    if (auto* b = dynamic_cast<KoQTreeBool*>(n)) {
      Leafs(b->First(), m->a.get(), out);
      Leafs(b->Second(), m->b.get(), out);
      return;
    }
    out.emplace_back(n, m);
  }
  // The model link that holds m (root when m is the root).
  std::unique_ptr<Model>* LinkOf(Model* m, std::unique_ptr<Model>& from) {
    // The match is tested before going down, so a node whose child has already been moved out can
    // still be found.
    if (from.get() == m) return &from;
    if (from->leaf >= 0) return nullptr;
    if (auto* l = LinkOf(m, from->a)) return l;
    return LinkOf(m, from->b);
  }
};

TEST(TreeEdits, RandomEditsAgreeWithAModel) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Fixture f(seed);
    f.root = f.Build(5, f.model);
    int32_t retired = 0;
    for (int step = 0; step < 150; ++step) {
      std::vector<std::pair<KoQTreeBool*, Model*>> bools;
      f.Bools(f.root, f.model.get(), bools);
      const unsigned op = f.rng() % 3;
      // When the tree is a lone leaf there is no boolean node, and each op falls through to the
      // growing branch.
      if (op == 0 && !bools.empty()) {
        // An OR or AND collapses into one child; the node and the other child are retired.
        auto [node, m] = bools[f.rng() % bools.size()];
        const bool keepFirst = f.rng() % 2 == 0;
        KoQTree* kept = keepFirst ? node->First() : node->Second();
        // The node itself plus the dropped side: with 5 nodes in all, keeping a single leaf
        // retires 4. This must be counted before the move below, which leaves a null child that
        // Count would dereference.
        const int gone = f.Count(m) - f.Count(keepFirst ? m->a.get() : m->b.get());
        // Taken out first, because assigning to the link of m destroys m and whatever it still
        // owns.
        std::unique_ptr<Model> keptModel = std::move(keepFirst ? m->a : m->b);
        // The kept child is detached before the node is retired, so that it does not go with it.
        ASSERT_EQ(kept, node->ReleaseChild(kept));
        KoQTree* holder = node->parent;
        if (holder != nullptr) {
          ASSERT_TRUE(holder->ReplaceChild(node, kept));
          EXPECT_EQ(holder, kept->parent);
        } else {
          // No holder is there to set the parent link, and the check at the end of the step wants
          // a root without one.
          kept->parent = nullptr;
          f.root = kept;
        }
        *f.LinkOf(m, f.model) = std::move(keptModel);
        f.opt.Retire(node);
        retired += gone;
        EXPECT_EQ(retired, f.opt.GetNumRetired());
        // The retired node is still readable here: it stays allocated, with its type zeroed and
        // its links cleared.
        EXPECT_EQ(0u, node->GetQTreeType());
        EXPECT_EQ(nullptr, node->parent);
        EXPECT_EQ(nullptr, node->First());
        EXPECT_EQ(nullptr, node->Second());
        // Retiring again changes nothing.
        f.opt.Retire(node);
        EXPECT_EQ(retired, f.opt.GetNumRetired());
      } else if (op == 1 && !bools.empty()) {
        auto [node, m] = bools[f.rng() % bools.size()];
        ASSERT_TRUE(node->SwapChildren());
        std::swap(m->a, m->b);
      } else {
        // A leaf grows into a boolean node over itself and a new leaf.
        std::vector<std::pair<KoQTree*, Model*>> leaves;
        f.Leafs(f.root, f.model.get(), leaves);
        auto [leaf, m] = leaves[f.rng() % leaves.size()];
        auto grown = std::make_unique<Model>();
        grown->isAnd = f.rng() % 2 == 0;
        KoQTreeBool* node = KoQTreeMakeBool(grown->isAnd ? KoQN_AND : KoQN_OR);
        KoQTree* holder = leaf->parent;
        if (holder != nullptr) {
          // The new node takes the leaf's place while still empty; the leaf, now out of its
          // holder, is attached below it afterwards.
          ASSERT_TRUE(holder->ReplaceChild(leaf, node));
        } else {
          f.root = node;
        }
        // Looked up before the leaf's model is moved, since the search would otherwise run into
        // the emptied link. The pointer names the slot, so it stays good until the slot is
        // refilled.
        std::unique_ptr<Model>* link = f.LinkOf(m, f.model);
        grown->a = std::move(*link);
        KoQTree* fresh = f.NewLeaf(grown->b);
        node->Attach(leaf, fresh);  // equal costs: the order stays
        ASSERT_EQ(leaf, node->First());
        *link = std::move(grown);
        EXPECT_EQ(holder, node->parent);
      }
      std::vector<int> have, want;
      f.Leaves(f.root, have);
      f.Leaves(f.model.get(), want);
      ASSERT_EQ(want, have) << "step " << step;
      ASSERT_EQ(nullptr, f.root->parent);
    }
  }
}

// Edits refuse nodes that are no children; a key position keeps the children's order.
TEST(TreeEdits, EditsOnStrangersAndKeyPositions) {
  KoQTreeBool* node = KoQTreeMakeBool(KoQN_AND);
  std::unique_ptr<KoQTree> owned(node);
  auto* a = new KoQTreeTrue();
  auto* b = new KoQTreeFalse();
  node->Attach(a, b);
  // Lives on the stack, so no tree may end up owning it.
  KoQTreeTrue stranger;
  EXPECT_EQ(nullptr, node->ReleaseChild(&stranger));
  EXPECT_EQ(nullptr, node->ReleaseChild(nullptr));
  EXPECT_FALSE(node->ReplaceChild(&stranger, &stranger));
  EXPECT_EQ(b, node->First());  // AND: the cheaper first
  node->keyPosition = 0;
  EXPECT_FALSE(node->SwapChildren());
  EXPECT_EQ(b, node->First());
  node->keyPosition = KoQKEYPOS_NONE;
  EXPECT_TRUE(node->SwapChildren());
  EXPECT_EQ(a, node->First());
  // A leaf has no children, so even its sibling is refused.
  EXPECT_EQ(nullptr, a->ReleaseChild(b));

  // A group gives its children out and takes replacements in their place.
  KoQTreeGroup group(nullptr);
  auto* g1 = new KoQTreeTrue();
  auto* g2 = new KoQTreeTrue();
  g1->keyPosition = 0;
  g2->keyPosition = 1;
  // Added in reverse: position 1 goes in first, yet position 0 must end up at index 0.
  group.AddOrdered(g2);
  group.AddOrdered(g1);
  ASSERT_EQ(2u, group.Children().size());
  EXPECT_EQ(g1, group.Children()[0].get());
  auto* g3 = new KoQTreeFalse();
  ASSERT_TRUE(group.ReplaceChild(g1, g3));
  EXPECT_EQ(&group, g3->parent);
  EXPECT_EQ(g3, group.Children()[0].get());
  // A replaced child belongs to the caller again, so the test deletes it; g3 stays with the group.
  delete g1;
  EXPECT_EQ(g2, group.ReleaseChild(g2));
  EXPECT_EQ(1u, group.Children().size());
  delete g2;

  // A sub-query hands out its sub-tree.
  KoQTreeSubQuery sub(nullptr, KoClassId(), 0, KoClassId(), 1, 0);
  auto* s1 = new KoQTreeTrue();
  sub.SetSubTree(s1);
  auto* s2 = new KoQTreeFalse();
  ASSERT_TRUE(sub.ReplaceChild(s1, s2));
  EXPECT_EQ(s2, sub.SubTree());
  EXPECT_EQ(&sub, s2->parent);
  delete s1;
  // Releasing empties the slot and hands s2 back, which leaves the deletion to the test.
  EXPECT_EQ(s2, sub.ReleaseChild(s2));
  EXPECT_EQ(nullptr, sub.SubTree());
  delete s2;
}

}  // namespace
