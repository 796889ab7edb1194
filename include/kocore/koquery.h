#pragma once
// KoQuery: a query written as a flat stream of tokens, the one form of a query that crosses
// every boundary of the engine (normalising, compiling, shipping to a server). KoGenQuery: a
// query that carries its class id as data.
//
// Stream layout (every number little-endian, the disk form of its type):
//
//   token           | bytes
//   ----------------+-----------------------------------------------------------------------
//   kind            | 4   token kind (KoTK_*), followed by the body of that kind:
//   2 member        | 19-byte member record, 2-byte block length N, N bytes of values
//   3 sort member   | 17-byte sort record
//   4 sub-query     | 23-byte sub-query record
//   5 boolean op    | 1   operator code (KoBO_*)
//   6, 7 brackets   | -   (infix form only)
//   8 constant      | 1   1 TRUE, 0 FALSE
//
//   member record   | off width field            sort record  | off width field
//   ----------------+-----------------------     -------------+---------------------
//                   |  0  4  record length, 19                 |  0  4  record length, 17
//                   |  4  4  class id (number, version)        |  4  4  class id
//                   |  8  2  member position                   |  8  2  member position
//                   | 10  1  type code                         | 10  1  type code
//                   | 11  2  number of values                  | 11  2  number of values
//                   | 13  1  compare mask                      | 13  4  sort order
//                   | 14  4  match count
//                   | 18  1  match-count mask (0: no count test)
//
//   sub-query record: 0 4 record length 23 | 4 4 sub-query's class id | 8 4 declaring class id |
//                     12 2 member position | 14 4 sub-query id (0: none) | 18 4 match count |
//                     22 1 match-count mask
//
// Streams may come from the network, so the reader checks every length, code, mask and
// position before handing a field out: a malformed token answers -2101, a structural fault
// (a sub-query naming its own query, prefix nesting past KoQUERY_MAX_DEPTH) -2104.
#include <cstdint>

#include "kocore/kocore_export.h"
#include "kocore/kosetkinds.h"
#include "kotypes/koclassid.h"
#include "kotypes/memfile.h"

class KoObject;
class KoOnDemand;
class KoMetaClass;
class KoQTree;
class KoGenQuery;

enum KoQueryType : int32_t {
  KoQT_INFIX = 0,
  KoQT_PREFIX = 1,
};

// Token kinds.
constexpr uint32_t KoTK_END = 0;
constexpr uint32_t KoTK_MEMBER = 2;
constexpr uint32_t KoTK_SORT = 3;
constexpr uint32_t KoTK_SUBQUERY = 4;
constexpr uint32_t KoTK_BOOLOP = 5;
constexpr uint32_t KoTK_OPEN = 6;
constexpr uint32_t KoTK_CLOSE = 7;
constexpr uint32_t KoTK_CONST = 8;

// Boolean operators; bit 16 negates the operator it is added to.
constexpr uint8_t KoBO_AND = 1;
constexpr uint8_t KoBO_OR = 2;
constexpr uint8_t KoBO_XOR = 4;
constexpr uint8_t KoBO_NOT = 16;
constexpr uint8_t KoBO_NAND = 17;
constexpr uint8_t KoBO_NOR = 18;
constexpr uint8_t KoBO_XNOR = 20;

// Comparison bits of a compare mask and of a match-count mask.
constexpr uint8_t KoCO_EQUAL = 1;
constexpr uint8_t KoCO_LESS = 2;
constexpr uint8_t KoCO_GREATER = 4;
constexpr uint8_t KoCO_ANY = 7;

// Fixed record lengths of the stream.
constexpr uint32_t KoQREC_MEMBER_LEN = 19;
constexpr uint32_t KoQREC_SORT_LEN = 17;
constexpr uint32_t KoQREC_SUBQUERY_LEN = 23;
constexpr uint32_t KoQBLOCK_LEN_BYTES = 2;
// Largest value block one member condition can carry (its length is 16 bits).
constexpr uint32_t KoQBLOCK_MAX = 0xFFFF;
// Member position meaning "none": never valid in a token.
constexpr uint16_t KoQREC_NO_POSITION = 0xFFFF;
// Deepest nesting of operators (and of sub-queries inside them) that a prefix query may have;
// compiling and evaluating recurse once per level, so streams from outside are capped here.
constexpr uint32_t KoQUERY_MAX_DEPTH = 512;

// Status codes of the token stream.
constexpr int KoQERR_SUBQUERY_MISSING = -2099;
constexpr int KoQERR_STREAM = -2101;
constexpr int KoQERR_TRUNCATED = -2102;
constexpr int KoQERR_NO_MEMORY = -2103;
constexpr int KoQERR_SYNTAX = -2104;
constexpr int KoQWARN_SORT_UNDER_OR = 2104;
constexpr int KoQERR_STATE = -2998;
constexpr int KoQERR_TOO_MANY_VALUES = -2999;
constexpr int KoQERR_FRAMES = -2030;

class KOCORE_API KoQuery : public MemQueue {
 public:
  // id 0: the query takes an identity of its own, distinct from every other query's.
  KoQuery(KoQueryType type, uint32_t id);
  ~KoQuery() override;
  KoQuery(const KoQuery&) = delete;
  KoQuery& operator=(const KoQuery&) = delete;

  virtual KoClassId& GetClassId() = 0;

  // Writers: 0 on success. A failed write leaves the stream as it was before the call.
  // values: count values of the member's type in memory form (null: an empty value block).
  int PutMember(KoClassId& cls, uint16_t position, char typeCode, uint16_t count, void* values,
                uint8_t compareMask, uint32_t matchCount, uint8_t matchCountMask);
  // The reference member equals this object (null: the null id); count above 1 is -2999.
  int PutObjId(KoClassId& cls, uint16_t position, uint16_t count, KoObject* object, uint32_t matchCount,
               uint8_t matchCountMask);
  int PutObjId(KoClassId& cls, uint16_t position, uint16_t count, KoOnDemand& ref, uint32_t matchCount,
               uint8_t matchCountMask);
  int PutSortMember(KoClassId& cls, uint16_t position, char typeCode, uint16_t count, KoSortOp order);
  // Links sub (with its chain) behind this query; the caller keeps it alive while this query
  // is compiled or shipped.
  int PutSubQuery(KoClassId& cls, uint16_t position, KoQuery* sub, uint32_t matchCount, uint8_t matchCountMask,
                  KoClassId* subClass);
  int SetBoolOp(uint8_t op);
  int SetConstant(uint16_t value);
  int OpenBracket();
  int CloseBracket();
  // A member-condition body as GetMemberRecord hands it out, appended unchanged.
  int PutMemberRecord(const char* bytes, uint32_t length);
  int Rewind();
  int Clear();

  // Readers: NextToken, then the getter of the kind it reports.
  int NextToken(uint32_t& kind);
  int GetConstant(uint16_t& value);
  int GetBoolOp(uint8_t& op);
  // values receives a new block of the raw disk-form values (null when the block is empty),
  // owned by the caller and freed with FreeValues; valuesLength (when given) its length.
  int GetMember(KoClassId& cls, uint16_t& position, char& typeCode, uint16_t& count, void*& values,
                uint8_t& compareMask, uint32_t& matchCount, uint8_t& matchCountMask,
                uint32_t* valuesLength = nullptr);
  // The whole body (record, block length, block) as a new block freed with FreeValues.
  int GetMemberRecord(char*& bytes, uint32_t& length);
  int GetSortMember(KoClassId& cls, uint16_t& position, char& typeCode, uint16_t& count, KoSortOp& order);
  int GetSubQuery(KoClassId& subClass, KoClassId& cls, uint16_t& position, KoQuery*& sub, uint32_t& matchCount,
                  uint8_t& matchCountMask);
  static void FreeValues(void* values);

  // Chain of sub-queries, headed by the outermost query.
  void LinkQuery(KoQuery* sub);
  KoQuery* FindQuery(uint32_t id);
  KoQuery* NextQuery() const { return next_; }
  // This query deletes q (made with new) when it is itself deleted; the normaliser hands it the
  // sub-query outputs it creates.
  void Adopt(KoQuery* q);

  // Writes the prefix form of this infix query into out.
  int Normalise(KoGenQuery* out);
  // Builds the query tree for classDesc; sortCount (set to 0 by the caller) receives the
  // number of sort members.
  int Compile(KoMetaClass* classDesc, uint16_t& sortCount, KoQTree*& tree);

  KoQueryType GetType() const { return type_; }
  uint32_t GetId() const { return id_; }
  uint32_t GetReaderState() const { return state_; }
  uint16_t GetBracketDepth() const { return bracketDepth_; }
  // Operator nesting at the reader's position, counting the levels of the queries this one is
  // a sub-query of.
  uint32_t GetReadDepth() const { return baseDepth_ + openOperators_; }

 private:
  // Appends kind and body in one piece, with the infix AND in front when due.
  int PutToken(uint32_t kind, const uint8_t* body, uint32_t bodyLen);
  int GetBody(uint8_t* destination, uint32_t n);
  int ReadRecord(uint8_t* record, uint32_t expected);
  int ReadValueBlock(char typeCode, uint16_t count, uint8_t*& block, uint16_t& length);
  int EnsureValueBuffer(uint32_t size);
  int AfterGetter();
  // Prefix nesting bookkeeping: an operator opens a level, a finished operand closes levels.
  int NoteOperator(uint8_t op);
  void NoteOperand();
  void ResetReader();

  KoQueryType type_;
  uint32_t lastKind_ = 0;
  uint32_t state_ = 1;
  uint16_t bracketDepth_ = 0;
  uint32_t valueCapacity_ = 0;
  uint8_t* valueBuffer_ = nullptr;
  uint32_t id_;
  KoQuery* next_ = nullptr;
  // Operands each open prefix operator still waits for, innermost last.
  uint8_t pendingOperands_[KoQUERY_MAX_DEPTH] = {};
  uint32_t openOperators_ = 0;
  uint32_t baseDepth_ = 0;
  // Reader state before the current one (kept apart from lastKind_, which the writer uses).
  uint32_t previousState_ = 0;
  // The empty query's constant TRUE is due.
  bool implicitTrue_ = false;
  // Queries deleted with this one, linked through adoptedNext_.
  KoQuery* adopted_ = nullptr;
  KoQuery* adoptedNext_ = nullptr;
};

class KOCORE_API KoGenQuery : public KoQuery {
 public:
  KoGenQuery(KoQueryType type, uint32_t id) : KoQuery(type, id) {}
  KoGenQuery(KoClassId cls, KoQueryType type, uint32_t id) : KoQuery(type, id), classId_(cls) {}
  KoClassId& GetClassId() override { return classId_; }

 private:
  KoClassId classId_;
};
