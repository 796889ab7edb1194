#pragma once
// Query trees: a compiled query for one class description. Boolean nodes over leaves (member
// conditions, sort members, sub-queries on members, and the optimiser's compound-key groups),
// and constants. Every NOT is pushed down to the leaves while the tree is built, so a tree holds
// no NOT node: a condition folds it into its compare mask, or keeps a negated flag when it has a
// match-count test.
//
// Evaluation is three-valued. On an index key a leaf the key cannot decide is UNKNOWN, whatever
// its negation, and the boolean nodes combine UNKNOWN the strong-Kleene way, so a tree answers
// TRUE or FALSE on a key only when every object with that key would; UNKNOWN means "load the
// object and match it". On objects (stored or in memory) every leaf is decided, and UNKNOWN
// does not occur.
//
// A negative status stops evaluation: the node answers FALSE and the status travels up.
// Positive statuses are warnings and are kept.
#include <cstdint>
#include <memory>
#include <vector>

#include "kocore/kocore_export.h"
#include "kotypes/koclassid.h"
#include "kotypes/koidxbounds.h"
#include "kotypes/koobjid.h"
#include "kotypes/koref.h"
#include "kotypes/kotypeentry.h"

class KoBase;
class KoObject;
class KoMetaClass;
class KoMetaType;
class KoMemberParam;
class KoIndexMP;
class KoRecStream;
class KoMemberStream;
class KoQuery;
class KoSet;
class KoContainerMember;
class KoQueryRefList;
class KoIndexPlan;
class KoQueryOptimizer;
class KoQTree;
struct KoIntegerForm;

// Node type codes; the high byte groups them.
constexpr uint32_t KoQN_BOOL_GROUP = 0x100;
constexpr uint32_t KoQN_LEAF_GROUP = 0x200;
constexpr uint32_t KoQN_CONST_GROUP = 0x400;
constexpr uint32_t KoQN_AND = 0x101;
constexpr uint32_t KoQN_OR = 0x102;
constexpr uint32_t KoQN_XOR = 0x104;
constexpr uint32_t KoQN_EQUIV = 0x108;
constexpr uint32_t KoQN_COND = 0x201;
constexpr uint32_t KoQN_SUBQUERY = 0x202;
constexpr uint32_t KoQN_SORT = 0x204;
constexpr uint32_t KoQN_GROUP = 0x208;
constexpr uint32_t KoQN_KEY = 0x210;
constexpr uint32_t KoQN_FALSE = 0x401;
constexpr uint32_t KoQN_TRUE = 0x402;

// Operator codes of the token stream, as the builder receives them.
constexpr uint8_t KoQOP_AND = 1;
constexpr uint8_t KoQOP_OR = 2;
constexpr uint8_t KoQOP_XOR = 4;
constexpr uint8_t KoQOP_NOT = 16;

// Comparison bits of compare masks and match-count masks.
constexpr uint8_t KoQCMP_EQUAL = 1;
constexpr uint8_t KoQCMP_LESS = 2;
constexpr uint8_t KoQCMP_GREATER = 4;
constexpr uint8_t KoQCMP_ALL = 7;

// The three truth values of an evaluation.
enum KoQTruth : short { KoQV_FALSE = 0, KoQV_TRUE = 1, KoQV_UNKNOWN = 2 };

constexpr float KoQCOST_FIXED = 10.0f;  // TRUE, sort and sub-query leaves
constexpr uint16_t KoQPOS_NONE = 0xFFFF;
constexpr int16_t KoQKEYPOS_NONE = -1;
constexpr int16_t KoQBATCH_NONE = -1;
constexpr int16_t KoQBATCH_NESTED = -2;  // not deferred itself, but sub-queries inside it are
constexpr uint32_t KoQSORTOP_ASCENDING = 0;

constexpr int KoERR_Q_UNSUPPORTED = -2999;   // member or set shape not supported by a leaf
constexpr int KoERR_Q_SYNTAX = -2104;        // a boolean node without two operands, misplaced sort members
constexpr int KoWARN_Q_SORT_UNDER_OR = 2104; // sort members balanced under an OR
constexpr int KoERR_Q_NO_MEMBER = -2105;     // the member is not in the object's class version
constexpr int KoERR_Q_MEMBER_TYPE = -2107;   // the member's type differs between versions
constexpr int KoWARN_Q_NOT_STORED = 2017;    // the object could not be loaded; it does not match
constexpr int KoWARN_Q_SHORT_KEY = 2101;     // an index key is shorter than the sort key
constexpr int KoWARN_Q_DEFERRED = 2102;      // a lazy-reference sub-query was put off to its batch
constexpr int KoERR_Q_NO_MEMORY = -2030;

// Operand kinds.
constexpr uint32_t KoQK_REF = 1;
constexpr uint32_t KoQK_KEY = 2;
constexpr uint32_t KoQK_OBJ = 4;
constexpr uint32_t KoQK_RECHECK = 8;

// One sort member's key, collected while an object is matched; indexed by the sort leaf's slot.
struct KOCORE_API KoSortKey {
  uint16_t count = 1;
  KoTypeId typeCode = 100;
  std::vector<uint8_t> key;  // the value in the type's key form
  uint32_t sortOp = KoQSORTOP_ASCENDING;
};

// A leaf's key range for an index scan, with the node whose range the scan uses: the leaf
// itself, the enclosing AND a range pair was merged into, or the compound-key group. The leaf
// owns the key bytes (KoIdxBounds::CopyKey or noted by the estimates) and frees them.
struct KOCORE_API KoQKeyRange : KoIdxBounds {
  KoQTree* owner = nullptr;
};

// What a tree is evaluated on.
class KOCORE_API KoQueryOperand {
 public:
  virtual ~KoQueryOperand() = default;
  virtual uint32_t GetKind() const = 0;

  KoBase* base = nullptr;
  // Null when no sort keys are collected; else one slot for each sort member of the tree.
  KoSortKey* sortKeys = nullptr;
};

// A stored object, matched through its record.
class KOCORE_API KoQueryOperandRef : public KoQueryOperand {
 public:
  uint32_t GetKind() const override { return KoQK_REF; }
  KoRef ref;
  KoMetaClass* classDesc = nullptr;  // the record's class version, filled on load
  KoMemberStream* members = nullptr; // the body of that version's members, while matching
  // The record is read as a load reads it, with the client's access to the object checked (a
  // class with rights on its members); its descriptor use and pin are given back after.
  bool checkAccess = false;
};

// An index key: the bytes still to be decided, moved on by the leaves with key advance.
class KOCORE_API KoQueryOperandKey : public KoQueryOperand {
 public:
  uint32_t GetKind() const override { return KoQK_KEY; }
  bool HasKey() const { return key != nullptr && remaining > 0; }
  // Moves past n bytes; the remaining length never goes below 0.
  void Advance(uint32_t n);

  const uint8_t* key = nullptr;
  int32_t remaining = 0;
};

// An object in memory (an element of an object set).
class KOCORE_API KoQueryOperandObj : public KoQueryOperand {
 public:
  uint32_t GetKind() const override { return KoQK_OBJ; }
  // Takes the object's image and its index in the scanned set; the member address is cleared,
  // and every deferred list remembers its length, so DropDeferred can take back what this object
  // adds.
  void SetObject(KoObject* object, int32_t objectIndex);
  // Moves to an object reached from the scanned one (through a pointer): same index, no new marks.
  void Enter(KoObject* object);
  void DropDeferred();
  // Whether the current object added deferred entries since SetObject.
  bool HasDeferred() const;

  KoMetaClass* classDesc = nullptr;
  uint8_t* baseAddress = nullptr;
  uint8_t* memberAddress = nullptr;
  int32_t index = 0;
  // One list per batch slot of the tree (not owned); null when the tree has none.
  KoQueryRefList** deferred = nullptr;
  uint16_t deferredCount = 0;
};

// A copy of an in-memory operand for the second pass of a set scan: the tree is decided again on
// the object, the deferred sub-queries now answering from their batch's marks.
class KOCORE_API KoQueryOperandRecheck : public KoQueryOperandObj {
 public:
  KoQueryOperandRecheck() = default;
  explicit KoQueryOperandRecheck(const KoQueryOperandObj& first) : KoQueryOperandObj(first) {}
  uint32_t GetKind() const override { return KoQK_RECHECK; }
};

class KOCORE_API KoQTree {
 public:
  explicit KoQTree(uint32_t nodeType) : type_(nodeType) {}
  virtual ~KoQTree() = default;
  KoQTree(const KoQTree&) = delete;
  KoQTree& operator=(const KoQTree&) = delete;

  uint32_t GetQTreeType() const { return type_; }
  bool IsBool() const { return (type_ & 0xF00) == KoQN_BOOL_GROUP; }
  bool IsLeaf() const { return (type_ & 0xF00) == KoQN_LEAF_GROUP; }
  bool IsConst() const { return (type_ & 0xF00) == KoQN_CONST_GROUP; }

  // Set when an index scan already guarantees this node: on a stored object it is TRUE at once,
  // on an index key with nothing left it is TRUE instead of UNKNOWN.
  virtual short SetSatisfied(short value);
  // A boolean node keeps the flag, passes 0 to its first child and the value to its second.
  virtual short SetKeyAdvance(short value);
  virtual KoQTruth Evaluate3(KoQueryOperand& operand, int& status) = 0;
  // 1 only when the node is TRUE on the operand.
  short Evaluate(KoQueryOperand& operand, int& status) { return Evaluate3(operand, status) == KoQV_TRUE ? 1 : 0; }
  // Appends this subtree's tokens to a prefix query. Key placeholders have no token form and
  // write nothing.
  virtual int WriteTo(KoQuery& query) = 0;
  virtual void Dump(int) {}

  // Prepares the subtree once before it runs. mode 1 (stored objects): leaves look for an
  // index of the class and estimate their cost, boolean nodes order their children. mode 0
  // (objects in memory): values get their memory form, deferred sub-queries take batch slots
  // from batchCounter (may be null). hint: an index part offered by an enclosing sub-query.
  virtual int Prepare(KoBase* base, short mode, KoIndexMP* hint, short* batchCounter);
  // Hands the ranges of the index-usable leaves to plan, combined under parentType (a node
  // type, or 0). Answers 0, KoRES_Q_PLAN_OR when an OR took part, or a negative status.
  virtual int CollectPlan(uint32_t parentType, KoIndexPlan& plan);

  // Structure edits for the optimiser; a child link owns its node. ReleaseChild takes a direct
  // child out without deleting it (its link is empty, a group's list shrinks; the child's
  // parent is left as is) and answers it, null when it is no child of this node. ReplaceChild
  // puts node in the place of the direct child old (which is released, not deleted), owns it
  // and becomes its parent; false when old is no child of this node.
  virtual KoQTree* ReleaseChild(KoQTree* child);
  virtual bool ReplaceChild(KoQTree* old, KoQTree* node);

  KoQTree* parent = nullptr;
  KoObjId memberId;
  float cost = 0.0f;
  uint16_t indexUsable = 0;
  uint16_t satisfied = 0;
  uint16_t keyAdvance = 0;
  int16_t keyPosition = KoQKEYPOS_NONE;

 private:
  friend class KoQueryOptimizer;  // retiring a node clears its type
  uint32_t type_;
};

class KOCORE_API KoQTreeTrue : public KoQTree {
 public:
  KoQTreeTrue() : KoQTree(KoQN_TRUE) { cost = KoQCOST_FIXED; }
  KoQTruth Evaluate3(KoQueryOperand&, int&) override { return KoQV_TRUE; }
  int WriteTo(KoQuery& query) override;
};

class KOCORE_API KoQTreeFalse : public KoQTree {
 public:
  KoQTreeFalse() : KoQTree(KoQN_FALSE) {}
  KoQTruth Evaluate3(KoQueryOperand&, int&) override { return KoQV_FALSE; }
  int WriteTo(KoQuery& query) override;
};

// A constant as the builder makes it: TRUE or FALSE, inverted under a pending negation.
KOCORE_API KoQTree* KoQTreeConstant(bool value, bool negate);

class KOCORE_API KoQTreeBool : public KoQTree {
 public:
  // One of KoQN_AND, KoQN_OR, KoQN_XOR, KoQN_EQUIV.
  explicit KoQTreeBool(uint32_t nodeType);
  short SetKeyAdvance(short value) override;
  KoQTruth Evaluate3(KoQueryOperand& operand, int& status) override;
  int WriteTo(KoQuery& query) override;

  // Takes both children (owned from now on), sets their parent and orders them by cost: under
  // AND the cheaper first (the node takes its cost and index flag), under OR the dearer first
  // (cost first * 0.5 + second, index-usable only when both are); XOR and equivalence keep the
  // order and add the costs. Nothing is swapped at a key position.
  void Attach(KoQTree* firstChild, KoQTree* secondChild);
  KoQTree* First() const { return first_.get(); }
  KoQTree* Second() const { return second_.get(); }
  int Prepare(KoBase* base, short mode, KoIndexMP* hint, short* batchCounter) override;
  int CollectPlan(uint32_t parentType, KoIndexPlan& plan) override;
  KoQTree* ReleaseChild(KoQTree* child) override;
  bool ReplaceChild(KoQTree* old, KoQTree* node) override;
  // Exchanges the children; only while the node has no key position (false otherwise).
  bool SwapChildren();
  // The cost rule: AND takes its first child's cost and index-usable flag; OR is index-usable
  // only when both children are and costs first * 0.5 + second; XOR and equivalence are not
  // index-usable and cost the sum.
  void ApplyCostRule();

 private:
  std::unique_ptr<KoQTree> first_;
  std::unique_ptr<KoQTree> second_;
};

class KOCORE_API KoQTreeAnd : public KoQTreeBool {
 public:
  KoQTreeAnd() : KoQTreeBool(KoQN_AND) {}
};
class KOCORE_API KoQTreeOr : public KoQTreeBool {
 public:
  KoQTreeOr() : KoQTreeBool(KoQN_OR) {}
};
class KOCORE_API KoQTreeXor : public KoQTreeBool {
 public:
  KoQTreeXor() : KoQTreeBool(KoQN_XOR) {}
};
class KOCORE_API KoQTreeEquiv : public KoQTreeBool {
 public:
  KoQTreeEquiv() : KoQTreeBool(KoQN_EQUIV) {}
};

// The node a binary operator token becomes under a pending negation: op is the token's code
// (1, 2, 4, optionally with the NOT bit 16); answers the node type and the negation its children
// are built with (De Morgan for AND and OR; XOR under negation is an equivalence over plain
// children). -2104 for any other code, NOT alone included (it builds no node).
KOCORE_API int KoQTreeBoolTypeFor(uint8_t op, bool negate, uint32_t& nodeType, bool& childNegate);
// A new boolean node of that type.
KOCORE_API KoQTreeBool* KoQTreeMakeBool(uint32_t nodeType);
// Sort members under a boolean node: the sort count before the first child (b), after it (m)
// and after the second (e). 0 when the node holds none or is an AND, +2104 for an OR whose two
// sides hold equally many, else -2104.
KOCORE_API int KoQTreeSortBalance(uint32_t nodeType, uint16_t b, uint16_t m, uint16_t e);

class KOCORE_API KoQTreeLeaf : public KoQTree {
 public:
  KoQTreeLeaf(uint32_t nodeType, KoMetaClass* cls, const KoClassId& declaring, uint16_t position);

  // The member parameter of the object's class for this leaf's member; -2105 when the class
  // knows none.
  int BindMember(KoMetaClass* objectClass, KoMemberParam*& out);
  // BindMember, kept with the class it was found in: objects of different classes (derived
  // ones in one set, other versions of stored records) lay the member out differently.
  int Bound(KoMetaClass* objectClass, KoMemberParam*& out);

  KoMetaClass* classDesc = nullptr;  // the class the query was compiled for
  KoIndexMP* index = nullptr;        // chosen by preparation, null when none
  uint32_t matchCount = 1;
  KoClassId declaringClass;
  uint16_t memberPosition = KoQPOS_NONE;
  uint16_t negated = 0;
  uint8_t matchCountMask = 0;  // 0: no count test
  // The fixed length of the key segment this leaf decides, set by index preparation; 0 when the
  // leaf decides no fixed segment (key advance then does not move the key).
  uint16_t keySegment = 0;

 protected:
  KoMemberParam* boundMember_ = nullptr;
  KoMetaClass* boundClass_ = nullptr;
  // The final truth of a leaf: a negative status makes it FALSE, else a negated leaf inverts.
  KoQTruth Finish(KoQTruth value, int status) const;
  // Applies the match-count test to a number of matches.
  bool CountTest(uint32_t matches) const;
};

class KOCORE_API KoQTreeCond : public KoQTreeLeaf {
 public:
  // values: count values of the member's type in disk form (little-endian), copied; null or
  // valuesLength 0 for a condition without values.
  KoQTreeCond(KoMetaClass* cls, const KoClassId& declaring, uint16_t position, KoTypeId typeCode, uint16_t count,
              const void* values, uint32_t valuesLength, uint8_t compareMask, uint32_t matchCount,
              uint8_t matchCountMask);
  ~KoQTreeCond() override;

  // A pending negation: folded into the compare mask when the condition has values and no
  // count test, else the node is marked negated.
  void ApplyNegation(bool negate);
  KoQTruth Evaluate3(KoQueryOperand& operand, int& status) override;
  int WriteTo(KoQuery& query) override;
  // Compares the n array elements at an in-memory operand's member address with the values
  // (sets go through CompareSet, which isSet asks for); 1 when the condition holds.
  virtual short CompareMember(KoQueryOperand& operand, short isSet, uint32_t n, int& status);
  // Whether this condition's values and another's may be merged into one key range: same type
  // and count, both with values, no wildcard in a text and no open (-1) date part.
  bool MergeableWith(const KoQTreeCond& other) const;

  const std::vector<uint8_t>& DiskValues() const { return diskValues_; }
  // The values in memory form, made on first need; null without values or when they cannot be
  // decoded.
  void* MemValues(int& status);

  int Prepare(KoBase* base, short mode, KoIndexMP* hint, short* batchCounter) override;
  int CollectPlan(uint32_t parentType, KoIndexPlan& plan) override;

  uint16_t numValues = 1;
  KoTypeId typeCode = 100;
  uint8_t compareMask = 0;
  KoQKeyRange range;  // filled by preparation; keys freed with the leaf

 protected:
  // For leaves that compare like a condition under another node type (sort members).
  KoQTreeCond(uint32_t nodeType, KoMetaClass* cls, const KoClassId& declaring, uint16_t position, KoTypeId typeCode,
              uint16_t count);
  KoQTruth EvaluateKey(KoQueryOperandKey& key, int& status);
  KoQTruth EvaluateInMemory(KoQueryOperandObj& obj, int& status);
  // Compares each element of a set in memory (a set of values of the condition's type, or the
  // ids of a set of persistent objects).
  KoQTruth CompareSet(KoContainerMember& member, KoSet& set, int& status);
  // The same for a set of values in a stored record: its count, then its elements.
  KoQTruth CompareStoredSet(KoQueryOperandRef& ref, KoMemberParam& param, int& status);
  // Reads the member from the record into memory form and compares it there.
  KoQTruth EvaluateRecord(KoQueryOperandRef& ref, int& status);
  // Compares n elements in memory form at address; 1 when the condition holds (before a
  // negated flag applies).
  virtual short CompareAt(KoQueryOperand& operand, const uint8_t* address, uint32_t n, int& status);
  bool HasValues() const { return !diskValues_.empty(); }

 private:
  std::vector<uint8_t> diskValues_;
  void* memValues_ = nullptr;
  bool memTried_ = false;
  // A single value of a plain integer type, made with the memory values: compared as a number.
  const KoIntegerForm* integerForm_ = nullptr;
  int64_t integerValue_ = 0;
};

class KOCORE_API KoQTreeSort : public KoQTreeCond {
 public:
  KoQTreeSort(KoMetaClass* cls, const KoClassId& declaring, uint16_t position, KoTypeId typeCode, uint16_t count,
              uint16_t slot, uint32_t sortOp);
  KoQTruth Evaluate3(KoQueryOperand& operand, int& status) override;
  int WriteTo(KoQuery& query) override;

  uint16_t sortSlot = 0;
  uint32_t sortOp = KoQSORTOP_ASCENDING;

 protected:
  // Records the member's value in key form in the operand's sort-key slot.
  short CompareAt(KoQueryOperand& operand, const uint8_t* address, uint32_t n, int& status) override;
};

class KOCORE_API KoQTreeSubQuery : public KoQTreeLeaf {
 public:
  KoQTreeSubQuery(KoMetaClass* cls, const KoClassId& declaring, uint16_t position, const KoClassId& subClass,
                  uint32_t matchCount, uint8_t matchCountMask);
  short SetKeyAdvance(short value) override;
  KoQTruth Evaluate3(KoQueryOperand& operand, int& status) override;
  // A new prefix query for the sub-tree, adopted by query (deleted with it).
  int WriteTo(KoQuery& query) override;
  // A pending negation marks the node (the sub-tree is never built negated: "none satisfies it"
  // differs from "one fails it"); answers whether the sub-tree must be built negated, always
  // false.
  bool ApplyNegation(bool negate);
  void SetSubTree(KoQTree* tree);
  KoQTree* SubTree() const { return sub_.get(); }
  int Prepare(KoBase* base, short mode, KoIndexMP* hint, short* batchCounter) override;
  int CollectPlan(uint32_t parentType, KoIndexPlan& plan) override;
  KoQTree* ReleaseChild(KoQTree* child) override;
  bool ReplaceChild(KoQTree* old, KoQTree* node) override;
  // Whether an object of that class may be matched by the sub-query: its class or a derived one.
  bool AcceptsClass(uint16_t classNumber) const;

  KoClassId subQueryClass;
  std::vector<uint16_t> classList;  // the sub-query's class and every class derived from it
  int16_t batchSlot = KoQBATCH_NONE;

 private:
  // The number of elements the sub-tree matches, in memory or in the record; answers the status.
  int CountInMemory(KoQueryOperandObj& obj, uint32_t& matches);
  // A lazy reference in memory: on the first pass appended to the slot's deferred list (2102),
  // on the second pass counted when the batch marked its entry as matching.
  int DeferOrRecall(KoQueryOperandObj& obj, const KoRef& ref, uint32_t& matches);
  int CountInRecord(KoQueryOperandRef& ref, uint32_t& matches);
  // Through the references a record holds (pointers, lazy references, arrays and sets of them):
  // each set reference whose class passes is read and matched by the object manager.
  int CountStoredRefs(KoQueryOperandRef& ref, KoMemberParam& param, uint32_t& matches);
  // Matches the stored object a reference names against the sub-tree, through the lazy-reference
  // description when one is given: 1 when it matches. A moved object is followed once; an
  // object that cannot be read leaves a warning and does not match.
  short MatchStoredTarget(KoBase* base, KoMetaType* through, const KoRef& target, int& status);

  std::unique_ptr<KoQTree> sub_;
};

// The conditions one compound index serves, kept in key-position order.
class KOCORE_API KoQTreeGroup : public KoQTreeLeaf {
 public:
  explicit KoQTreeGroup(KoMetaClass* cls);
  KoQTruth Evaluate3(KoQueryOperand& operand, int& status) override;
  int WriteTo(KoQuery& query) override;
  // Takes the node: it goes before the first node whose key position is greater, or equal when
  // the new node is not a sort leaf (a sort leaf follows the nodes of its position).
  void AddOrdered(KoQTree* node);
  const std::vector<std::unique_ptr<KoQTree>>& Children() const { return children_; }
  int Prepare(KoBase* base, short mode, KoIndexMP* hint, short* batchCounter) override;
  int CollectPlan(uint32_t parentType, KoIndexPlan& plan) override;
  KoQTree* ReleaseChild(KoQTree* child) override;
  bool ReplaceChild(KoQTree* old, KoQTree* node) override;

 private:
  std::vector<std::unique_ptr<KoQTree>> children_;
};

// A placeholder for one segment of a compound key.
class KOCORE_API KoQTreeKey : public KoQTreeLeaf {
 public:
  KoQTreeKey(KoMetaClass* cls, uint16_t segmentLength, KoTypeId segmentType);
  KoQTruth Evaluate3(KoQueryOperand& operand, int& status) override;
  int WriteTo(KoQuery&) override { return 0; }

  uint16_t segmentLength = 0;
  KoTypeId segmentType = 100;
};

// Matches an object in memory (kinds 4 and 8) against a tree: 1 when it matches. An operand
// without object leaves 2017 and does not match.
KOCORE_API short KoQMatchInMemory(KoQTree* tree, KoQueryOperandObj& operand, int& status);
// Matches a stored record: body is a record stream standing on the body of the members of
// operand.classDesc (the record's class version). 1 when it matches; a body that does not fit
// its record leaves its status and does not match. The body's position afterwards is not
// defined: the caller gives the record back.
KOCORE_API short KoQMatchRecord(KoQTree* tree, KoQueryOperandRef& operand, KoRecStream* body, int& status);
