// Queries on a database of 10^4 objects, built once for the suite, against a brute-force
// evaluation of the same predicate over plain copies of the objects: random predicates
// (conditions under AND, OR, XOR, NOT and their negations, sub-queries over the lazy reference,
// sort members), written as prefix or infix tokens or by member name, run on the extent of a
// class with runtime indexes and of one without, on an object set in memory and on a set of lazy
// references. Each result must hold exactly the objects the predicate selects, in the order the
// sort members give (or, unsorted, the order of the set queried). The query counters show which
// decisions were made on index keys alone. QUERY_DIFF_ROWS (environment) sets the rows per class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kocore/kobyname.h"
#include "kocore/koondemandset.h"
#include "kocore/koquerycounters.h"
#include "kocore/koroot.h"
#include "kopf/env.h"
#include "endtoend/querymodel.h"
#include "quickstart/quickdb.h"
#include "support/tmpdir.h"

namespace qdiff {

namespace {

// The position of a name is the member number that Pred and SortKey carry, so the order must
// follow the member numbers of qfolder. These strings are more than labels for messages: Top and
// Leaf hand them to the by-name query to find the member.
const char* const kMemberNames[] = {"n", "k", "u", "t", "d", "tags", "owner", "v"};
const char* const kOwnerNames[] = {"w", "label"};

std::string OpName(uint8_t op) {
  switch (op) {
    case KoBO_AND: return "AND";
    case KoBO_OR: return "OR";
    case KoBO_XOR: return "XOR";
    case KoBO_NAND: return "NAND";
    case KoBO_NOR: return "NOR";
    default: return "XNOR";
  }
}

// The three low bits index the table: 1 stands for equal, 2 for less, 4 for greater, and sums
// combine them. A mask of 5 prints ">=", and 6, less or greater, prints "!=". Masking with 7 keeps
// the index inside the eight entries whatever higher bits are set.
std::string MaskName(uint8_t mask) {
  static const char* const names[] = {"never", "=", "<", "<=", ">", ">=", "!=", "any"};
  return names[mask & 7];
}

// A member number means nothing without the owner flag: number 0 is "n" on a row but "w" on an
// owner. The flag therefore picks both the name table and the way the value is printed.
void DescribeLeaf(const Pred& p, bool owner, std::ostringstream& out) {
  out << (owner ? kOwnerNames[p.member] : kMemberNames[p.member]);
  if (!owner && p.member == qfolder::kOwner) {
    out << " is " << (p.ownerIs == -2 ? std::string("null") : "owner#" + std::to_string(p.ownerIs));
    return;
  }
  // A count condition compares the number of elements and has no element value, so it must leave
  // before the value is printed.
  if (p.countOnly) {
    out << ".count " << MaskName(p.matchMask) << " " << p.matchCount;
    return;
  }
  // A pattern condition has only two senses: the equal bit makes it "like", its absence "unlike".
  out << " " << (p.pattern ? (p.mask & KoCO_EQUAL ? "like" : "unlike") : MaskName(p.mask)) << " ";
  const bool text = owner ? p.member == qfolder::kLabel : p.member == qfolder::kT;
  if (text) {
    out << '"' << p.text << '"';
  } else if (!owner && p.member == qfolder::kD) {
    // The casts make the stream print month and day as numbers even where the fields have a
    // character-sized type.
    out << p.date.y << "-" << int(p.date.m) << "-" << int(p.date.d);
  } else {
    out << p.iv;
  }
  // A non-zero matchMask adds a second condition, on how many elements fulfil the first one.
  if (p.matchMask != 0) out << " [count " << MaskName(p.matchMask) << " " << p.matchCount << "]";
}

// Walks the tree recursively and puts brackets around each binary operation, so the printed text
// shows the tree's shape without relying on operator precedence. The owner flag is passed down
// unchanged except below a sub-query.
void DescribeInto(const Pred& p, bool owner, std::ostringstream& out) {
  switch (p.kind) {
    case Pred::kConst: out << (p.value ? "TRUE" : "FALSE"); return;
    case Pred::kNot:
      out << "NOT(";
      DescribeInto(*p.l, owner, out);
      out << ")";
      return;
    case Pred::kOp:
      out << "(";
      DescribeInto(*p.l, owner, out);
      out << " " << OpName(p.op) << " ";
      DescribeInto(*p.r, owner, out);
      out << ")";
      return;
    case Pred::kSub:
      out << "owner->{";
      // From here down the conditions are on the referenced owner, so member numbers must be read
      // from the owner's table.
      DescribeInto(*p.l, true, out);
      out << "}";
      if (p.matchMask != 0) out << "[count " << MaskName(p.matchMask) << " " << p.matchCount << "]";
      return;
    case Pred::kLeaf: DescribeLeaf(p, owner, out); return;
  }
}

}  // namespace

std::string Describe(const Pred& p) {
  std::ostringstream out;
  DescribeInto(p, false, out);
  return out.str();
}

// Sort members are appended in the order of q.sort, after the predicate, so a failure message
// holds the whole query.
std::string Describe(const Query& q) {
  std::string s = Describe(*q.pred);
  for (const SortKey& k : q.sort) {
    s += std::string(" SORT ") + kMemberNames[k.member] + (k.order == KoSO_DESCENDING ? " desc" : " asc");
  }
  return s;
}

namespace {

// Gives the type character that goes with a value into the query. Leaf passes the value as an
// untyped pointer, so this answer and the variable Leaf points at must agree. The default covers
// the long members, and the elements of tags as well.
char TypeOf(uint16_t member, bool owner) {
  if (owner) return member == qfolder::kW ? qfolder::kLongType : qfolder::kTextType;
  switch (member) {
    case qfolder::kK: return qfolder::kShortType;
    case qfolder::kT: return qfolder::kTextType;
    case qfolder::kD: return qfolder::kDateType;
    default: return qfolder::kLongType;
  }
}

// One written query: its writer and the context the pieces are written with.
class Writer {
 public:
  // The writer keeps references to names and subs, so both must outlive it. Sub-queries made on
  // the way are put into subs, where the caller owns them.
  Writer(Form form, const Names& names, KoMetaClass* rowClass, KoMetaClass* ownerClass,
         std::vector<std::unique_ptr<KoQuery>>& subs)
      : form_(form), names_(names), rowClass_(rowClass), ownerClass_(ownerClass), subs_(subs) {}

  // Creates the query object that fits the form: by-name queries are bound to a class description,
  // the others to a class id. Top, Sub and Leaf cast to KoGenericQuery on the strength of form_
  // alone, so a query passed to them must come from a Make of the same form. By-name queries are
  // written as infix.
  std::unique_ptr<KoQuery> Make(bool owner) const {
    const KoQueryType type = form_ == Form::kPrefix ? KoQT_PREFIX : KoQT_INFIX;
    if (form_ == Form::kByName) {
      return std::make_unique<KoGenericQuery>(owner ? ownerClass_ : rowClass_, type, 0);
    }
    return std::make_unique<KoGenQuery>(owner ? names_.owner : names_.row, type, 0);
  }

  // Joins the sort members to the predicate with AND. With predicate P and sort members s1 and s2,
  // the prefix form becomes AND AND P s1 s2, and the infix form (P) AND s1 AND s2.
  int Top(const Query& q, KoQuery& out) {
    const bool prefix = form_ == Form::kPrefix;
    int rc = 0;
    if (prefix) {
      // Prefix operators precede their operands, so one AND per sort member has to be written
      // before the predicate. Two sort members need two of them; with none, the predicate stands
      // alone.
      for (size_t i = 0; rc == 0 && i < q.sort.size(); ++i) rc = out.SetBoolOp(KoBO_AND);
      if (rc == 0) rc = Node(*q.pred, false, out);
    } else {
      rc = Bracketed(*q.pred, false, out);
    }
    for (const SortKey& k : q.sort) {
      // Only the infix forms need the operator here, between the operands; the prefix form has
      // already written it.
      if (rc == 0 && !prefix) rc = out.SetBoolOp(KoBO_AND);
      if (rc != 0) break;
      if (form_ == Form::kByName) {
        rc = static_cast<KoGenericQuery&>(out).SortBy(KoString(kMemberNames[k.member]), k.order);
      } else {
        KoClassId cls = names_.row;
        rc = out.PutSortMember(cls, k.member, TypeOf(k.member, false), 1, k.order);
      }
    }
    return rc;
  }

 private:
  // The first error ends the writing and is returned; the closing bracket is written only after
  // the inside succeeded.
  int Bracketed(const Pred& p, bool owner, KoQuery& out) {
    int rc = out.OpenBracket();
    if (rc == 0) rc = Node(p, owner, out);
    return rc == 0 ? out.CloseBracket() : rc;
  }

  // Writes one subtree and returns the first non-zero answer. In prefix form the number of
  // operands of each operator fixes the structure, so no brackets are needed: a AND (b OR c)
  // becomes AND a OR b c. The infix forms write (a AND (b OR c)).
  int Node(const Pred& p, bool owner, KoQuery& out) {
    const bool prefix = form_ == Form::kPrefix;
    switch (p.kind) {
      case Pred::kConst: return out.SetConstant(p.value ? 1 : 0);
      case Pred::kNot: {
        const int rc = out.SetBoolOp(KoBO_NOT);
        if (rc != 0) return rc;
        // Brackets mark how far an infix NOT reaches. A binary operation below it brings its own
        // pair too, which gives NOT((a AND b)).
        return prefix ? Node(*p.l, owner, out) : Bracketed(*p.l, owner, out);
      }
      case Pred::kOp: {
        int rc = 0;
        if (prefix) {
          rc = out.SetBoolOp(p.op);
          if (rc == 0) rc = Node(*p.l, owner, out);
          return rc == 0 ? Node(*p.r, owner, out) : rc;
        }
        // Bracketing each binary operation keeps the meaning independent of the precedence the
        // query gives to AND, OR and the others.
        rc = out.OpenBracket();
        if (rc == 0) rc = Node(*p.l, owner, out);
        if (rc == 0) rc = out.SetBoolOp(p.op);
        if (rc == 0) rc = Node(*p.r, owner, out);
        return rc == 0 ? out.CloseBracket() : rc;
      }
      case Pred::kSub: return Sub(p, out);
      case Pred::kLeaf: return Leaf(p, owner, out);
    }
    // Reached only by a kind outside the cases above; a non-zero answer makes the whole writing
    // fail.
    return -1;
  }

  // Writes the condition on the owner as a query of its own, then attaches it to the reference
  // member of the row. The sub-query is completed before it is attached.
  int Sub(const Pred& p, KoQuery& out) {
    subs_.push_back(Make(true));
    // The reference stays valid if writing the subtree adds further sub-queries: growing the
    // vector moves the unique pointers, not the queries they own.
    KoQuery& sub = *subs_.back();
    const int rc = form_ == Form::kPrefix ? Node(*p.l, true, sub) : Bracketed(*p.l, true, sub);
    if (rc != 0) return rc;
    // The by-name call is used only when there is no condition on the match count. With one, the
    // by-name query goes through PutSubQuery and class ids like the other forms.
    if (form_ == Form::kByName && p.matchMask == 0) {
      return static_cast<KoGenericQuery&>(out).Set(KoString("owner"), &sub, 0, 0);
    }
    KoClassId cls = names_.row;
    KoClassId subClass = names_.owner;
    return out.PutSubQuery(cls, qfolder::kOwner, &sub, p.matchCount, p.matchMask, &subClass);
  }

  // Writes one condition, in the call that suits the form and the member: a reference, the tags
  // collection, or a single value. Errors of the query are passed up unchanged.
  int Leaf(const Pred& p, bool owner, KoQuery& out) {
    KoClassId cls = owner ? names_.owner : names_.row;
    const char type = TypeOf(p.member, owner);
    int32_t i32 = p.iv;
    auto i16 = int16_t(p.iv);
    KoString text(p.text.c_str());
    KoDate date(p.date.y, p.date.m, p.date.d);
    // All four variables are filled from the predicate, and the type character picks the one to
    // point at. The pointer carries no type, so a new type character needs its own variable and
    // its own line here; otherwise the value would be read as a long.
    void* value = &i32;
    if (type == qfolder::kShortType) value = &i16;
    if (type == qfolder::kTextType) value = &text;
    if (type == qfolder::kDateType) value = &date;
    auto* byName = form_ == Form::kByName ? static_cast<KoGenericQuery*>(&out) : nullptr;
    const KoString name(owner ? kOwnerNames[p.member] : kMemberNames[p.member]);
    if (!owner && p.member == qfolder::kOwner) {
      KoOnDemand none;
      const KoOnDemand* ref = &none;
      KoOnDemand named;
      // A negative ownerIs stands for the null reference, so ref keeps pointing at the empty one.
      // Otherwise the number is a position in ownerRefs, which Build fills in the order of the
      // model's owners.
      if (p.ownerIs >= 0) {
        named = KoOnDemand(names_.ownerRefs[size_t(p.ownerIs)], names_.base);
        ref = &named;
      }
      if (byName != nullptr) return byName->Set(name, *ref, 0, 0);
      // The cast gives the null pointer a type, so the object-pointer form of PutObjId is chosen
      // and not the one for references used below.
      if (p.ownerIs < 0) return out.PutObjId(cls, p.member, 1, static_cast<KoObject*>(nullptr), 0, 0);
      return out.PutObjId(cls, p.member, 1, named, 0, 0);
    }
    if (!owner && p.member == qfolder::kTags) {
      if (p.countOnly) {
        if (byName != nullptr) return byName->Count(name, p.matchCount, p.matchMask);
        // With KoQCMP_COUNT there is no element value to compare, hence the null pointer;
        // matchCount and matchMask alone state the condition on the number of elements.
        return out.PutMember(cls, p.member, qfolder::kLongType, 1, nullptr, KoQCMP_COUNT, p.matchCount, p.matchMask);
      }
      // By name, a condition on the elements plus one on their match count is written here.
      // Without the match count, even the by-name form goes through PutMember with the class id.
      if (byName != nullptr && p.matchMask != 0) {
        const int rc = byName->SetMember(name);
        return rc != 0 ? rc : byName->SetValue(type, 1, value, p.mask, p.matchCount, p.matchMask);
      }
      return out.PutMember(cls, p.member, type, 1, value, p.mask, p.matchCount, p.matchMask);
    }
    if (byName != nullptr) {
      // SetValue takes no member, so SetMember must come first to say which one the value belongs
      // to.
      const int rc = byName->SetMember(name);
      return rc != 0 ? rc : byName->SetValue(type, 1, value, p.mask, 0, 0);
    }
    return out.PutMember(cls, p.member, type, 1, value, p.mask, 0, 0);
  }

  Form form_;
  const Names& names_;
  KoMetaClass* rowClass_;
  KoMetaClass* ownerClass_;
  std::vector<std::unique_ptr<KoQuery>>& subs_;
};

}  // namespace

// Fills out with the query and subs with the sub-queries it was given by address. The caller must
// keep subs alive as long as it uses out. The class id in names.row and the description rowClass
// must belong to the same class, since some by-name conditions are written through the id.
int Write(const Query& q, Form form, const Names& names, KoMetaClass* rowClass, KoMetaClass* ownerClass,
          std::unique_ptr<KoQuery>& out, std::vector<std::unique_ptr<KoQuery>>& subs) {
  Writer w(form, names, rowClass, ownerClass, subs);
  out = w.Make(false);
  return w.Top(q, *out);
}

namespace {

constexpr int kDefaultRows = 5000;
constexpr int kOwners = 200;
// Bounds the size of one transaction while Build stores the rows.
constexpr int kCommitEvery = 500;
// A fixed seed makes a failing round repeatable. The random tests add 1, 2 and 3 to it, so each
// draws its own sequence.
constexpr uint32_t kSeed = 20261228;

// Packs both halves of the id into one map key. Widening H before the shift keeps its bits: H = 1
// and L = 2 give 0x100000002.
uint64_t IdKey(const KoObjId& id) { return (uint64_t(id.H) << 32) | id.L; }

int RowsPerClass() {
  const char* text = kopf::envValue("QUERY_DIFF_ROWS");
  // An unset variable, text without a leading number, zero and negative values all end in the
  // default, because atoi gives 0 for text it can't read.
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : kDefaultRows;
}

// A set of lazy references to objects of one class.
class RefSet : public KoOnDemandSet {
 public:
  // The class of the elements and the description of the set's entries are two ids here, the
  // latter being that of the lazy reference. PtrSet answers both questions with the same id.
  RefSet(KoBase* base, KoClassId element, KoClassId desc)
      : KoOnDemandSet(KoST_LSET, base), element_(element), desc_(desc) {}
  KoClassId GetClassId() const override { return element_; }
  KoClassId GetDescId() const override { return desc_; }

 private:
  KoClassId element_;
  KoClassId desc_;
};

// A set of objects in memory of one class.
class PtrSet : public KoObjectSet {
 public:
  PtrSet(KoBase* base, KoClassId cls) : KoObjectSet(KoAM_POINTER, KoST_LSET, base), cls_(cls) {}
  KoClassId GetClassId() const override { return cls_; }
  KoClassId GetDescId() const override { return cls_; }

 private:
  KoClassId cls_;
};

// One class of rows in the database: its id, its objects' references and where each stands.
struct Stored {
  KoClassId cls;
  KoClassId refDesc;  // the lazy-reference description of the class
  // The position is also the position in the model's rows. rowOf is the inverse, and through it a
  // result is translated back into rows the model can judge.
  std::vector<KoRef> refs;             // by row
  std::map<uint64_t, int> rowOf;       // object id -> row
  std::vector<int> extentOrder;        // rows as the extent walks them
  KoMetaClass* desc = nullptr;
};

// The database of the suite, made once.
struct Db {
  // Members are destroyed in reverse order, so declaring dir before db lets the database go before
  // the directory its files are in.
  kolutest::TempDir dir;
  std::unique_ptr<quickstart::Database> db;
  Model model;
  Stored item, flat;
  Names names;
  KoMetaClass* ownerDesc = nullptr;
  int status = 0;
  std::string failedAt;

  KoBase& Base() { return db->Base(); }

  // Keeps the first failure only, since later ones may be its consequences. An rc of 0 is stored
  // as -1, so Fail("begin", 0) still leaves a non-zero status. The comma puts both assignments
  // under the condition.
  void Fail(const char* at, int rc) {
    if (status == 0) status = rc == 0 ? -1 : rc, failedAt = at;
  }

  // Fills the model first and then stores the same data, so both sides start from equal values.
  // Owners are stored before the rows that refer to them, and the extents are walked last, once
  // rowOf is complete. Any failure is noted by Fail and ends the building; SetUp reports it.
  void Build() {
    Gen gen(kSeed);
    gen.Fill(model, kOwners, RowsPerClass());
    const std::string folder = dir.file("q");
    if (int rc = qfolder::CreateFolder(folder); rc != 0) return Fail("create", rc);
    db = std::make_unique<quickstart::Database>(qfolder::factoryTable);
    if (int rc = db->Open(KoString(folder.c_str())); rc != 0) return Fail("open", rc);
    std::vector<qfolder::Owner*> owners;
    // BeginTransaction succeeds with 1, unlike the calls around it, which succeed with 0.
    if (Base().BeginTransaction() != 1) return Fail("begin", 0);
    for (const OwnerRow& o : model.owners) {
      auto* made = new qfolder::Owner(&Base());
      made->w = o.w;
      made->label = o.label.c_str();
      if (int rc = made->Store(KoDM_OBJECT); rc != 0) return Fail("store owner", rc);
      // The owner objects are held until the last commit because SetReference below needs them;
      // the references are kept for conditions on a particular owner.
      owners.push_back(made);
      names.ownerRefs.push_back(made->GetRef());
    }
    // Both classes get the same rows at the same positions, so one model gives the expected answer
    // for either of them.
    for (Stored* s : {&item, &flat}) {
      for (size_t i = 0; i < model.rows.size(); ++i) {
        const ItemRow& r = model.rows[i];
        // The casts give both branches a common type; the conditional operator finds none between
        // pointers to two sibling classes.
        qfolder::Row* row = s == &item ? static_cast<qfolder::Row*>(new qfolder::Item(&Base()))
                                       : static_cast<qfolder::Row*>(new qfolder::Flat(&Base()));
        row->n = r.n;
        row->k = r.k;
        row->u = r.u;
        row->t = r.t.c_str();
        row->d = KoDate(r.d.y, r.d.m, r.d.d);
        row->tags.values = r.tags;
        row->v = r.v;
        // A negative owner number leaves the reference unset, which is the case the null
        // conditions look for.
        if (r.owner >= 0 && row->owner.SetReference(owners[size_t(r.owner)], 0) != 0) return Fail("reference", -1);
        if (int rc = row->Store(KoDM_OBJECT); rc != 0) return Fail("store row", rc);
        s->refs.push_back(row->GetRef());
        s->rowOf[IdKey(row->GetObjId())] = int(i);
        row->Forget();
        // With 1200 rows this commits after 500 and 1000; the remaining 200 stay in the open
        // transaction, which goes on into the next class or to the commit after the loops. A new
        // transaction must begin before the next row is stored.
        if ((i + 1) % kCommitEvery == 0) {
          if (int rc = Base().CommitTransaction(); rc != 0) return Fail("commit", rc);
          if (Base().BeginTransaction() != 1) return Fail("begin", 0);
        }
      }
    }
    if (int rc = Base().CommitTransaction(); rc != 0) return Fail("commit", rc);
    for (qfolder::Owner* o : owners) o->Forget();
    names.base = &Base();
    // The Item class is only the starting value for names.row; WriteFor replaces it with the class
    // being queried.
    names.row = GetClassId(&Base(), KoString("Item"));
    names.owner = GetClassId(&Base(), KoString("Owner"));
    ownerDesc = GetMetaClass(&Base(), KoString("Owner"));
    item.cls = names.row;
    flat.cls = GetClassId(&Base(), KoString("Flat"));
    item.refDesc = GetClassId(&Base(), KoString("ItemOnDemand"));
    flat.refDesc = GetClassId(&Base(), KoString("FlatOnDemand"));
    item.desc = GetMetaClass(&Base(), KoString("Item"));
    flat.desc = GetMetaClass(&Base(), KoString("Flat"));
    Walk<qfolder::ItemAllSet>(item);
    Walk<qfolder::FlatAllSet>(flat);
  }

  // The extent's own order, walked once through its cursor.
  template <class Extent>
  void Walk(Stored& s) {
    Extent extent(&Base());
    const int32_t n = extent.GetNum();
    for (int32_t i = 0; i < n; ++i) {
      if (int rc = extent.Seek(i, KoSM_START); rc != 0) return Fail("extent seek", rc);
      auto it = s.rowOf.find(IdKey(extent.GetCurrentRef().objId));
      // An object the build didn't store means the extent and the model disagree, and comparisons
      // based on this order would be worthless. The size check after the loop catches objects the
      // extent left out.
      if (it == s.rowOf.end()) return Fail("extent walk", -1);
      s.extentOrder.push_back(it->second);
    }
    if (s.extentOrder.size() != model.rows.size()) Fail("extent size", -1);
  }
};

// Set in SetUpTestSuite and shared by the tests of the suite, which only read the database.
Db* gDb = nullptr;

// The rows of a result set of lazy references, in its order; -1 for a reference to no row.
std::vector<int> RowsOf(KoObjectSet& result, const Stored& s, int& status) {
  std::vector<int> rows;
  const int32_t n = result.GetNum();
  for (int32_t i = 0; i < n; ++i) {
    KoOnDemand ref;
    // On failure the rows read so far are returned, so the caller must look at status before using
    // them. An empty result leaves status untouched, so it has to start at 0.
    status = result.Get(ref, i, KoSM_START);
    if (status != 0) return rows;
    auto it = s.rowOf.find(IdKey(ref.GetRef().objId));
    rows.push_back(it == s.rowOf.end() ? -1 : it->second);
  }
  return rows;
}

// Where a query ran: the candidates (rows, in the order of the set queried) and whether an
// unsorted result must keep that order.
struct Target {
  const char* name;
  std::vector<int> candidates;
  bool keepsOrder;
};

std::string RowList(const std::vector<int>& rows) {
  std::string s;
  // At most 12 rows are listed: a list of 15 shows the first 12, then ",... (15)".
  for (size_t i = 0; i < rows.size() && i < 12; ++i) s += (i ? "," : "") + std::to_string(rows[i]);
  if (rows.size() > 12) s += ",... (" + std::to_string(rows.size()) + ")";
  return s;
}

// Empty when the result is what the model selects from the target's candidates; else why not.
std::string Check(const Model& m, const Query& q, const Target& t, const std::vector<int>& got) {
  // Collected in candidate order, which is the order an unsorted result is held to when keepsOrder
  // is set.
  std::vector<int> want;
  for (int row : t.candidates) {
    if (m.Eval(*q.pred, m.rows[size_t(row)])) want.push_back(row);
  }
  if (!q.sort.empty()) {
    std::stable_sort(want.begin(), want.end(), [&](int a, int b) {
      return Model::SortOrder(q.sort, m.rows[size_t(a)], m.rows[size_t(b)]) < 0;
    });
  }
  // Membership is compared on sorted copies, so got keeps its order for the checks below. Repeated
  // rows count: a result of 4,4 against an expected 4 reports one extra 4. A -1 from an unknown
  // object also ends here as an extra row, before the sort check would use it as an index.
  std::vector<int> a = got, b = want;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) {
    std::vector<int> extra, missing;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(extra));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(missing));
    return "selected wrongly: extra rows {" + RowList(extra) + "} missing rows {" + RowList(missing) + "}";
  }
  if (!q.sort.empty()) {
    // Comparing neighbours is enough for the whole order. Rows with equal sort members may come in
    // any order, so got isn't compared with want directly.
    for (size_t i = 1; i < got.size(); ++i) {
      if (Model::SortOrder(q.sort, m.rows[size_t(got[i - 1])], m.rows[size_t(got[i])]) > 0) {
        return "out of sort order at " + std::to_string(i) + ": rows " + std::to_string(got[i - 1]) + ", " +
               std::to_string(got[i]);
      }
    }
  } else if (t.keepsOrder && got != want) {
    return "order differs: got {" + RowList(got) + "} want {" + RowList(want) + "}";
  }
  return {};
}

// Answered while a query operation is not built yet: the test is skipped, not failed.
const char* const kNotBuilt = "not built";
// kNotBuilt must be returned bare, because the macro recognises it by comparing the whole string.
std::string Answered(const char* what, int rc) {
  return rc == KoSET_NOT_IMPLEMENTED ? kNotBuilt : std::string(what) + " answered " + std::to_string(rc);
}

const char* FormName(Form f) { return f == Form::kPrefix ? "prefix" : f == Form::kInfix ? "infix" : "by name"; }

class QueryDiff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // InitKOLU reports success with a positive number. It comes before the database is made, and
    // the teardown mirrors this by deleting the database before DeinitKOLU.
    ASSERT_GT(InitKOLU("querydiff", nullptr), 0);
    gDb = new Db();
    gDb->Build();
  }
  static void TearDownTestSuite() {
    delete gDb;
    gDb = nullptr;
    DeinitKOLU();
  }
  // A failure while building is recorded, not asserted, so each test stops here with the step that
  // failed.
  void SetUp() override { ASSERT_EQ(0, gDb->status) << "building the database failed at " << gDb->failedAt; }

  Db& db() { return *gDb; }

  // Writes the query in the form for the class of s.
  int WriteFor(const Query& q, Form form, const Stored& s, std::unique_ptr<KoQuery>& out,
               std::vector<std::unique_ptr<KoQuery>>& subs) {
    // Works on a copy, so the shared names keep the Item class. The copy may end with this call
    // because the writer that refers to it lives only inside Write.
    Names names = db().names;
    names.row = s.cls;
    return Write(q, form, names, s.desc, db().ownerDesc, out, subs);
  }

  // Runs q on the extent of s; "" when the result matches the model.
  template <class Extent>
  std::string OnExtent(const Query& q, Form form, Stored& s) {
    std::unique_ptr<KoQuery> query;
    std::vector<std::unique_ptr<KoQuery>> subs;
    if (int rc = WriteFor(q, form, s, query, subs); rc != 0) return "writing failed: " + std::to_string(rc);
    Extent extent(&db().Base());
    RefSet result(&db().Base(), s.cls, s.refDesc);
    const int rc = extent.Query(query.get(), &result, nullptr, nullptr);
    if (rc != 0) return Answered("query", rc);
    int status = 0;
    std::vector<int> got = RowsOf(result, s, status);
    if (status != 0) return "reading the result answered " + std::to_string(status);
    // Only the class without indexes must answer in extent order; an index may deliver the rows of
    // the other in key order.
    return Check(db().model, q, Target{"extent", s.extentOrder, &s == &db().flat}, got);
  }

  // Runs q on a set of lazy references to the rows given.
  std::string OnRefSet(const Query& q, Form form, Stored& s, const std::vector<int>& rows) {
    // The set holds references built from the stored ones, in the order of rows. The query writes
    // into a second set, and an unsorted result must keep that order.
    std::unique_ptr<KoQuery> query;
    std::vector<std::unique_ptr<KoQuery>> subs;
    if (int rc = WriteFor(q, form, s, query, subs); rc != 0) return "writing failed: " + std::to_string(rc);
    RefSet set(&db().Base(), s.cls, s.refDesc);
    for (int row : rows) {
      KoOnDemand ref(s.refs[size_t(row)], &db().Base());
      if (int rc = set.Append(ref); rc != 0) return "append answered " + std::to_string(rc);
    }
    RefSet result(&db().Base(), s.cls, s.refDesc);
    const int rc = set.Query(query.get(), &result, nullptr, nullptr);
    if (rc != 0) return Answered("query", rc);
    int status = 0;
    std::vector<int> got = RowsOf(result, s, status);
    if (status != 0) return "reading the result answered " + std::to_string(status);
    return Check(db().model, q, Target{"lazy-reference set", rows, true}, got);
  }

  // Runs q on a set of the rows' objects in memory, filtered in place or into a second set.
  std::string OnObjectSet(const Query& q, Form form, Stored& s, const std::vector<int>& rows, bool inPlace) {
    std::unique_ptr<KoQuery> query;
    std::vector<std::unique_ptr<KoQuery>> subs;
    if (int rc = WriteFor(q, form, s, query, subs); rc != 0) return "writing failed: " + std::to_string(rc);
    PtrSet set(&db().Base(), s.cls);
    for (int row : rows) {
      KoOnDemand ref(s.refs[size_t(row)], &db().Base());
      KoObject* object = nullptr;
      if (int rc = ref.Get(object); rc != 0) return "load answered " + std::to_string(rc);
      const int rc = set.Append(object, 0);
      // The loaded object is given back before rc is examined, so a failed append doesn't keep it
      // held.
      ref.Unget(object);
      if (rc != 0) return "append answered " + std::to_string(rc);
    }
    PtrSet other(&db().Base(), s.cls);
    PtrSet& result = inPlace ? set : other;
    // A null result set asks for filtering in place; the rows left over are then read from the
    // queried set itself, which is why result refers to either one.
    const int rc = set.Query(query.get(), inPlace ? nullptr : &other, nullptr, nullptr);
    if (rc != 0) return Answered("query", rc);
    std::vector<int> got;
    const int32_t n = result.GetNum();
    for (int32_t i = 0; i < n; ++i) {
      KoObject* object = nullptr;
      if (int st = result.Get(object, i, KoSM_START); st != 0) return "reading the result answered " + std::to_string(st);
      auto it = s.rowOf.find(IdKey(object->GetObjId()));
      got.push_back(it == s.rowOf.end() ? -1 : it->second);
      // Pairs with the Get above, so that each object read is released before the next.
      result.Unget(object, nullptr, nullptr);
    }
    return Check(db().model, q, Target{"object set", rows, true}, got);
  }

  // Draws count rows, drops repeats and shuffles what is left, so 150 draws with 3 repeats give
  // 147 rows. Sorting is needed only because unique removes neighbours; without the shuffle, a
  // result returned in row order would pass the order check unnoticed.
  std::vector<int> Subset(Gen& gen, size_t count) {
    std::vector<int> rows;
    const int n = int(db().model.rows.size());
    for (size_t i = 0; i < count; ++i) rows.push_back(gen.Pick(n));
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[size_t(gen.Pick(int(i)))]);
    return rows;
  }

  // The tree is drawn before the sort members. Changing the order or number of draws changes the
  // queries that follow for the same seed.
  Query Random(Gen& gen, int depth, bool subQueries) {
    Query q;
    q.pred = gen.Tree(depth, kOwners, subQueries);
    q.sort = gen.Sort();
    return q;
  }
};

// Skips the test while the operation it runs is not built.
#define QDIFF_EXPECT_CLEAN(result, context)                      \
  do {                                                           \
    const std::string qdiffResult = (result);                    \
    if (qdiffResult == kNotBuilt) GTEST_SKIP() << "not built";   \
    ASSERT_EQ("", qdiffResult) << context;                       \
  } while (0)

constexpr Form kForms[] = {Form::kPrefix, Form::kInfix, Form::kByName};

// The form changes with the round in steps of three and the plain extent joins in at each fourth
// round. As 3 and 4 share no factor, the plain extent meets all three forms: rounds 0, 4 and 8 use
// prefix, infix and by name.
TEST_F(QueryDiff, ExtentQueriesSelectWhatThePredicateSelects) {
  Gen gen(kSeed + 1);
  for (int round = 0; round < 500; ++round) {
    const Query q = Random(gen, 3, true);
    const Form form = kForms[round % 3];
    QDIFF_EXPECT_CLEAN(OnExtent<qfolder::ItemAllSet>(q, form, db().item),
                       "indexed extent, round " << round << ", " << FormName(form) << ": " << Describe(q));
    if (round % 4 == 0) {
      QDIFF_EXPECT_CLEAN(OnExtent<qfolder::FlatAllSet>(q, form, db().flat),
                         "plain extent, round " << round << ", " << FormName(form) << ": " << Describe(q));
    }
  }
}

TEST_F(QueryDiff, LazyReferenceSetQueriesSelectWhatThePredicateSelects) {
  Gen gen(kSeed + 2);
  for (int round = 0; round < 600; ++round) {
    const Query q = Random(gen, 3, true);
    const Form form = kForms[round % 3];
    // Class and form together repeat after six rounds, so 600 rounds give each of the six pairs
    // 100 queries.
    Stored& s = round % 2 == 0 ? db().item : db().flat;
    const std::vector<int> rows = Subset(gen, 150);
    QDIFF_EXPECT_CLEAN(OnRefSet(q, form, s, rows), "round " << round << ", " << FormName(form) << ": " << Describe(q));
  }
}

TEST_F(QueryDiff, ObjectSetQueriesSelectWhatThePredicateSelects) {
  Gen gen(kSeed + 3);
  for (int round = 0; round < 600; ++round) {
    const Query q = Random(gen, 3, true);
    const Form form = kForms[round % 3];
    Stored& s = round % 2 == 0 ? db().item : db().flat;
    const std::vector<int> rows = Subset(gen, 80);
    // Infix rounds write into a second set; prefix and by-name rounds filter in place.
    QDIFF_EXPECT_CLEAN(OnObjectSet(q, form, s, rows, round % 3 != 1),
                       "round " << round << ", " << FormName(form) << ": " << Describe(q));
  }
}

// Counter differences around one call.
struct CountersSince {
  // Read when the object is created, so it must be declared directly before the work to be
  // measured. The counters are shared, and other queries in between would be counted too.
  KoQueryCounters::Snapshot start = KoQueryCountersGet().Read();
  KoQueryCounters::Snapshot Delta() const {
    const KoQueryCounters::Snapshot now = KoQueryCountersGet().Read();
    // The values are assigned by position and must follow the order of the fields in Snapshot.
    return {now.keysVisited - start.keysVisited, now.recordsLoaded - start.recordsLoaded,
            now.objectsMatched - start.objectsMatched};
  }
};

// Sets no kind, so it relies on a new Pred being a leaf. Both iv and text are filled; the member's
// type decides which one is used.
std::unique_ptr<Pred> Leaf(uint16_t member, uint8_t mask, int32_t value, const char* text = "") {
  auto p = std::make_unique<Pred>();
  p->member = member;
  p->mask = mask;
  p->iv = value;
  p->text = text;
  return p;
}

std::unique_ptr<Pred> And(std::unique_ptr<Pred> a, std::unique_ptr<Pred> b) {
  auto p = std::make_unique<Pred>();
  p->kind = Pred::kOp;
  p->op = KoBO_AND;
  p->l = std::move(a);
  p->r = std::move(b);
  return p;
}

size_t CountMatches(const Model& m, const Pred& p) {
  size_t n = 0;
  for (const ItemRow& r : m.rows) n += m.Eval(p, r) ? 1 : 0;
  return n;
}

// Runs predicates an index can decide and compares the counters with the model's count. The
// measured span also covers writing the query and reading back the result's references, so neither
// may load a record.
TEST_F(QueryDiff, DecisionsOnIndexKeysAloneLoadNoRecord) {
  struct Case {
    const char* what;
    std::unique_ptr<Pred> pred;
  };
  std::vector<Case> cases;
  cases.push_back({"equality on the short's index", Leaf(qfolder::kK, KoCO_EQUAL, 7)});
  // Two conditions on one member under AND are expected to act as a single key range, here 1000 to
  // 1049.
  cases.push_back({"range on the long's index",
                   And(Leaf(qfolder::kN, KoCO_GREATER | KoCO_EQUAL, 1000), Leaf(qfolder::kN, KoCO_LESS, 1050))});
  cases.push_back({"short text wholly in the key", Leaf(qfolder::kT, KoCO_EQUAL, 0, "beta")});
  for (Case& c : cases) {
    Query q;
    q.pred = std::move(c.pred);
    const size_t matches = CountMatches(db().model, *q.pred);
    // With no matching row, the counter checks below would hold without proving anything.
    ASSERT_GT(matches, 0u) << c.what;
    CountersSince counters;
    QDIFF_EXPECT_CLEAN((OnExtent<qfolder::ItemAllSet>(q, Form::kPrefix, db().item)), c.what);
    const KoQueryCounters::Snapshot d = counters.Delta();
    EXPECT_EQ(0u, d.recordsLoaded) << c.what;
    EXPECT_EQ(matches, d.objectsMatched) << c.what;
    // An equality or a closed range reads its matches and at most the key after them.
    EXPECT_LE(d.keysVisited, matches + 1) << c.what;
    // Each match needs its own key to be read, so fewer visits would mean the index wasn't what
    // decided. With 40 matches, 40 or 41 visits pass.
    EXPECT_GE(d.keysVisited, matches) << c.what;
  }
}

TEST_F(QueryDiff, KeysThatDoNotHoldTheWholeValueLoadTheirRecords) {
  // "alphabet", "alphabets" and "alphabetic" share the key the text index keeps of them.
  Query q;
  q.pred = Leaf(qfolder::kT, KoCO_EQUAL, 0, "alphabet");
  size_t sharing = 0;
  // Counts the rows whose leading kTextSignificance characters equal "alphab", the first 6 of the
  // literal. The 6 must follow kTextSignificance, since longer words cut to another length would
  // never compare equal.
  for (const ItemRow& r : db().model.rows) sharing += r.t.compare(0, qfolder::kTextSignificance, "alphabet", 0, 6) == 0;
  CountersSince counters;
  QDIFF_EXPECT_CLEAN((OnExtent<qfolder::ItemAllSet>(q, Form::kInfix, db().item)), "");
  const KoQueryCounters::Snapshot d = counters.Delta();
  // The key can't tell these words apart, so each record sharing it must be loaded to decide,
  // while only the exact word counts as matched.
  EXPECT_EQ(sharing, d.recordsLoaded);
  EXPECT_EQ(CountMatches(db().model, *q.pred), d.objectsMatched);
}

TEST_F(QueryDiff, AnUnindexedPredicateLoadsEveryRecordOnce) {
  Query q;
  q.pred = Leaf(qfolder::kV, KoCO_LESS, 5000);
  CountersSince counters;
  QDIFF_EXPECT_CLEAN((OnExtent<qfolder::ItemAllSet>(q, Form::kPrefix, db().item)), "");
  EXPECT_EQ(db().model.rows.size(), counters.Delta().recordsLoaded);
  // A negated indexed leaf is no index range either.
  Query negated;
  auto no = std::make_unique<Pred>();
  no->kind = Pred::kNot;
  no->l = Leaf(qfolder::kK, KoCO_EQUAL, 7);
  negated.pred = std::move(no);
  QDIFF_EXPECT_CLEAN((OnExtent<qfolder::ItemAllSet>(negated, Form::kPrefix, db().item)), "");
}

TEST_F(QueryDiff, AFilteredCursorSeeksOnlyMatchingObjects) {
  Query q;
  q.pred = And(Leaf(qfolder::kK, KoCO_EQUAL, 3), Leaf(qfolder::kU, KoCO_LESS, 500));
  // Counts the rows with k = 3 alone, without the condition on u. This is the larger number that
  // limits what the cursor may visit.
  const size_t keyMatches = CountMatches(db().model, *Leaf(qfolder::kK, KoCO_EQUAL, 3));
  std::vector<int> want;
  for (int row : db().item.extentOrder) {
    if (db().model.Eval(*q.pred, db().model.rows[size_t(row)])) want.push_back(row);
  }
  std::unique_ptr<KoQuery> query;
  std::vector<std::unique_ptr<KoQuery>> subs;
  ASSERT_EQ(0, WriteFor(q, Form::kPrefix, db().item, query, subs));
  // Declared after the query and its sub-queries, so it is destroyed before them even if a check
  // leaves the test early with the filter still set.
  qfolder::ItemAllSet extent(&db().Base());
  const int filtered = extent.SetFilter(query.get(), 0);
  if (filtered == KoSET_NOT_IMPLEMENTED) GTEST_SKIP() << "not built";
  ASSERT_EQ(0, filtered);
  CountersSince counters;
  std::vector<int> got;
  qfolder::Item* item = nullptr;
  // The first Get takes position 0 from the start, later ones step 1 from the current position.
  // Any non-zero answer ends the loop, an error as well as the end; the comparison with want shows
  // an early stop.
  for (int rc = extent.Get(item, 0, KoSM_START); rc == 0; rc = extent.Get(item, 1, KoSM_CURRENT)) {
    // want holds row numbers while this collects values of n, so the comparison depends on the
    // model giving row i the value n = i.
    got.push_back(item->n);
    extent.Unget(item, nullptr, nullptr);
  }
  const KoQueryCounters::Snapshot d = counters.Delta();
  // The filtered cursor may follow an index and not the extent's order, so only the selected set
  // is compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, got);
  // The cursor walks the short's index: the keys of k = 3 and the records behind them only.
  EXPECT_LE(d.keysVisited, keyMatches + 1);
  EXPECT_LE(d.recordsLoaded, keyMatches);
  EXPECT_EQ(0, extent.UnsetFilter());
}

}  // namespace

}  // namespace qdiff
