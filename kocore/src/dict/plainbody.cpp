/*
 * Moves a class body made only of embedded values between its image and the record buffer in one
 * pass, instead of member by member. KoBuildPlainPlan turns the class's members into a list of
 * steps and marks the class plain; store and load then replay that list through EachPlainStep, so
 * the plan must be built before either can apply. Both answer 0 without touching rc when the class
 * is not plain, its use is switched off or the stream gives no raw buffer, and the caller then
 * goes the member way. An answer of 1 means the body was dealt with here and rc holds the result,
 * failures included.
 */
#include "dict/plainbody.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "dict/komember.h"
#include "dict/valuebytes.h"
#include "kocore/bytecopy.h"
#include "object/objbuffer.h"
#include "object/objstream.h"

namespace {

constexpr uint32_t kTableEntryLen = 4;
constexpr int kWriteFailed = -10001;
using namespace kovalue;

// Walks the plan in order. Where the record and the image share byte order a run of fixed steps is
// one copy (copyRun); every other step that holds values goes to each, and false from it stops the walk.
template <typename Step, typename Run>
bool EachPlainStep(const std::vector<KoPlainStep>& plan, bool swap, Step each, Run copyRun) {
  for (size_t i = 0; i < plan.size(); ++i) {
    const KoPlainStep& s = plan[i];
    if (!swap && s.runSteps > 1) {
      copyRun(s);
      // The loop's own increment adds the last one: a run of 3 steps at index 2 continues at index
      // 5.
      i += s.runSteps - 1u;
      continue;
    }
    if (s.n != 0 && !each(s)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// All or nothing: plain is set only at the very end, so a single member that is not an embedded
// value of a valid type leaves the class without a plan.
void KoBuildPlainPlan(KoMetaClass* cls) {
  cls->plainplan.clear();
  cls->plainvars.clear();
  cls->plain = false;
  for (long i = 0; i < cls->memberparams.GetNum(); ++i) {
    KoMemberParam* p = cls->memberparams.At(static_cast<size_t>(i));
    if (p->Skipped()) {
      continue;
    }
    KoTypeMember* t = p->member->AsTypeMember();
    if (t == nullptr || t->accmeth != KoACC_EMBEDDED || !KoTypeMgr::IsValidType(t->typeId) ||
        (p->GetRecordKind() != KoRK_FIXED && p->GetRecordKind() != KoRK_VARIABLE)) {
      cls->plainplan.clear();
      cls->plainvars.clear();
      return;
    }
    const bool fixed = p->GetRecordKind() == KoRK_FIXED;
    // Width 0 marks a step that cannot be copied as raw values, such as each variable one; it goes
    // through the text or type routines and never joins a run.
    cls->plainplan.push_back(KoPlainStep{p->offset, p->recpos, t->NumArrItems, t->typeId,
                                         fixed ? BasicWidth(t->typeId) : uint8_t(0), fixed, 1, 0});
  }
  std::vector<KoPlainStep>& plan = cls->plainplan;
  if (plan.size() > UINT16_MAX) {
    plan.clear();
    return;
  }
  // Kept in plan order, and without empty steps, because the store sizes by this list but writes
  // by the plan and matches its measured text lengths by position.
  for (size_t i = 0; i < plan.size(); ++i) {
    if (!plan[i].fixed && plan[i].n != 0) {
      cls->plainvars.push_back(static_cast<uint16_t>(i));
    }
  }
  // Neighbours join a run only when they adjoin in both image and record. One 4-byte value at
  // offset 8, position 4, then three 2-byte values at offset 12, position 8 give runSteps 2 and
  // runBytes 10; padding in the image would split them.
  for (size_t i = 0; i < plan.size();) {
    KoPlainStep& head = plan[i];
    size_t j = i + 1;
    if (head.width != 0) {
      uint64_t bytes = uint64_t(head.n) * head.width;
      while (j < plan.size() && plan[j].width != 0 && j - i < UINT16_MAX &&
             plan[j].offset == head.offset + static_cast<int64_t>(bytes) &&
             plan[j].recpos == head.recpos + static_cast<int64_t>(bytes)) {
        bytes += uint64_t(plan[j].n) * plan[j].width;
        ++j;
      }
      head.runSteps = static_cast<uint16_t>(j - i);
      head.runBytes = static_cast<uint32_t>(bytes);
    }
    i = j;
  }
  cls->plain = true;
}

int KoStorePlainBody(KoMetaClass* cls, void* image, KoRecStream* stream, int& rc) {
  int64_t start = 0;
  KoObjBuffer* buffer = cls->plain && cls->useplain ? stream->RawAt(start) : nullptr;
  if (buffer == nullptr) {
    return 0;
  }
  const KoDataFormat format = stream->GetFormat();
  const bool big = formatIsBigEndian(format);
  const uint8_t* base = static_cast<const uint8_t*>(image);
  const uint32_t table = kTableEntryLen * (uint32_t(cls->varcount) + 1);
  uint64_t total = uint64_t(table) + static_cast<uint32_t>(cls->fixedlen);
  // The lengths of the first texts, measured once for the sizing and the writing.
  constexpr size_t kKeptLengths = 32;
  uint32_t textLen[kKeptLengths];
  size_t k = 0;
  // Sizing comes before any byte is written, so a value that cannot be stored fails while the body
  // is still untouched. The steps here are never empty, hence a length of 0 means failure.
  for (uint16_t v : cls->plainvars) {
    const KoPlainStep& s = cls->plainplan[v];
    uint32_t len = 0;
    if (s.type == kText && s.n == 1) {
      const uint32_t textLength = reinterpret_cast<const KoString*>(base + s.offset)->Length();
      if (k < kKeptLengths) {
        textLen[k++] = textLength;
      }
      len = textLength + 1 > kTextTotalMax ? 0 : kTextHeader + textLength + 1;
    } else {
      len = KoTypeMgr::DiskLenGet(s.type, base + s.offset, format, s.n, KoDF_MEMORY);
    }
    if (len == 0) {
      rc = kWriteFailed;
      return 1;
    }
    total += len;
  }
  k = 0;
  // The steps below write without bounds checks and rely on this reservation. The limit also keeps
  // the 32-bit offsets from wrapping.
  if (uint64_t(start) + total > std::numeric_limits<int32_t>::max() ||
      buffer->Reserve(static_cast<uint32_t>(start + total)) != 0) {
    rc = kWriteFailed;
    return 1;
  }
  uint8_t* body = buffer->Data() + start;
  // Variable data starts behind the table and fixed part: with 2 variable members and 10 fixed
  // bytes, at 12 + 10 = 22. A variable step's recpos is the place of its table entry, which
  // receives this offset.
  uint32_t at = table + static_cast<uint32_t>(cls->fixedlen);
  // True when the record's byte order differs from the host's; runs are then not used and each
  // value is swapped by its own width.
  const bool swap = big == kHostLittle;
  EachPlainStep(
      cls->plainplan, swap,
      [&](const KoPlainStep& s) {
        if (!s.fixed) {
          Put32(body + s.recpos, at, big);
          if (s.type == kText && s.n == 1) {
            const KoString& text = *reinterpret_cast<const KoString*>(base + s.offset);
            at += StoreText(body + at, text, k < kKeptLengths ? textLen[k++] : text.Length(), big);
          } else {
            at += KoTypeMgr::Store(s.type, body + at, base + s.offset, format, s.n);
          }
        } else if (s.width != 0) {
          CopyValues(body + s.recpos, base + s.offset, s.n, s.width, swap);
        } else {
          KoTypeMgr::Store(s.type, body + s.recpos, base + s.offset, format, s.n);
        }
        return true;
      },
      [&](const KoPlainStep& s) { std::memcpy(body + s.recpos, base + s.offset, s.runBytes); });
  Put32(body + table - kTableEntryLen, at, big);
  rc = stream->Advance(at, true);
  return 1;
}

int KoLoadPlainBody(KoMetaClass* cls, void* image, KoRecStream* stream, int& rc) {
  int64_t start = 0;
  KoObjBuffer* buffer = cls->plain && cls->useplain ? stream->RawAt(start) : nullptr;
  if (buffer == nullptr) {
    return 0;
  }
  const KoDataFormat format = stream->GetFormat();
  const bool big = formatIsBigEndian(format);
  uint8_t* base = static_cast<uint8_t*>(image);
  const uint32_t table = kTableEntryLen * (uint32_t(cls->varcount) + 1);
  const uint64_t need = uint64_t(table) + static_cast<uint32_t>(cls->fixedlen);
  // Runs and fixed values are read below without further checks, so the table and fixed part must
  // be present first. Comparing start with the length beforehand keeps the subtraction from
  // wrapping.
  if (start < 0 || uint64_t(start) > buffer->DataLength() || buffer->DataLength() - uint64_t(start) < need) {
    rc = KoERR_BUFFER_CORRUPT;
    return 1;
  }
  const uint8_t* body = buffer->Data() + start;
  const uint32_t avail = buffer->DataLength() - static_cast<uint32_t>(start);
  rc = 0;
  const bool swap = big == kHostLittle;
  const bool whole = EachPlainStep(
      cls->plainplan, swap,
      [&](const KoPlainStep& s) {
        if (!s.fixed) {
          // The offset comes from the record itself, so it is checked before use, and the reader
          // gets only the bytes left behind it.
          const uint32_t off = Get32(body + s.recpos, big);
          return off < avail &&
                 (s.type == kText && s.n == 1
                      ? LoadText(*reinterpret_cast<KoString*>(base + s.offset), body + off, avail - off, big)
                      : KoTypeMgr::Load(s.type, base + s.offset, body + off, format, s.n, avail - off) !=
                            KoLOAD_FAILED);
        }
        if (s.width != 0) {
          CopyValues(base + s.offset, body + s.recpos, s.n, s.width, swap);
          return true;
        }
        return KoTypeMgr::Load(s.type, base + s.offset, body + s.recpos, format, s.n, avail - s.recpos) !=
               KoLOAD_FAILED;
      },
      [&](const KoPlainStep& s) { std::memcpy(base + s.offset, body + s.recpos, s.runBytes); });
  // Steps before the failing one have already changed the image; it is not put back.
  if (!whole) {
    rc = KoERR_BUFFER_CORRUPT;
    return 1;
  }
  // The body ends behind its table and fixed part and inside the record.
  const uint32_t end = Get32(body + table - kTableEntryLen, big);
  // With no variable members and 8 fixed bytes, need is 4 + 8 = 12, so an end entry of 11 is
  // refused.
  if (end < need || end > avail || stream->Advance(end, false) != 0) {
    rc = KoERR_BUFFER_CORRUPT;
  }
  return 1;
}
