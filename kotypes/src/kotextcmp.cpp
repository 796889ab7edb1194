// StringCompare: the compare of KoString values (type 11) in memory and disk form, with cut
// index keys and, while the compare mode is set, wildcard patterns in the texts of b.
//
// Cut keys are compared in place: a text is read up to its zero or the end of the usable bytes,
// whichever comes first, which is what a copy of the usable bytes with a zero after them reads.
// Cut keys of 254 usable bytes or more are refused all the same (status -2999, result -1): key
// texts are at most 253 bytes, and a caller that gets the refusal compares the full values.
#include "byteorder.h"
#include "kotypes/kocompare.h"
#include "kotypes/komagic.h"
#include "kotypes/kostring.h"
#include "textoperand.h"
#include "wildmatch.h"

namespace kotypes {
namespace {

// Comparison over at most k characters where k = 0 means that none may be compared.
int comparePrefix(TextSpan a, TextSpan b, uint32_t k) { return k ? compareSpans(a, b, k) : 0; }

// Without patterns ta and tb may be regions of their buffers (a text, its zero and what
// follows); patterns need the exact texts.
PairResult compareStringPair(TextSpan ta, TextSpan tb, const CutState& cut, bool patterns) {
  int32_t star = patterns ? firstWildcard(tb) : -1;
  if (star >= 0) {
    uint32_t p = uint32_t(star);
    // A cut pattern decides nothing: a cut "a*b" would take every text.
    int patternCut = cut.bCut ? KoCMP_BUFFER_END : 0;
    if (wildcardMatch(ta, tb)) {
      // A cut text that matches may still fail in full unless a final '*' takes any rest.
      return {0, cut.aCut && !endsWithStar(tb) ? KoCMP_BUFFER_END : patternCut};
    }
    bool moreAfterWildcard = tb.len > p + 1;
    if (cut.aCut && (moreAfterWildcard || cut.bTotal > cut.aLeft)) {
      int order = p > 0 && moreAfterWildcard ? compareSpans(ta, tb, p) : comparePrefix(ta, tb, cut.aLeft);
      return {order, KoCMP_BUFFER_END};
    }
    if (p == 0) return {1, patternCut};
    int order = compareSpans(ta, tb, p);
    return {order ? order : 1, patternCut};
  }
  int order = compareSpans(ta, tb, 0);
  // A difference at or after the cut rests on the missing bytes: only the usable prefix counts.
  if (cut.aCut && cut.bTotal > cut.aLeft) return {order ? comparePrefix(ta, tb, cut.aLeft) : 0, KoCMP_BUFFER_END};
  if (cut.bCut && cut.aTotal > cut.bLeft) return {order ? comparePrefix(ta, tb, cut.bLeft) : 0, KoCMP_BUFFER_END};
  return {order, 0};
}

int compareMemoryStrings(const KoString* a, const KoString* b, uint32_t n, bool patterns) {
  const CutState whole;
  for (uint32_t i = 0; i < n; ++i) {
    PairResult r = compareStringPair(TextSpan::ofCString(a[i].Raw()), TextSpan::ofCString(b[i].Raw()), whole, patterns);
    if (r.order) return r.order;
  }
  return 0;
}

int compareDiskStrings(DiskTexts& a, DiskTexts& b, uint32_t n, bool patterns, int& status) {
  for (uint32_t i = 0;;) {
    const CutState cut = CutState::of(a, b);
    PairResult r = patterns ? compareStringPair(a.current(), b.current(), cut, true)
                            : compareStringPair(a.region(), b.region(), cut, false);
    if (r.status) status = r.status;
    if (r.order || ++i == n) return r.order;
    bool aMore = a.next();
    bool bMore = b.next();
    if (!aMore || !bMore) {
      status = KoCMP_BUFFER_END;
      return 0;
    }
  }
}

}  // namespace
}  // namespace kotypes

int StringCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                  int& status) {
  using namespace kotypes;
  status = 0;
  if (n == 0) return 0;
  bool patterns = GetKoMagic() != 0;
  if (format == KoDF_MEMORY)
    return compareMemoryStrings(static_cast<const KoString*>(a), static_cast<const KoString*>(b), n, patterns);

  DiskTexts da, db;
  if (!da.open(a, lenA, kStringHeader, format) || !db.open(b, lenB, kStringHeader, format)) {
    status = KoCMP_BUFFER_END;
    return 0;
  }
  if ((da.cut() && da.usable() >= kCutKeyTextLimit) || (db.cut() && db.usable() >= kCutKeyTextLimit)) {
    status = KoCMP_CUT_KEY_TOO_LONG;
    return -1;
  }
  return compareDiskStrings(da, db, n, patterns, status);
}
