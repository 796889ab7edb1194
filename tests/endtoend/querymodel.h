#pragma once
// The plain-struct model of the query suite's database, random predicates over it, their direct
// evaluation, and the writers that put one predicate into a query as tokens (prefix or infix) or
// by member name. The evaluation here is the reference: it knows the members' meaning from the
// suite's own classes, never from the engine's matching code.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kocore/kogenericquery.h"
#include "kocore/koondemand.h"
#include "kocore/koquery.h"
#include "kotypes/kodate.h"
#include "support/queryfolder.h"

namespace qdiff {

struct Date {
  int16_t y = 2000;
  int8_t m = 1;
  int8_t d = 1;
};

struct OwnerRow {
  int32_t w = 0;
  std::string label;
};

struct ItemRow {
  int32_t n = 0;
  int16_t k = 0;
  int32_t u = 0;
  std::string t;
  Date d;
  std::vector<int32_t> tags;
  int owner = -1;  // index into the owners, -1 for none
  int32_t v = 0;
};

// Texts sharing long prefixes, so that keys cut at the text index's significance tie.
inline const char* const kTexts[] = {"",        "a",        "ab",        "abc",        "alpha",   "alphabet",
                                     "alphabets", "alphabetic", "alpine", "b",          "beta",    "betamax",
                                     "betamaxed", "gamma",    "gammaray",  "zeta",       "zetazeta", "zetazetb"};
inline const char* const kPatterns[] = {"a*", "alpha*", "?eta*", "*ta", "*", "al?ha", "be*x", "z*z*"};
inline const char* const kLabels[] = {"red", "green", "blue", "black", "white"};
constexpr int kTagValues = 12;
constexpr int kKValues = 40;

inline int Order3(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
inline bool Holds(int order, uint8_t mask) { return (mask & (order == 0 ? 1 : (order < 0 ? 2 : 4))) != 0; }
inline int TextOrder(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
// A part of -1 in the query's date matches every stored part.
inline int DateOrder(const Date& stored, const Date& query) {
  if (query.y != -1 && stored.y != query.y) return Order3(stored.y, query.y);
  if (query.m != -1 && stored.m != query.m) return Order3(stored.m, query.m);
  if (query.d != -1 && stored.d != query.d) return Order3(stored.d, query.d);
  return 0;
}
inline bool Glob(const char* p, const char* s) {
  if (*p == 0) return *s == 0;
  if (*p == '*') return Glob(p + 1, s) || (*s != 0 && Glob(p, s + 1));
  if (*s == 0) return false;
  return (*p == '?' || *p == *s) && Glob(p + 1, s + 1);
}

// One predicate node. Leaves name a member of the row class (or, inside a sub-query, of Owner).
struct Pred {
  enum Kind { kLeaf, kConst, kNot, kOp, kSub } kind = kLeaf;
  uint8_t op = 0;  // KoBO_AND, OR, XOR, with or without the NOT bit
  bool value = false;
  std::unique_ptr<Pred> l, r;
  // leaf
  uint16_t member = 0;
  uint8_t mask = KoCO_EQUAL;
  int32_t iv = 0;
  std::string text;
  bool pattern = false;
  Date date;
  bool countOnly = false;   // a count of the set's elements, no value
  uint32_t matchCount = 0;  // count test of a set condition or a sub-query
  uint8_t matchMask = 0;
  int ownerIs = -1;         // the lazy reference names this owner (-2: the null reference)
};

struct SortKey {
  uint16_t member = 0;
  KoSortOp order = KoSO_ASCENDING;
};

struct Query {
  std::unique_ptr<Pred> pred;
  std::vector<SortKey> sort;
};

class Model {
 public:
  std::vector<OwnerRow> owners;
  std::vector<ItemRow> rows;

  bool OwnerLeaf(const Pred& p, const OwnerRow& o) const {
    if (p.member == qfolder::kW) return Holds(Order3(o.w, p.iv), p.mask);
    if (p.pattern) return Glob(p.text.c_str(), o.label.c_str()) == ((p.mask & KoCO_EQUAL) != 0);
    return Holds(TextOrder(o.label, p.text), p.mask);
  }

  bool RowLeaf(const Pred& p, const ItemRow& r) const {
    switch (p.member) {
      case qfolder::kN: return Holds(Order3(r.n, p.iv), p.mask);
      case qfolder::kK: return Holds(Order3(r.k, p.iv), p.mask);
      case qfolder::kU: return Holds(Order3(r.u, p.iv), p.mask);
      case qfolder::kV: return Holds(Order3(r.v, p.iv), p.mask);
      case qfolder::kT:
        if (p.pattern) return Glob(p.text.c_str(), r.t.c_str()) == ((p.mask & KoCO_EQUAL) != 0);
        return Holds(TextOrder(r.t, p.text), p.mask);
      case qfolder::kD: return Holds(DateOrder(r.d, p.date), p.mask);
      case qfolder::kTags: {
        uint32_t matches = 0;
        bool last = false;
        for (int32_t tag : r.tags) {
          last = Holds(Order3(tag, p.iv), p.mask);
          if (last) ++matches;
        }
        if (p.countOnly) return Holds(Order3(r.tags.size(), p.matchCount), p.matchMask);
        // Without a count test a set condition answers for its last element.
        return p.matchMask != 0 ? Holds(Order3(matches, p.matchCount), p.matchMask) : last;
      }
      case qfolder::kOwner:
        return p.ownerIs == -2 ? r.owner < 0 : r.owner == p.ownerIs;
      default: return false;
    }
  }

  bool Sub(const Pred& p, const ItemRow& r) const {
    const uint32_t matches = r.owner >= 0 && EvalOwner(*p.l, owners[size_t(r.owner)]) ? 1 : 0;
    return p.matchMask != 0 ? Holds(Order3(matches, p.matchCount), p.matchMask) : matches > 0;
  }

  template <typename Leaf>
  bool EvalWith(const Pred& p, const Leaf& leaf) const {
    switch (p.kind) {
      case Pred::kLeaf: return leaf(p);
      case Pred::kConst: return p.value;
      case Pred::kNot: return !EvalWith(*p.l, leaf);
      case Pred::kSub: break;
      case Pred::kOp: {
        const bool a = EvalWith(*p.l, leaf);
        const bool b = EvalWith(*p.r, leaf);
        const uint8_t base = p.op & 7;
        const bool v = base == KoBO_AND ? (a && b) : base == KoBO_OR ? (a || b) : a != b;
        return (p.op & KoBO_NOT) != 0 ? !v : v;
      }
    }
    return leaf(p);
  }
  bool EvalOwner(const Pred& p, const OwnerRow& o) const {
    return EvalWith(p, [&](const Pred& x) { return OwnerLeaf(x, o); });
  }
  bool Eval(const Pred& p, const ItemRow& r) const {
    return EvalWith(p, [&](const Pred& x) { return x.kind == Pred::kSub ? Sub(x, r) : RowLeaf(x, r); });
  }

  // Sort order of two rows by the keys: negative, 0 or positive.
  static int SortOrder(const std::vector<SortKey>& keys, const ItemRow& a, const ItemRow& b) {
    for (const SortKey& k : keys) {
      int c = 0;
      switch (k.member) {
        case qfolder::kN: c = Order3(a.n, b.n); break;
        case qfolder::kK: c = Order3(a.k, b.k); break;
        case qfolder::kU: c = Order3(a.u, b.u); break;
        case qfolder::kV: c = Order3(a.v, b.v); break;
        case qfolder::kT: c = TextOrder(a.t, b.t); break;
        default: c = DateOrder(a.d, b.d); break;
      }
      if (c != 0) return k.order == KoSO_DESCENDING ? -c : c;
    }
    return 0;
  }
};

// Random databases and predicates from a seed.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <typename T, size_t N>
  const T& Of(const T (&a)[N]) {
    return a[size_t(Pick(int(N)))];
  }

  void Fill(Model& m, int owners, int rows) {
    for (int i = 0; i < owners; ++i) m.owners.push_back({Pick(60), Of(kLabels)});
    for (int i = 0; i < rows; ++i) {
      ItemRow r;
      r.n = i;
      r.k = int16_t(Pick(kKValues) - 5);
      r.u = Pick(1000);
      r.t = Of(kTexts);
      r.d = {int16_t(1995 + Pick(6)), int8_t(1 + Pick(12)), int8_t(1 + Pick(28))};
      for (int t = Pick(4); t > 0; --t) r.tags.push_back(Pick(kTagValues));
      r.owner = Pick(10) == 0 ? -1 : Pick(owners);
      r.v = Pick(100000);
      m.rows.push_back(std::move(r));
    }
  }

  uint8_t Mask() { return uint8_t(1 + Pick(7)); }

  std::unique_ptr<Pred> RowLeaf(int owners) {
    auto p = std::make_unique<Pred>();
    p->member = uint16_t(Pick(qfolder::kRowMembers));
    p->mask = Mask();
    switch (p->member) {
      case qfolder::kN: p->iv = Pick(12000) - 100; break;
      case qfolder::kK: p->iv = Pick(kKValues + 4) - 7; break;
      case qfolder::kU: p->iv = Pick(1000); break;
      case qfolder::kV: p->iv = Pick(100000); break;
      case qfolder::kT:
        p->pattern = Pick(4) == 0;
        if (p->pattern) {
          p->text = Of(kPatterns);
          p->mask = Pick(2) != 0 ? KoCO_EQUAL : uint8_t(KoCO_LESS | KoCO_GREATER);
        } else {
          p->text = Of(kTexts);
        }
        break;
      case qfolder::kD:
        p->date = {int16_t(1994 + Pick(8)), int8_t(1 + Pick(12)), int8_t(1 + Pick(28))};
        if (Pick(4) == 0) p->date.y = -1;
        if (Pick(4) == 0) p->date.m = -1;
        if (Pick(5) == 0) p->date.d = -1;
        break;
      case qfolder::kTags:
        p->iv = Pick(kTagValues + 2) - 1;
        p->countOnly = Pick(5) == 0;
        if (p->countOnly || Pick(4) != 0) {
          p->matchMask = Mask();
          p->matchCount = uint32_t(Pick(4));
        }
        break;
      case qfolder::kOwner:
        p->ownerIs = Pick(8) == 0 ? -2 : Pick(owners);
        p->mask = KoCO_EQUAL;
        break;
      default: break;
    }
    return p;
  }

  std::unique_ptr<Pred> OwnerTree(int depth) {
    if (depth == 0 || Pick(3) == 0) {
      auto p = std::make_unique<Pred>();
      p->member = uint16_t(Pick(qfolder::kOwnerMembers));
      p->mask = Mask();
      if (p->member == qfolder::kW) {
        p->iv = Pick(64) - 2;
      } else {
        p->pattern = Pick(3) == 0;
        p->text = p->pattern ? std::string(Pick(2) != 0 ? "b*" : "?re*") : std::string(Of(kLabels));
        if (p->pattern) p->mask = Pick(2) != 0 ? KoCO_EQUAL : uint8_t(KoCO_LESS | KoCO_GREATER);
      }
      return p;
    }
    return Op(OwnerTree(depth - 1), OwnerTree(depth - 1));
  }

  std::unique_ptr<Pred> Op(std::unique_ptr<Pred> a, std::unique_ptr<Pred> b) {
    static const uint8_t ops[] = {KoBO_AND, KoBO_AND, KoBO_OR, KoBO_OR, KoBO_XOR, KoBO_NAND, KoBO_NOR, KoBO_XNOR};
    auto p = std::make_unique<Pred>();
    p->kind = Pred::kOp;
    p->op = Of(ops);
    p->l = std::move(a);
    p->r = std::move(b);
    return p;
  }

  // subQueries: whether sub-queries over the owner may appear (not through generic queries'
  // count tests).
  std::unique_ptr<Pred> Tree(int depth, int owners, bool subQueries) {
    const int r = Pick(10);
    if (depth == 0 || r < 3) {
      if (Pick(25) == 0) {
        auto p = std::make_unique<Pred>();
        p->kind = Pred::kConst;
        p->value = Pick(2) != 0;
        return p;
      }
      if (subQueries && Pick(6) == 0) {
        auto p = std::make_unique<Pred>();
        p->kind = Pred::kSub;
        p->member = qfolder::kOwner;
        p->l = OwnerTree(2);
        if (Pick(3) == 0) {
          p->matchMask = Mask();
          p->matchCount = uint32_t(Pick(2));
        }
        return p;
      }
      return RowLeaf(owners);
    }
    if (r < 5) {
      auto p = std::make_unique<Pred>();
      p->kind = Pred::kNot;
      p->l = Tree(depth - 1, owners, subQueries);
      return p;
    }
    return Op(Tree(depth - 1, owners, subQueries), Tree(depth - 1, owners, subQueries));
  }

  std::vector<SortKey> Sort() {
    static const uint16_t members[] = {qfolder::kN, qfolder::kK, qfolder::kU, qfolder::kT, qfolder::kD, qfolder::kV};
    std::vector<SortKey> keys;
    if (Pick(3) != 0) return keys;
    for (int i = 1 + Pick(3); i > 0; --i) keys.push_back({Of(members), Pick(2) != 0 ? KoSO_DESCENDING : KoSO_ASCENDING});
    return keys;
  }

 private:
  std::mt19937 rng_;
};

std::string Describe(const Pred& p);
std::string Describe(const Query& q);

// The engine-side facts a writer needs: the classes' ids and the owners' lazy references.
struct Names {
  KoClassId row;
  KoClassId owner;
  std::vector<KoRef> ownerRefs;
  KoBase* base = nullptr;
};

enum class Form { kPrefix, kInfix, kByName };

// The query, written in the given form; sub-queries are kept in subs. 0 or the first writer error.
int Write(const Query& q, Form form, const Names& names, KoMetaClass* rowClass, KoMetaClass* ownerClass,
          std::unique_ptr<KoQuery>& out, std::vector<std::unique_ptr<KoQuery>>& subs);

}  // namespace qdiff
