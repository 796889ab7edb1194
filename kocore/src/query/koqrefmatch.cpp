// Sub-queries through references: a sub-query leaf on a pointer, a lazy reference, an array of
// them or a set of them reaches the referenced objects and counts those that satisfy its
// sub-tree. In a stored record each reference is read (its KoRef) and, when its class is one of
// the sub-query's, the object manager reads and matches the object's own record; in memory an
// object held by a lazy reference is matched where it lies, and one not in memory is left to
// the set scan's second pass.
#include <vector>

#include "dict/komember.h"
#include "dict/kometatype.h"
#include "dict/memberstream.h"
#include "kocore/kobase.h"
#include "kocore/koqtree.h"
#include "object/komgr.h"

namespace {

constexpr KoTypeId kTypeRef = 17;
constexpr KoTypeId kTypeDword = 6;   // the element count in front of a stored set
constexpr int kErrPosition = -2016;  // a record stream could not be positioned on a value
constexpr int kErrNoBase = -2012;
constexpr int kErrMoved = -2204;      // the object was moved; the operand names the new place
constexpr int kErrWrongClass = -2027; // the record holds another class than the reference says

bool IsSet(const KoRef& ref) { return (ref.objId.L != 0 || ref.objId.H != 0) && ref.classId.classNumber != 0; }

KoMgr* MgrOf(KoBase* base) { return base != nullptr ? base->GetKoMgr() : nullptr; }

}  // namespace

short KoMetaType::MatchQuery(KoQTree*, KoQueryOperand&, int& status) {
  status = KoERR_Q_UNSUPPORTED;
  return 0;
}

short KoMetaOnDemand::MatchQuery(KoQTree* tree, KoQueryOperand& operand, int& status) {
  // A lazy reference in memory is matched by the set scan (deferred), never here.
  if (operand.GetKind() != KoQK_REF) return 0;
  KoMgr* mgr = MgrOf(operand.base);
  if (mgr == nullptr) {
    status = kErrNoBase;
    return 0;
  }
  return mgr->MatchObject(tree, operand, nullptr, nullptr, status);
}

int KoQTreeSubQuery::CountStoredRefs(KoQueryOperandRef& ref, KoMemberParam& param, uint32_t& matches) {
  if (param.Skipped()) return KoERR_Q_NO_MEMBER;
  KoMember* m = param.member;
  KoMetaType* through = nullptr;  // the lazy-reference description matching goes through
  bool isSet = false;
  if (m->AsOnDemandMember() != nullptr) {
    through = m->AsOnDemandMember()->linkeddesc;
    if (through == nullptr || through->AsMetaOnDemand() == nullptr) return KoERR_Q_UNSUPPORTED;
  } else if (m->AsContainerMember() != nullptr) {
    KoMetaType* desc = m->AsContainerMember()->linkeddesc;
    // One set per member: arrays of sets have no stored form a query reads.
    if (desc == nullptr || m->NumArrItems != 1) return KoERR_Q_UNSUPPORTED;
    if (desc->AsMetaOnDemandSet() != nullptr) {
      through = desc->AsMetaOnDemandSet()->itemdesc;
      if (through == nullptr) return KoERR_Q_UNSUPPORTED;
    }
    isSet = true;
  }
  uint32_t n = m->NumArrItems;
  if (ref.members == nullptr || ref.members->BeginRead(param.recpos) != 0) return kErrPosition;
  if (isSet && ref.members->Read(&n, kTypeDword, 1) == 0) return kErrPosition;
  if (!SubTree()) {
    matches = n;
    return 0;
  }
  // Every reference is read before any is matched: matching reads other records. The count of
  // a set comes from the record: nothing is sized from it, and the first reference that is not
  // there ends the read.
  std::vector<KoRef> targets;
  for (uint32_t i = 0; i < n; ++i) {
    KoRef target;
    if (ref.members->Read(&target, kTypeRef, 1) == 0) return kErrPosition;
    targets.push_back(target);
  }
  int local = 0;
  for (const KoRef& target : targets) {
    if (!IsSet(target) || !AcceptsClass(target.classId.classNumber)) continue;
    if (MatchStoredTarget(ref.base, through, target, local) != 0) ++matches;
    if (local < 0) return local;
  }
  return local;
}

short KoQTreeSubQuery::MatchStoredTarget(KoBase* base, KoMetaType* through, const KoRef& target, int& status) {
  KoMgr* mgr = MgrOf(base);
  if (mgr == nullptr) {
    status = kErrNoBase;
    return 0;
  }
  KoQueryOperandRef inner;
  inner.base = base;
  inner.ref = target;
  int local = status;
  short hit = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int before = local;
    hit = through != nullptr ? through->MatchQuery(SubTree(), inner, local)
                             : mgr->MatchObject(SubTree(), inner, nullptr, nullptr, local);
    // A referenced object that moved is matched once more at its new place; a reference whose
    // record holds another class does not match. Neither ends the outer query.
    if (local == kErrMoved && attempt == 0) {
      local = before;
      continue;
    }
    if (local == kErrMoved || local == kErrWrongClass) local = KoWARN_Q_NOT_STORED;
    break;
  }
  status = local;
  // The object manager reads a derived object named by its base class as what it is.
  return hit != 0 && local >= 0 && AcceptsClass(inner.ref.classId.classNumber) ? 1 : 0;
}
