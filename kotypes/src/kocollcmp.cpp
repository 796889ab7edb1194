// KoIStringCompare and KoCaseIStringCompare: the compares of the collating strings (types 20
// and 21) in memory and disk form. Plain texts compare by the class's collation, sort keys (the
// index-key form, flag 0x80) byte by byte; while the compare mode is set, '*' and '?' in the
// texts of b are wildcards matched by collation weights.
//
// The collation compare reads zero-ended texts. A text that ends at a cut rather than at its
// zero is copied into a stack buffer first, so nothing past the usable bytes is read; a cut
// operand of 254 usable bytes or more does not fit and is refused (status -2999).
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "collation.h"
#include "kotypes/kocompare.h"
#include "kotypes/koistring.h"
#include "kotypes/komagic.h"
#include "textoperand.h"
#include "wildmatch.h"

namespace kotypes {
namespace {

using collation::kFlagAccents;
using collation::kFlagSortKey;
using collation::kLastAccentClass;

// The per-class parts: value type, collation functions and how pattern characters match.
template <class V>
struct CollatingClass {
  using Value = V;
  static constexpr bool kCaseless = std::is_same_v<V, KoCaseIString>;
  static uint8_t weight(uint8_t c, uint8_t& second) { return V::CollateWeight(c, second); }
  static int collate(const char* a, const char* b, uint16_t count, uint8_t fa, uint8_t fb) {
    return V::CollateCompare(a, b, count, fa, fb);
  }
  // A character's match value: weight plus accent class. An expansion matches by its weight
  // alone: for KoIString apart from every plain character, for KoCaseIString in the order of the
  // collation compare with accents (its weight minus 1).
  static int matchValue(uint8_t c) {
    uint8_t second;
    int w = weight(c, second);
    if (second <= kLastAccentClass) return w + second;
    return kCaseless ? w - 1 : 0x1000 + w;
  }
};

using IStringClass = CollatingClass<KoIString>;
using CaseIStringClass = CollatingClass<KoCaseIString>;

// A text of one side: its bytes, a zero-ended form for the collation, and the side's flags.
struct Side {
  TextSpan span;
  const char* text;  // zero-ended; null for a missing text
  uint8_t flags;
  bool endsAtCut;    // the text's zero lies beyond the usable bytes
  bool sortKey() const { return flags & kFlagSortKey; }
};

// Zero-ended text of a span: in place when its zero lies within the usable bytes, else a copy.
// The caller has refused spans that do not fit the buffer.
class ZeroEnded {
 public:
  const char* of(TextSpan s, bool zeroFollows) {
    if (!s.present()) return nullptr;
    if (zeroFollows) return reinterpret_cast<const char*>(s.p);
    std::memcpy(buf_, s.p, s.len);
    buf_[s.len] = 0;
    return buf_;
  }

 private:
  char buf_[kCutKeyTextLimit + 2];
};

uint16_t countOf(uint32_t n) { return n > 0xFFFF ? 0xFFFF : uint16_t(n); }

bool isSingleStar(TextSpan s) { return s.len == 1 && s.p[0] == kWildStar; }

template <class C>
class PairCompare {
 public:
  PairCompare(const Side& a, const Side& b, const CutState& cut) : a_(a), b_(b), cut_(cut) {}

  PairResult run(bool patterns) {
    int32_t star = patterns ? firstWildcard(b_.span) : -1;
    if (star >= 0) return pattern(uint32_t(star));
    if (patterns) {
      if (!a_.sortKey()) {
        PairResult r = underCutRule(Collate{a_.flags | accentsInPatternMode()});
        if (!C::kCaseless && r.order == 0 && r.status != KoCMP_BUFFER_END) r = underCutRule(Bytes{});
        return r;
      }
      if (b_.sortKey()) return underCutRule(Bytes{});
      // A sort key against a plain text: only the weights before a's last byte can be trusted.
      uint32_t weights = a_.endsAtCut ? a_.span.len - (a_.span.len > 0) : a_.span.len;
      return {weights ? C::collate(a_.text, b_.text, countOf(weights), a_.flags, b_.flags) : 0, KoCMP_BUFFER_END};
    }
    if (a_.sortKey()) return underCutRule(Bytes{});
    return underCutRule(Collate{a_.flags});
  }

 private:
  struct Bytes {
    static constexpr bool kOneWeightPerByte = true;
    int operator()(const Side& a, const Side& b, uint32_t k) const { return compareSpans(a.span, b.span, k); }
  };
  struct Collate {
    static constexpr bool kOneWeightPerByte = false;
    int fa;
    int operator()(const Side& a, const Side& b, uint32_t k) const {
      return C::collate(a.text, b.text, countOf(k), uint8_t(fa), b.flags);
    }
  };

  uint8_t accentsInPatternMode() const { return C::kCaseless && !a_.sortKey() ? kFlagAccents : 0; }

  // The comparison; when a cut key decides it, only the bytes before the cut are trusted.
  // Byte counts tell whether the other text ends before the cut only where every byte is one
  // weight: an expansion ("\xDF" as "ss") may reach past the cut on fewer bytes. The collation
  // therefore decides on a cut side only by a difference within the trusted steps, which cover
  // no more than the trusted bytes of either side.
  template <class Compare>
  PairResult underCutRule(Compare compare) const {
    int order = compare(a_, b_, 0);
    constexpr uint32_t kUnlimited = UINT32_MAX;
    uint32_t trustedSteps = kUnlimited;
    bool otherRunsPast = false;
    if (cut_.aCut && (cut_.aLeft < cut_.bTotal || !Compare::kOneWeightPerByte)) {
      // a's last usable byte may be the first half of an expansion: it is not trusted either.
      trustedSteps = cut_.aLeft ? cut_.aLeft - 1 : 0;
      otherRunsPast = cut_.aLeft < cut_.bTotal;
    }
    if (cut_.bCut && (cut_.bLeft < cut_.aTotal || !Compare::kOneWeightPerByte)) {
      trustedSteps = std::min(trustedSteps, cut_.bLeft);
      otherRunsPast = otherRunsPast || cut_.bLeft < cut_.aTotal;
    }
    if (trustedSteps == kUnlimited) return {order, 0};
    int trusted = order ? limited(compare, trustedSteps) : 0;
    return {trusted, otherRunsPast || trusted == 0 ? KoCMP_BUFFER_END : 0};
  }
  template <class Compare>
  int limited(Compare compare, uint32_t k) const {
    return k ? compare(a_, b_, k) : 0;
  }

  PairResult pattern(uint32_t p) const {
    if (a_.sortKey()) {
      if (isSingleStar(b_.span) && !cut_.bCut) return {0, 0};
      if (!C::kCaseless) return {0, KoCMP_BUFFER_END};
      return {noMatchOrder(sortKeyMatch(), p, a_.flags), KoCMP_BUFFER_END};
    }
    bool matched = plainMatch();
    int order = noMatchOrder(matched, p, a_.flags | accentsInPatternMode());
    // A cut text decides neither a mismatch nor a match that a final '*' does not extend; a
    // cut pattern decides nothing.
    bool undecided = (cut_.aCut && !(matched && endsWithStar(b_.span))) || cut_.bCut;
    return {order, undecided ? KoCMP_BUFFER_END : 0};
  }

  int noMatchOrder(bool matched, uint32_t p, int fa) const {
    if (matched) return 0;
    if (p == 0) return 1;
    int order = C::collate(a_.text, b_.text, countOf(p), uint8_t(fa), b_.flags);
    return order ? order : 1;
  }

  bool plainMatch() const {
    return wildcardMatchWith<true>(a_.span, b_.span, [](TextSpan text, uint32_t at, uint8_t c) -> uint32_t {
      return C::matchValue(text.p[at]) == C::matchValue(c);
    });
  }

  // The pattern's characters as sort-key bytes against the key's bytes. '?' or a final '*'
  // cannot be placed on key bytes: undecided, which counts as no match.
  bool sortKeyMatch() const {
    for (uint32_t i = 0; i < b_.span.len; ++i)
      if (b_.span.p[i] == kWildOne) return false;
    if (endsWithStar(b_.span)) return false;
    return wildcardMatchWith<false>(a_.span, b_.span, [](TextSpan key, uint32_t at, uint8_t c) -> uint32_t {
      uint8_t second;
      uint8_t w = C::weight(c, second);
      if (key.p[at] != w) return 0;
      if (second <= kLastAccentClass) return 1;
      return at + 1 < key.len && key.p[at + 1] == second ? 2 : 0;
    });
  }

  const Side& a_;
  const Side& b_;
  const CutState& cut_;
};

template <class C>
int compareMemory(const typename C::Value* a, const typename C::Value* b, uint32_t n, bool patterns, int& status) {
  const CutState whole;
  for (uint32_t i = 0; i < n; ++i) {
    Side sa{TextSpan::ofCString(a[i].Raw()), a[i].Raw(), a[i].FlagsGet(), false};
    Side sb{TextSpan::ofCString(b[i].Raw()), b[i].Raw(), b[i].FlagsGet(), false};
    PairResult r = PairCompare<C>(sa, sb, whole).run(patterns);
    if (r.status) status = r.status;
    if (r.order) return r.order;
  }
  return 0;
}

template <class C>
int compareDisk(DiskTexts& a, DiskTexts& b, uint32_t n, bool patterns, int& status) {
  ZeroEnded copyA, copyB;
  // Sort keys outside pattern mode compare byte by byte: read in place, no zero-ended form.
  bool bytesOnly = !patterns && (a.flag() & kFlagSortKey);
  return compareEachPair(a, b, n, status, [&](const CutState& cut) {
    if (bytesOnly) {
      Side sa{a.region(), nullptr, a.flag(), false};
      Side sb{b.region(), nullptr, b.flag(), false};
      return PairCompare<C>(sa, sb, cut).run(false);
    }
    TextSpan ta = a.current(), tb = b.current();
    bool aOpen = ta.len == a.remaining(), bOpen = tb.len == b.remaining();
    Side sa{ta, copyA.of(ta, !aOpen), a.flag(), aOpen};
    Side sb{tb, copyB.of(tb, !bOpen), b.flag(), bOpen};
    return PairCompare<C>(sa, sb, cut).run(patterns);
  });
}

// A cut key, or a disk form whose last text lacks its zero, is copied to be read zero-ended:
// refused when its usable bytes do not fit the copy.
bool tooLongToCopy(const DiskTexts& d, const void* base) {
  const auto* texts = static_cast<const uint8_t*>(base) + kCollatingHeader;
  bool endsOpen = d.usable() == 0 || texts[d.usable() - 1] != 0;
  return (d.cut() || endsOpen) && d.usable() >= kCutKeyTextLimit;
}

template <class C>
int collatingCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                     int& status) {
  status = 0;
  if (n == 0) return 0;
  bool patterns = GetKoMagic() != 0;
  if (format == KoDF_MEMORY)
    return compareMemory<C>(static_cast<const typename C::Value*>(a), static_cast<const typename C::Value*>(b), n,
                            patterns, status);

  DiskTexts da, db;
  if (!da.open(a, lenA, kCollatingHeader, format) || !db.open(b, lenB, kCollatingHeader, format)) {
    status = KoCMP_BUFFER_END;
    return 0;
  }
  if (tooLongToCopy(da, a) || tooLongToCopy(db, b)) {
    status = KoCMP_CUT_KEY_TOO_LONG;
    return -1;
  }
  // A cut b loses its last usable byte, which may be half of an expansion's two key bytes.
  if (db.cut()) db.dropLastUsableByte();
  return compareDisk<C>(da, db, n, patterns, status);
}

}  // namespace
}  // namespace kotypes

int KoIStringCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                     int& status) {
  return kotypes::collatingCompare<kotypes::IStringClass>(format, lenA, a, lenB, b, n, status);
}

int KoCaseIStringCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                         int& status) {
  return kotypes::collatingCompare<kotypes::CaseIStringClass>(format, lenA, a, lenB, b, n, status);
}
