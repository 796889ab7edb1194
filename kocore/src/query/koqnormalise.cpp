// The normalising parser: reads an infix query and writes the equivalent prefix query.
//
// Grammar (left-associative; AND and NAND bind tighter than OR, XOR, NOR and XNOR, which
// share one level; NOT takes one term or one bracketed expression):
//   query : expr
//   expr  : term | expr op expr | LPAR expr RPAR | NOT LPAR expr RPAR
//   term  : COND | CONST | SUBQ expr SUBQEND | SUBQ SUBQEND | NOT term
// COND is a member condition or a sort member; SUBQ a sub-query token, whose own stream is
// read next and ends in SUBQEND. Sub-queries are normalised into prefix queries of their own,
// adopted by the output query and linked into its chain.
//
// The parse descends once per bracket, NOT and sub-query; that nesting is capped at
// kParseStackSize, and the expression built is capped at KoQUERY_MAX_DEPTH levels, so that no
// stream can exhaust the machine stack here or when the output is compiled.
#include <cassert>
#include <memory>
#include <new>

#include "kocore/koquery.h"

namespace {

// Nesting the parser accepts (brackets, NOTs and sub-queries pending at once).
constexpr uint32_t kParseStackSize = 150;

enum class Sym {
  SUBQ = 257,
  SUBQEND = 258,
  CONST = 259,
  COND = 260,
  NOT = 261,
  LPAR = 262,
  RPAR = 263,
  OR = 264,
  XOR = 265,
  NOR = 266,
  XNOR = 267,
  AND = 268,
  NAND = 269,
  END = 0,
};

class KoQLeaf {
 public:
  virtual ~KoQLeaf() = default;
  virtual int Write(KoQuery& out) = 0;
};

class KoQLeafConst : public KoQLeaf {
 public:
  explicit KoQLeafConst(uint16_t value) : value_(value) {}
  int Write(KoQuery& out) override { return out.SetConstant(value_); }

 private:
  uint16_t value_;
};

class KoQLeafCond : public KoQLeaf {
 public:
  KoQLeafCond(char* body, uint32_t length) : body_(body), length_(length) {}
  ~KoQLeafCond() override { KoQuery::FreeValues(body_); }
  int Write(KoQuery& out) override { return out.PutMemberRecord(body_, length_); }

 private:
  char* body_;
  uint32_t length_;
};

class KoQLeafSort : public KoQLeaf {
 public:
  KoQLeafSort(KoClassId cls, uint16_t position, char typeCode, uint16_t count, KoSortOp order)
      : cls_(cls), position_(position), typeCode_(typeCode), count_(count), order_(order) {}
  int Write(KoQuery& out) override { return out.PutSortMember(cls_, position_, typeCode_, count_, order_); }

 private:
  KoClassId cls_;
  uint16_t position_;
  char typeCode_;
  uint16_t count_;
  KoSortOp order_;
};

class KoQLeafSubQuery : public KoQLeaf {
 public:
  KoQLeafSubQuery(KoClassId cls, uint16_t position, uint8_t matchCountMask, KoQuery* output, uint32_t matchCount,
                  KoClassId subClass)
      : cls_(cls), position_(position), matchCountMask_(matchCountMask), output_(output), matchCount_(matchCount),
        subClass_(subClass) {}
  int Write(KoQuery& out) override {
    return out.PutSubQuery(cls_, position_, output_, matchCount_, matchCountMask_, &subClass_);
  }

 private:
  KoClassId cls_;
  uint16_t position_;
  uint8_t matchCountMask_;
  KoQuery* output_;  // adopted by the outermost output
  uint32_t matchCount_;
  KoClassId subClass_;
};

// Operator code 0 holds a leaf; 16 is NOT over first.
struct KoQExpr {
  uint8_t op = 0;
  std::unique_ptr<KoQLeaf> leaf;
  std::unique_ptr<KoQExpr> first;
  std::unique_ptr<KoQExpr> second;
  uint32_t height = 0;  // operators on the longest path down
};

using ExprPtr = std::unique_ptr<KoQExpr>;

// Prefix form: operator, first operand, second operand.
int WritePrefix(const KoQExpr& e, KoQuery& out) {
  if (e.op == 0) return e.leaf->Write(out);
  int status = out.SetBoolOp(e.op);
  if (status == 0) status = WritePrefix(*e.first, out);
  if (status == 0 && e.second) status = WritePrefix(*e.second, out);
  return status;
}

class Parser {
 public:
  explicit Parser(KoGenQuery& root) : root_(root) {}

  int Run(KoQuery& input) {
    frames_[0] = Frame{&input, &root_};
    frameCount_ = 1;
    ExprPtr e;
    int status = ParseExpr(e);
    if (status == 0) status = Peek();
    if (status == 0 && look_ != Sym::END) status = KoQERR_SYNTAX;
    if (status == 0) status = WritePrefix(*e, root_);
    return status;
  }

 private:
  struct Frame {
    KoQuery* input = nullptr;
    KoQuery* output = nullptr;
  };

  // Reads the next terminal into look_ (and its leaf into lookLeaf_) unless one is waiting.
  int Peek() {
    if (hasLook_) return 0;
    const int status = Lex();
    if (status == 0) hasLook_ = true;
    return status;
  }

  void Consume() {
    assert(hasLook_);
    hasLook_ = false;
  }

  int Lex() {
    lookLeaf_.reset();
    if (subQueryEndDue_) {
      subQueryEndDue_ = false;
      look_ = Sym::SUBQEND;
      return 0;
    }
    KoQuery& in = *frames_[frameCount_ - 1].input;
    uint32_t kind = 0;
    int status = in.NextToken(kind);
    if (status != 0) return status;
    switch (kind) {
      case KoTK_END:
        look_ = frameCount_ > 1 ? Sym::SUBQEND : Sym::END;
        return 0;
      case KoTK_OPEN:
        look_ = Sym::LPAR;
        return 0;
      case KoTK_CLOSE:
        look_ = Sym::RPAR;
        return 0;
      case KoTK_CONST: {
        uint16_t value = 0;
        status = in.GetConstant(value);
        if (status == 0) status = SetLeaf(new (std::nothrow) KoQLeafConst(value), Sym::CONST);
        return status;
      }
      case KoTK_MEMBER: {
        char* body = nullptr;
        uint32_t length = 0;
        status = in.GetMemberRecord(body, length);
        if (status != 0) return status;
        KoQLeaf* leaf = new (std::nothrow) KoQLeafCond(body, length);
        if (!leaf) KoQuery::FreeValues(body);
        return SetLeaf(leaf, Sym::COND);
      }
      case KoTK_SORT: {
        KoClassId cls;
        uint16_t position = 0, count = 0;
        char typeCode = 0;
        KoSortOp order = KoSO_ASCENDING;
        status = in.GetSortMember(cls, position, typeCode, count, order);
        if (status == 0) {
          status = SetLeaf(new (std::nothrow) KoQLeafSort(cls, position, typeCode, count, order), Sym::COND);
        }
        return status;
      }
      case KoTK_SUBQUERY:
        return LexSubQuery(in);
      case KoTK_BOOLOP:
        return LexOperator(in);
      default:
        return KoQERR_STREAM;
    }
  }

  int LexOperator(KoQuery& in) {
    uint8_t op = 0;
    const int status = in.GetBoolOp(op);
    if (status != 0) return status;
    switch (op) {
      case KoBO_AND: look_ = Sym::AND; break;
      case KoBO_OR: look_ = Sym::OR; break;
      case KoBO_XOR: look_ = Sym::XOR; break;
      case KoBO_NOT: look_ = Sym::NOT; break;
      case KoBO_NAND: look_ = Sym::NAND; break;
      case KoBO_NOR: look_ = Sym::NOR; break;
      case KoBO_XNOR: look_ = Sym::XNOR; break;
      default: return KoQERR_STREAM;
    }
    return 0;
  }

  // A sub-query token: its own stream is read next, into an output query of its own.
  int LexSubQuery(KoQuery& in) {
    KoClassId subClass, cls;
    uint16_t position = 0;
    KoQuery* sub = nullptr;
    uint32_t matchCount = 0;
    uint8_t mask = 0;
    int status = in.GetSubQuery(subClass, cls, position, sub, matchCount, mask);
    if (status != 0) return status;
    KoQuery* output = nullptr;
    if (sub) {
      if (frameCount_ == kParseStackSize) return KoQERR_SYNTAX;
      KoGenQuery* made = new (std::nothrow) KoGenQuery(sub->GetClassId(), KoQT_PREFIX, 0);
      if (!made) return KoQERR_FRAMES;
      root_.Adopt(made);
      sub->Rewind();
      frames_[frameCount_++] = Frame{sub, made};
      output = made;
    } else {
      subQueryEndDue_ = true;
    }
    return SetLeaf(new (std::nothrow) KoQLeafSubQuery(cls, position, mask, output, matchCount, subClass), Sym::SUBQ);
  }

  int SetLeaf(KoQLeaf* leaf, Sym sym) {
    if (!leaf) return KoQERR_FRAMES;
    lookLeaf_.reset(leaf);
    look_ = sym;
    return 0;
  }

  static bool IsLooseOp(Sym s) { return s == Sym::OR || s == Sym::XOR || s == Sym::NOR || s == Sym::XNOR; }
  static bool IsTightOp(Sym s) { return s == Sym::AND || s == Sym::NAND; }

  static uint8_t OpCode(Sym s) {
    switch (s) {
      case Sym::AND: return KoBO_AND;
      case Sym::NAND: return KoBO_NAND;
      case Sym::OR: return KoBO_OR;
      case Sym::NOR: return KoBO_NOR;
      case Sym::XOR: return KoBO_XOR;
      default: return KoBO_XNOR;
    }
  }

  static int MakeNode(uint8_t op, ExprPtr first, ExprPtr second, ExprPtr& out) {
    const uint32_t below = second && second->height > first->height ? second->height : first->height;
    if (below + 1 >= KoQUERY_MAX_DEPTH) return KoQERR_SYNTAX;
    out.reset(new (std::nothrow) KoQExpr);
    if (!out) return KoQERR_FRAMES;
    out->op = op;
    out->first = std::move(first);
    out->second = std::move(second);
    out->height = below + 1;
    return 0;
  }

  // expr : expr (OR|XOR|NOR|XNOR) expr, over the tighter level.
  int ParseExpr(ExprPtr& out) {
    int status = ParseTight(out);
    while (status == 0 && (status = Peek()) == 0 && IsLooseOp(look_)) {
      const uint8_t op = OpCode(look_);
      Consume();
      ExprPtr right;
      status = ParseTight(right);
      if (status == 0) status = MakeNode(op, std::move(out), std::move(right), out);
    }
    return status;
  }

  // expr : expr (AND|NAND) expr, over single operands.
  int ParseTight(ExprPtr& out) {
    int status = ParseOperand(out);
    while (status == 0 && (status = Peek()) == 0 && IsTightOp(look_)) {
      const uint8_t op = OpCode(look_);
      Consume();
      ExprPtr right;
      status = ParseOperand(right);
      if (status == 0) status = MakeNode(op, std::move(out), std::move(right), out);
    }
    return status;
  }

  // A term, a bracketed expression, or NOT over a bracketed expression.
  int ParseOperand(ExprPtr& out) {
    int status = Peek();
    if (status != 0) return status;
    if (look_ == Sym::LPAR) return ParseBracketed(out);
    if (look_ != Sym::NOT) return ParseTerm(out);
    NestGuard guard(*this);
    if (!guard.ok) return KoQERR_SYNTAX;
    Consume();
    status = Peek();
    if (status != 0) return status;
    ExprPtr inner;
    status = look_ == Sym::LPAR ? ParseBracketed(inner) : ParseTerm(inner);
    if (status == 0) status = MakeNode(KoBO_NOT, std::move(inner), nullptr, out);
    return status;
  }

  int ParseBracketed(ExprPtr& out) {
    NestGuard guard(*this);
    if (!guard.ok) return KoQERR_SYNTAX;
    Consume();
    int status = ParseExpr(out);
    if (status == 0 && look_ != Sym::RPAR) status = KoQERR_SYNTAX;
    if (status == 0) Consume();
    return status;
  }

  int ParseTerm(ExprPtr& out) {
    int status = Peek();
    if (status != 0) return status;
    switch (look_) {
      case Sym::COND:
      case Sym::CONST:
        return TakeLeaf(out);
      case Sym::NOT: {
        NestGuard guard(*this);
        if (!guard.ok) return KoQERR_SYNTAX;
        Consume();
        ExprPtr inner;
        status = ParseTerm(inner);
        if (status == 0) status = MakeNode(KoBO_NOT, std::move(inner), nullptr, out);
        return status;
      }
      case Sym::SUBQ:
        return ParseSubQuery(out);
      default:
        return KoQERR_SYNTAX;
    }
  }

  int TakeLeaf(ExprPtr& out) {
    out.reset(new (std::nothrow) KoQExpr);
    if (!out) return KoQERR_FRAMES;
    out->leaf = std::move(lookLeaf_);
    Consume();
    return 0;
  }

  // SUBQ expr SUBQEND | SUBQ SUBQEND: the inner expression goes into the sub-query's output.
  int ParseSubQuery(ExprPtr& out) {
    NestGuard guard(*this);
    if (!guard.ok) return KoQERR_SYNTAX;
    const bool hasFrame = !subQueryEndDue_;
    int status = TakeLeaf(out);
    if (status == 0) status = Peek();
    if (status != 0) return status;
    if (look_ != Sym::SUBQEND) {
      ExprPtr inner;
      status = ParseExpr(inner);
      if (status == 0 && look_ != Sym::SUBQEND) status = KoQERR_SYNTAX;
      if (status == 0) status = WritePrefix(*inner, *frames_[frameCount_ - 1].output);
      if (status != 0) return status;
    }
    Consume();
    if (hasFrame) --frameCount_;
    return 0;
  }

  // One level of nesting for the scope of a bracket, NOT or sub-query.
  struct NestGuard {
    explicit NestGuard(Parser& p) : parser(p), ok(p.nesting_ < kParseStackSize) {
      if (ok) ++parser.nesting_;
    }
    ~NestGuard() {
      if (ok) --parser.nesting_;
    }
    NestGuard(const NestGuard&) = delete;
    NestGuard& operator=(const NestGuard&) = delete;
    Parser& parser;
    bool ok;
  };

  KoGenQuery& root_;
  Frame frames_[kParseStackSize + 1];
  uint32_t frameCount_ = 0;
  uint32_t nesting_ = 0;
  Sym look_ = Sym::END;
  bool hasLook_ = false;
  bool subQueryEndDue_ = false;
  std::unique_ptr<KoQLeaf> lookLeaf_;
};

}  // namespace

int KoQuery::Normalise(KoGenQuery* out) {
  if (type_ != KoQT_INFIX || !out || out->GetType() != KoQT_PREFIX) return KoQERR_STATE;
  Rewind();
  Parser parser(*out);
  return parser.Run(*this);
}
