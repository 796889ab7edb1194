// The token stream of a query: writers, checked readers and the chain of sub-queries. The
// byte layout of every token is the table in kocore/koquery.h.
#include "kocore/koquery.h"

#include <atomic>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "kocore/komemory.h"
#include "kocore/koobject.h"
#include "kocore/koondemand.h"
#include "kotypes/koobjid.h"
#include "kotypes/kotypemgr.h"

namespace {

// Type codes of the record fields.
constexpr KoTypeId kEnum = 9;
constexpr KoTypeId kObjIdType = 15;
constexpr KoTypeId kClassIdType = 16;
// Also the width of the length field that opens a record, which is why ReadRecord and the getters
// skip this many bytes.
constexpr uint32_t kKindBytes = 4;
constexpr uint8_t kTrueByte = 1;
constexpr uint32_t kInitialValueCapacity = 256;
// Bytes of the largest member body: record, block length, block.
constexpr uint32_t kMemberBodyMax = KoQREC_MEMBER_LEN + KoQBLOCK_LEN_BYTES + KoQBLOCK_MAX;
// Upper end of the accepted sort orders; both PutSortMember and GetSortMember refuse values
// outside KoSO_ASCENDING to this one.
constexpr uint8_t kLastSortOp = KoSO_DESCENDING;

// Identities of queries constructed with id 0; never 0 itself.
std::atomic<uint32_t> nextQueryId{0};

// Takes the next counter value plus one, so the first id is 1. When the counter wraps, the sum is
// 0 and the loop draws again, because 0 in a sub-query record stands for "no sub-query". Relaxed
// order is enough: the ids have to differ, they don't publish other data.
uint32_t TakeQueryId() {
  uint32_t id = 0;
  while (id == 0) id = nextQueryId.fetch_add(1, std::memory_order_relaxed) + 1;
  return id;
}

// Writes and reads record fields at increasing offsets in disk form.
class FieldWriter {
 public:
  explicit FieldWriter(uint8_t* at) : at_(at) {}
  void Put(KoTypeId code, const void* value) { at_ += KoTypeMgr::Store(code, at_, value, KoDF_LITTLE, 1); }
  // Integers are little-endian bytes, written here without the type dispatch.
  void U32(uint32_t v) { Bytes(v, sizeof v); }
  void U16(uint16_t v) { Bytes(v, sizeof v); }
  void U8(uint8_t v) { Bytes(v, sizeof v); }
  void Class(const KoClassId& id) { Put(kClassIdType, &id); }

 private:
  // Lowest byte first, whatever the byte order of the machine: U16(0x0102) writes 02, then 01.
  void Bytes(uint32_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) *at_++ = static_cast<uint8_t>(v >> (CHAR_BIT * i));
  }

  uint8_t* at_;
};

// Mirror of FieldWriter. It knows no end of the buffer, so the caller has to check the length
// before the first read.
class FieldReader {
 public:
  explicit FieldReader(const uint8_t* at) : at_(at) {}
  void Get(KoTypeId code, void* value) { at_ += KoTypeMgr::Load(code, value, at_, KoDF_LITTLE, 1); }
  uint32_t U32() { return Bytes(sizeof(uint32_t)); }
  uint16_t U16() { return static_cast<uint16_t>(Bytes(sizeof(uint16_t))); }
  uint8_t U8() { return static_cast<uint8_t>(Bytes(sizeof(uint8_t))); }
  KoClassId Class() {
    KoClassId v;
    Get(kClassIdType, &v);
    return v;
  }

 private:
  uint32_t Bytes(size_t n) {
    uint32_t v = 0;
    // The byte is widened to uint32_t before the shift; as a promoted int, a high byte shifted by
    // 24 could run into the sign bit.
    for (size_t i = 0; i < n; ++i) v |= uint32_t{*at_++} << (CHAR_BIT * i);
    return v;
  }

  const uint8_t* at_;
};

bool IsOperator(uint8_t op) {
  switch (op) {
    case KoBO_AND:
    case KoBO_OR:
    case KoBO_XOR:
    case KoBO_NOT:
    case KoBO_NAND:
    case KoBO_NOR:
    case KoBO_XNOR:
      return true;
    default:
      return false;
  }
}

bool IsMask(uint8_t mask) { return mask <= KoCO_ANY; }

// Kinds between which PutToken inserts an implied AND in an infix query. Constants are left out,
// so a constant next to a member gets none.
bool IsOperandKind(uint32_t kind) { return kind == KoTK_MEMBER || kind == KoTK_SORT || kind == KoTK_SUBQUERY; }

// Checks that a block of length bytes holds exactly count values of the type.
bool ValuesFit(KoTypeId code, uint16_t count, const uint8_t* block, uint32_t length) {
  // An empty block is accepted with whatever count, since PutMember records the count even when it
  // is given no values. Bytes with a count of 0 are refused.
  if (length == 0) return true;
  if (count == 0) return false;
  // The values are decoded into a scratch array merely to learn how many bytes they take; Load is
  // given the block length as its limit. A failed allocation counts as a misfit.
  void* scratch = KoTypeMgr::Create(code, count);
  if (!scratch) return false;
  const uint32_t used = KoTypeMgr::Load(code, scratch, block, KoDF_LITTLE, count, length);
  KoTypeMgr::Delete(code, scratch, count);
  return used == length;
}

struct MemberFields {
  KoClassId cls;
  uint16_t position = 0;
  char typeCode = 0;
  uint16_t count = 0;
  uint8_t compareMask = 0;
  uint32_t matchCount = 0;
  uint8_t matchCountMask = 0;
};

// Decodes and checks the fields of a member body (record, block length, block) of exactly
// length bytes, leaving the value block unchecked.
int DecodeMemberFields(const uint8_t* body, uint32_t length, MemberFields& f, uint16_t& blockLength) {
  // This must come before the reader is set up: every fixed field, block length included, then
  // lies inside the body.
  if (length < KoQREC_MEMBER_LEN + KoQBLOCK_LEN_BYTES) return KoQERR_STREAM;
  FieldReader r(body);
  // The stored record length counts its own four bytes, but neither the block length field nor the
  // block.
  if (r.U32() != KoQREC_MEMBER_LEN) return KoQERR_STREAM;
  f.cls = r.Class();
  f.position = r.U16();
  f.typeCode = static_cast<char>(r.U8());
  f.count = r.U16();
  f.compareMask = r.U8();
  f.matchCount = r.U32();
  f.matchCountMask = r.U8();
  blockLength = r.U16();
  if (f.position == KoQREC_NO_POSITION || !KoTypeMgr::IsValidType(f.typeCode) || !IsMask(f.compareMask) ||
      !IsMask(f.matchCountMask)) {
    return KoQERR_STREAM;
  }
  // Equality, not a minimum: a body with bytes left over after its block is refused just like a
  // short one.
  if (length != KoQREC_MEMBER_LEN + KoQBLOCK_LEN_BYTES + blockLength) return KoQERR_STREAM;
  return 0;
}

// Decodes and checks a whole member body, value block included.
int DecodeMemberBody(const uint8_t* body, uint32_t length, MemberFields& f, uint16_t& blockLength) {
  const int status = DecodeMemberFields(body, length, f, blockLength);
  if (status != 0) return status;
  if (!ValuesFit(f.typeCode, f.count, body + KoQREC_MEMBER_LEN + KoQBLOCK_LEN_BYTES, blockLength)) {
    return KoQERR_STREAM;
  }
  return 0;
}

uint8_t* NewBlock(uint32_t n) { return new (std::nothrow) uint8_t[n]; }

}  // namespace

// A nonzero id is kept as given and isn't checked against the ids in use; FindQuery returns the
// first match in the chain.
KoQuery::KoQuery(KoQueryType type, uint32_t id) : MemQueue(0), type_(type), id_(id != 0 ? id : TakeQueryId()) {
  // A constructor can't return a status, so the capacity is recorded only if the allocation
  // worked. EnsureValueBuffer relies on that number.
  if (memRealloc(&valueBuffer_, static_cast<int32_t>(kInitialValueCapacity)) == 0) {
    valueCapacity_ = kInitialValueCapacity;
  }
}

KoQuery::~KoQuery() {
  memRealloc(&valueBuffer_, 0);
  // The link is read before the delete, as it lives inside the query being deleted.
  while (adopted_) {
    KoQuery* q = adopted_;
    adopted_ = q->adoptedNext_;
    delete q;
  }
}

// Hands ownership of q to this query, whose destructor deletes it. The list runs through q's own
// adoptedNext_, so a query can sit in one such list only. Adopting doesn't link q for reading;
// LinkQuery does that over next_.
void KoQuery::Adopt(KoQuery* q) {
  assert(q && q != this && !q->adoptedNext_);
  q->adoptedNext_ = adopted_;
  adopted_ = q;
}

// The buffer grows and is kept between calls. Growing may move it, so pointers into it must be
// taken after this call.
int KoQuery::EnsureValueBuffer(uint32_t size) {
  if (size <= valueCapacity_) return 0;
  if (memRealloc(&valueBuffer_, static_cast<int32_t>(size)) != 0) return KoQERR_NO_MEMORY;
  valueCapacity_ = size;
  return 0;
}

// All writers end here. In an infix query this is also where syntax is checked and missing ANDs
// are supplied, both by comparing the new kind with lastKind_; a prefix query gets its tokens
// exactly as put.
int KoQuery::PutToken(uint32_t kind, const uint8_t* body, uint32_t bodyLen) {
  const bool infix = type_ == KoQT_INFIX;
  // A sort member can't be the operand of a written operator, on either side. The implied AND
  // below is not recorded in lastKind_, so a sort member directly after a member passes.
  if (infix && ((kind == KoTK_SORT && lastKind_ == KoTK_BOOLOP) || (kind == KoTK_BOOLOP && lastKind_ == KoTK_SORT))) {
    return KoQERR_SYNTAX;
  }
  // Two operands in a row, or an operand meeting a bracket, are joined by AND: member, member is
  // stored as member, AND, member. After an operator or an opening bracket nothing is inserted.
  const bool insertAnd = infix && (IsOperandKind(lastKind_) || lastKind_ == KoTK_CLOSE) &&
                         (IsOperandKind(kind) || kind == KoTK_OPEN);
  // Room for the implied AND (kind and operator byte) and the new kind, 4 + 1 + 4 = 9 bytes.
  // Without the AND only the first 4 are used and written.
  uint8_t head[2 * kKindBytes + 1];
  FieldWriter w(head);
  uint32_t headLen = kKindBytes;
  if (insertAnd) {
    w.U32(KoTK_BOOLOP);
    w.U8(KoBO_AND);
    headLen += kKindBytes + 1;
  }
  w.U32(kind);
  // Remembered so that a failure in either Put below can take back the implied AND and the kind
  // along with the body.
  const int32_t before = Size();
  int status = MemQueue::Put(head, headLen);
  if (status == 0 && bodyLen != 0) status = MemQueue::Put(body, bodyLen);
  if (status != 0) {
    // Nothing of a failed token stays behind.
    if (SizeSet(before) != 0) TruncateInBlock(before);
    return KoQERR_NO_MEMORY;
  }
  // Set after success only, so a refused or failed token doesn't influence what the next one is
  // checked against.
  if (infix) lastKind_ = kind;
  return 0;
}

// Builds record, block length and block in valueBuffer_ and passes them on as one body. All
// arguments are checked first, by the same tests DecodeMemberFields applies when reading.
int KoQuery::PutMember(KoClassId& cls, uint16_t position, char typeCode, uint16_t count, void* values,
                       uint8_t compareMask, uint32_t matchCount, uint8_t matchCountMask) {
  if (position == KoQREC_NO_POSITION || !KoTypeMgr::IsValidType(typeCode) || !IsMask(compareMask) ||
      !IsMask(matchCountMask)) {
    return KoQERR_STREAM;
  }
  uint32_t blockLength = 0;
  // Without values the block stays empty, but the count still goes into the record.
  if (count != 0 && values) {
    // The size is measured before anything is stored, because the buffer must be large enough and
    // the block length has to fit its 16-bit field.
    blockLength = KoTypeMgr::DiskLenGet(typeCode, values, KoDF_LITTLE, count, KoDF_MEMORY);
    if (blockLength == 0 || blockLength > KoQBLOCK_MAX) return KoQERR_NO_MEMORY;
  }
  const uint32_t bodyLen = KoQREC_MEMBER_LEN + KoQBLOCK_LEN_BYTES + blockLength;
  // The record goes in front of the values in the value buffer, so the token is complete
  // before any byte of it reaches the stream.
  if (EnsureValueBuffer(bodyLen) != 0) return KoQERR_NO_MEMORY;
  // Taken after EnsureValueBuffer, which may have moved the buffer.
  uint8_t* const valuesAt = valueBuffer_ + KoQREC_MEMBER_LEN + KoQBLOCK_LEN_BYTES;
  // Store has to produce exactly the measured length; otherwise the block length written below
  // would not match the block and the reader would refuse the token.
  if (blockLength != 0 && KoTypeMgr::Store(typeCode, valuesAt, values, KoDF_LITTLE, count) != blockLength) {
    return KoQERR_NO_MEMORY;
  }
  // The order of these writes is the order in which DecodeMemberFields reads; change both
  // together.
  FieldWriter w(valueBuffer_);
  w.U32(KoQREC_MEMBER_LEN);
  w.Class(cls);
  w.U16(position);
  w.U8(static_cast<uint8_t>(typeCode));
  w.U16(count);
  w.U8(compareMask);
  w.U32(matchCount);
  w.U8(matchCountMask);
  w.U16(static_cast<uint16_t>(blockLength));
  return PutToken(KoTK_MEMBER, valueBuffer_, bodyLen);
}

// An object id condition is a member condition of type kObjIdType compared for equality, with at
// most one value. With count 1 and a null object, a default-constructed id is written; with count
// 0, no value at all.
int KoQuery::PutObjId(KoClassId& cls, uint16_t position, uint16_t count, KoObject* object, uint32_t matchCount,
                      uint8_t matchCountMask) {
  if (count > 1) return KoQERR_TOO_MANY_VALUES;
  KoObjId id;
  if (object) id = object->GetObjId();
  return PutMember(cls, position, kObjIdType, count, count != 0 ? &id : nullptr, KoCO_EQUAL, matchCount,
                   matchCountMask);
}

int KoQuery::PutObjId(KoClassId& cls, uint16_t position, uint16_t count, KoOnDemand& ref, uint32_t matchCount,
                      uint8_t matchCountMask) {
  if (count > 1) return KoQERR_TOO_MANY_VALUES;
  // The id comes out of the reference itself, so no object pointer is needed here.
  KoObjId id = ref.GetRef().objId;
  return PutMember(cls, position, kObjIdType, count, count != 0 ? &id : nullptr, KoCO_EQUAL, matchCount,
                   matchCountMask);
}

int KoQuery::PutSortMember(KoClassId& cls, uint16_t position, char typeCode, uint16_t count, KoSortOp order) {
  if (position == KoQREC_NO_POSITION || !KoTypeMgr::IsValidType(typeCode) || order < KoSO_ASCENDING ||
      order > kLastSortOp) {
    return KoQERR_STREAM;
  }
  uint8_t record[KoQREC_SORT_LEN];
  FieldWriter w(record);
  w.U32(KoQREC_SORT_LEN);
  w.Class(cls);
  w.U16(position);
  w.U8(static_cast<uint8_t>(typeCode));
  w.U16(count);
  // Widened to a 32-bit integer because Put reads the value through an untyped pointer;
  // GetSortMember loads it into the same type.
  const int32_t op = order;
  w.Put(kEnum, &op);
  return PutToken(KoTK_SORT, record, sizeof record);
}

// Only the id of sub goes into the stream, so reading needs sub to be alive and reachable through
// next_. This call doesn't take ownership; Adopt does. A null sub is written as id 0, and a given
// subClass wins over the class of sub.
int KoQuery::PutSubQuery(KoClassId& cls, uint16_t position, KoQuery* sub, uint32_t matchCount,
                         uint8_t matchCountMask, KoClassId* subClass) {
  if (position == KoQREC_NO_POSITION || !IsMask(matchCountMask) || sub == this) return KoQERR_STREAM;
  KoClassId subId;
  if (subClass) {
    subId = *subClass;
  } else if (sub) {
    subId = sub->GetClassId();
  }
  uint8_t record[KoQREC_SUBQUERY_LEN];
  FieldWriter w(record);
  w.U32(KoQREC_SUBQUERY_LEN);
  w.Class(subId);
  w.Class(cls);
  w.U16(position);
  w.U32(sub ? sub->id_ : 0);
  w.U32(matchCount);
  w.U8(matchCountMask);
  const int status = PutToken(KoTK_SUBQUERY, record, sizeof record);
  // Linked only once the token is written, so a failure leaves the chain as it was.
  if (status == 0 && sub) LinkQuery(sub);
  return status;
}

int KoQuery::SetBoolOp(uint8_t op) { return PutToken(KoTK_BOOLOP, &op, 1); }

int KoQuery::SetConstant(uint16_t value) {
  // Any nonzero value becomes 1, for example 5, since GetConstant refuses bytes above kTrueByte.
  const uint8_t byte = value != 0 ? kTrueByte : 0;
  return PutToken(KoTK_CONST, &byte, 1);
}

// In a prefix query the order of the tokens already gives the nesting, so brackets succeed without
// writing anything.
int KoQuery::OpenBracket() {
  if (type_ != KoQT_INFIX) return 0;
  if (bracketDepth_ == UINT16_MAX) return KoQERR_SYNTAX;
  const int status = PutToken(KoTK_OPEN, nullptr, 0);
  // Counted after the token is in the stream, so that the depth matches the brackets actually
  // written.
  if (status == 0) ++bracketDepth_;
  return status;
}

int KoQuery::CloseBracket() {
  if (type_ != KoQT_INFIX) return 0;
  // There is no open bracket for this one to close.
  if (bracketDepth_ == 0) return KoQERR_STATE;
  const int status = PutToken(KoTK_CLOSE, nullptr, 0);
  if (status == 0) --bracketDepth_;
  return status;
}

// Takes a body in the form GetMemberRecord returns and copies it unchanged. It is decoded in full
// first, so bytes that GetMemberRecord would refuse don't enter the stream.
int KoQuery::PutMemberRecord(const char* bytes, uint32_t length) {
  if (!bytes || length > kMemberBodyMax) return KoQERR_STREAM;
  MemberFields f;
  uint16_t blockLength = 0;
  const int status = DecodeMemberBody(reinterpret_cast<const uint8_t*>(bytes), length, f, blockLength);
  if (status != 0) return status;
  return PutToken(KoTK_MEMBER, reinterpret_cast<const uint8_t*>(bytes), length);
}

// Leaves state_ to the callers, and baseDepth_ too: after a Rewind, a sub-query still counts its
// depth from the query around it.
void KoQuery::ResetReader() {
  RestartReading();
  openOperators_ = 0;
  implicitTrue_ = false;
}

int KoQuery::Rewind() {
  ResetReader();
  // Nothing has been read after a rewind, so an empty query reads as TRUE again: a query can
  // be compiled more than once.
  state_ = 1;
  return 0;
}

// Drops the tokens and the reading and syntax state. The id, the linked queries and the adopted
// ones stay.
int KoQuery::Clear() {
  if (SizeSet(0) != 0) TruncateInBlock(0);
  ResetReader();
  // With no last kind, the first token put next gets no implied AND.
  lastKind_ = 0;
  state_ = 1;
  bracketDepth_ = 0;
  baseDepth_ = 0;
  return 0;
}

int KoQuery::GetBody(uint8_t* destination, uint32_t n) {
  // The queue answers "empty" for nothing taken at its end; an empty value block is no fault.
  if (n == 0) return 0;
  // Checked before taking anything, so a token cut short is reported as truncated instead of being
  // partly consumed by this call.
  if (Queued() < n) return KoQERR_TRUNCATED;
  return MemQueue::Get(destination, n) == 0 ? 0 : KoQERR_STREAM;
}

// Reading alternates: NextToken tells the kind, then the getter for that kind takes the body.
// state_ is 1 before the first token, 0 once a getter has finished, and the kind itself while a
// body is waiting; calling again in that last state gives KoQERR_STATE. Brackets have no body and
// leave state_ alone.
int KoQuery::NextToken(uint32_t& kind) {
  if (state_ != 0 && state_ != 1) return KoQERR_STATE;
  if (Queued() == 0) {
    if (state_ == 1) {
      // An empty query reads as the constant TRUE, once.
      implicitTrue_ = true;
      previousState_ = state_;
      state_ = KoTK_CONST;
      kind = KoTK_CONST;
      return 0;
    }
    // The state is not changed, so further calls keep answering KoTK_END.
    kind = KoTK_END;
    return 0;
  }
  uint8_t bytes[kKindBytes];
  const int status = GetBody(bytes, kKindBytes);
  if (status != 0) return status;
  const uint32_t read = FieldReader(bytes).U32();
  switch (read) {
    case KoTK_MEMBER:
    case KoTK_SORT:
    case KoTK_SUBQUERY:
    case KoTK_BOOLOP:
    case KoTK_CONST:
      previousState_ = state_;
      state_ = read;
      break;
    case KoTK_OPEN:
    case KoTK_CLOSE:
      // Brackets are never written into a prefix query.
      if (type_ != KoQT_INFIX) return KoQERR_STREAM;
      break;
    default:
      return KoQERR_STREAM;
  }
  kind = read;
  return 0;
}

// pendingOperands_ is a stack with the number of operands each open operator of a prefix query
// still waits for. For AND NOT a b it holds 2, then 2 1; a completes NOT and lowers AND to 1, and
// b empties it.
int KoQuery::NoteOperator(uint8_t op) {
  if (type_ != KoQT_PREFIX) return 0;
  // Tested before the push, so the nesting stays below KoQUERY_MAX_DEPTH.
  if (GetReadDepth() >= KoQUERY_MAX_DEPTH) return KoQERR_SYNTAX;
  pendingOperands_[openOperators_++] = op == KoBO_NOT ? 1 : 2;
  return 0;
}

void KoQuery::NoteOperand() {
  if (type_ != KoQT_PREFIX) return;
  // A finished operand may complete the operators above it, innermost first.
  while (openOperators_ != 0) {
    assert(pendingOperands_[openOperators_ - 1] != 0);
    // The operator still waits for another operand, so those further out aren't complete either.
    if (--pendingOperands_[openOperators_ - 1] != 0) return;
    // A completed operator is itself an operand of the one outside it, hence the next round.
    --openOperators_;
  }
}

// Marks the body as taken. Getters reach this only on success; after a failure state_ keeps the
// token's kind and NextToken refuses to go on.
int KoQuery::AfterGetter() {
  state_ = 0;
  return 0;
}

int KoQuery::GetConstant(uint16_t& value) {
  if (state_ != KoTK_CONST) return KoQERR_STATE;
  // The constant of an empty query has no byte in the queue. Clearing the flag makes later
  // constants come from the stream again.
  if (implicitTrue_) {
    implicitTrue_ = false;
    value = 1;
    NoteOperand();
    return AfterGetter();
  }
  uint8_t byte = 0;
  const int status = GetBody(&byte, 1);
  if (status != 0) return status;
  if (byte > kTrueByte) return KoQERR_STREAM;
  value = byte;
  NoteOperand();
  return AfterGetter();
}

int KoQuery::GetBoolOp(uint8_t& op) {
  if (state_ != KoTK_BOOLOP) return KoQERR_STATE;
  uint8_t byte = 0;
  int status = GetBody(&byte, 1);
  if (status != 0) return status;
  if (!IsOperator(byte)) return KoQERR_STREAM;
  // The depth check can still refuse the operator, so op is set afterwards.
  status = NoteOperator(byte);
  if (status != 0) return status;
  op = byte;
  return AfterGetter();
}

// Leaves the whole record in the buffer, length field included, and so callers start their
// FieldReader behind it. The length is compared before the rest is taken: a record of another size
// can't be read with this layout.
int KoQuery::ReadRecord(uint8_t* record, uint32_t expected) {
  int status = GetBody(record, kKindBytes);
  if (status != 0) return status;
  if (FieldReader(record).U32() != expected) return KoQERR_STREAM;
  status = GetBody(record + kKindBytes, expected - kKindBytes);
  return status;
}

// On success the caller owns bytes, an array made by NewBlock, and length covers record, block
// length and block. On failure neither argument is touched.
int KoQuery::GetMemberRecord(char*& bytes, uint32_t& length) {
  if (state_ != KoTK_MEMBER) return KoQERR_STATE;
  uint8_t record[KoQREC_MEMBER_LEN + KoQBLOCK_LEN_BYTES];
  int status = ReadRecord(record, KoQREC_MEMBER_LEN);
  if (status == 0) status = GetBody(record + KoQREC_MEMBER_LEN, KoQBLOCK_LEN_BYTES);
  if (status != 0) return status;
  // The fixed part is read into a local array first, because only its last field tells how much to
  // allocate. At 16 bits it can't make the total overflow.
  const uint32_t blockLength = FieldReader(record + KoQREC_MEMBER_LEN).U16();
  const uint32_t total = sizeof record + blockLength;
  std::unique_ptr<uint8_t[]> body(NewBlock(total));
  if (!body) return KoQERR_NO_MEMORY;
  std::memcpy(body.get(), record, sizeof record);
  // For an empty block GetBody takes nothing and succeeds, so the same path serves members without
  // values.
  status = GetBody(body.get() + sizeof record, blockLength);
  if (status != 0) return status;
  MemberFields f;
  uint16_t checked = 0;
  status = DecodeMemberBody(body.get(), total, f, checked);
  if (status != 0) return status;
  bytes = reinterpret_cast<char*>(body.release());
  length = total;
  NoteOperand();
  return AfterGetter();
}

// Splits the body from GetMemberRecord into its fields. The values stay in little-endian disk
// form, in a block the caller releases with FreeValues; values is null for an empty block even if
// count is not 0.
int KoQuery::GetMember(KoClassId& cls, uint16_t& position, char& typeCode, uint16_t& count, void*& values,
                       uint8_t& compareMask, uint32_t& matchCount, uint8_t& matchCountMask,
                       uint32_t* valuesLength) {
  char* body = nullptr;
  uint32_t length = 0;
  const int status = GetMemberRecord(body, length);
  if (status != 0) return status;
  std::unique_ptr<uint8_t[]> owned(reinterpret_cast<uint8_t*>(body));
  MemberFields f;
  uint16_t blockLength = 0;
  // Checked whole by GetMemberRecord already; only the fields are wanted here.
  [[maybe_unused]] const int decoded = DecodeMemberFields(owned.get(), length, f, blockLength);
  assert(decoded == 0);
  uint8_t* block = nullptr;
  if (blockLength != 0) {
    block = NewBlock(blockLength);
    if (!block) return KoQERR_NO_MEMORY;
    std::memcpy(block, owned.get() + KoQREC_MEMBER_LEN + KoQBLOCK_LEN_BYTES, blockLength);
  }
  // Assigned after the last step that can fail, so an error leaves the caller's variables as they
  // were.
  cls = f.cls;
  position = f.position;
  typeCode = f.typeCode;
  count = f.count;
  values = block;
  compareMask = f.compareMask;
  matchCount = f.matchCount;
  matchCountMask = f.matchCountMask;
  if (valuesLength) *valuesLength = blockLength;
  return 0;
}

// Matches the array new in NewBlock; null is allowed.
void KoQuery::FreeValues(void* values) { delete[] static_cast<uint8_t*>(values); }

int KoQuery::GetSortMember(KoClassId& cls, uint16_t& position, char& typeCode, uint16_t& count, KoSortOp& order) {
  if (state_ != KoTK_SORT) return KoQERR_STATE;
  uint8_t record[KoQREC_SORT_LEN];
  const int status = ReadRecord(record, KoQREC_SORT_LEN);
  if (status != 0) return status;
  FieldReader r(record + kKindBytes);
  // Read into locals first, so that a record refused below changes none of the caller's variables.
  const KoClassId readClass = r.Class();
  const uint16_t readPosition = r.U16();
  const char readType = static_cast<char>(r.U8());
  const uint16_t readCount = r.U16();
  int32_t op = 0;
  r.Get(kEnum, &op);
  if (readPosition == KoQREC_NO_POSITION || !KoTypeMgr::IsValidType(readType) || op < KoSO_ASCENDING || op > kLastSortOp) {
    return KoQERR_STREAM;
  }
  cls = readClass;
  position = readPosition;
  typeCode = readType;
  count = readCount;
  order = static_cast<KoSortOp>(op);
  NoteOperand();
  return AfterGetter();
}

// Turns the stored id back into a pointer by searching this query's chain. Id 0 succeeds with a
// null sub, whereas an id that isn't in the chain gives KoQERR_SUBQUERY_MISSING.
int KoQuery::GetSubQuery(KoClassId& subClass, KoClassId& cls, uint16_t& position, KoQuery*& sub,
                         uint32_t& matchCount, uint8_t& matchCountMask) {
  if (state_ != KoTK_SUBQUERY) return KoQERR_STATE;
  uint8_t record[KoQREC_SUBQUERY_LEN];
  const int status = ReadRecord(record, KoQREC_SUBQUERY_LEN);
  if (status != 0) return status;
  FieldReader r(record + kKindBytes);
  const KoClassId readSubClass = r.Class();
  const KoClassId readClass = r.Class();
  const uint16_t readPosition = r.U16();
  const uint32_t subId = r.U32();
  const uint32_t readMatchCount = r.U32();
  const uint8_t readMask = r.U8();
  if (readPosition == KoQREC_NO_POSITION || !IsMask(readMask)) return KoQERR_STREAM;
  KoQuery* found = nullptr;
  if (subId != 0) {
    found = FindQuery(subId);
    if (!found) {
      sub = nullptr;
      return KoQERR_SUBQUERY_MISSING;
    }
    // A query reading itself as its own sub-query would never end.
    if (found == this) return KoQERR_SYNTAX;
    // The sub-query's operators nest inside this one's.
    const uint32_t depth = GetReadDepth() + 1;
    if (depth >= KoQUERY_MAX_DEPTH) return KoQERR_SYNTAX;
    // The sub-query starts counting here: read at depth 3, its own operators begin at 4, so the
    // limit covers the nesting as a whole.
    found->baseDepth_ = depth;
  }
  subClass = readSubClass;
  cls = readClass;
  position = readPosition;
  sub = found;
  matchCount = readMatchCount;
  matchCountMask = readMask;
  NoteOperand();
  return AfterGetter();
}

// Puts sub and everything linked behind it directly after this query. With this -> A and sub -> C,
// the result is this -> sub -> C -> A. Ownership doesn't change.
void KoQuery::LinkQuery(KoQuery* sub) {
  if (!sub || sub == this) return;
  // Already behind this query, or this query already behind sub: linking again would make a
  // loop of the chain.
  for (KoQuery* q = next_; q; q = q->next_) {
    if (q == sub) return;
  }
  KoQuery* last = sub;
  for (;;) {
    if (last == this) return;
    if (!last->next_) break;
    last = last->next_;
  }
  // The tail is joined first; setting next_ before it would lose the queries already linked here.
  last->next_ = next_;
  next_ = sub;
}

// Starts at this query itself, which lets GetSubQuery recognize a record that names its own query.
KoQuery* KoQuery::FindQuery(uint32_t id) {
  for (KoQuery* q = this; q; q = q->next_) {
    if (q->id_ == id) return q;
  }
  return nullptr;
}
