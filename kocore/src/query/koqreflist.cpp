/*
 * Keeps a growable list of reference entries with one read position: Get moves the cursor,
 * UpdateCurrent and DeleteCurrent work where it stands, and CutToMark drops the entries beyond the
 * mark.
 */
#include "kocore/koqreflist.h"

#include <cassert>

KoQueryRefList::KoQueryRefList(uint32_t growth) : LList(sizeof(KoQueryRefEntry), growth) {}

KoQueryRefList::~KoQueryRefList() = default;

int KoQueryRefList::Get(KoQueryRefEntry& out, int32_t position, KoSeekMode mode) {
  int64_t at = position;
  if (mode == KoSM_CURRENT) {
    at += cursor;
  } else if (mode == KoSM_END) {
    // Counts back from the last entry: of 5 entries, position 0 gives 4 and position 4 gives 0.
    at = int64_t{Count()} - 1 - position;
  } else if (mode != KoSM_START) {
    return KoQREF_END;
  }
  // A seek outside the list leaves the cursor where it was.
  if (at < 0 || at >= int64_t{Count()}) return KoQREF_END;
  cursor = static_cast<int32_t>(at);
  return LList::Get(static_cast<uint32_t>(at), &out) == 0 ? 0 : KoQREF_END;
}

int KoQueryRefList::Append(const KoQueryRefEntry& entry) {
  if (Insert(Count(), &entry) != 0) return KoQREF_FULL;
  // Deleting the foreign entry later does not lower this flag; ClearAll does.
  if (entry.database != 0) flags |= KoQREFLIST_FOREIGN;
  return 0;
}

int KoQueryRefList::UpdateCurrent(const KoQueryRefEntry& entry) {
  if (cursor < 0 || Update(static_cast<uint32_t>(cursor), &entry) != 0) return KoQREF_END;
  if (entry.database != 0) flags |= KoQREFLIST_FOREIGN;
  return 0;
}

int KoQueryRefList::DeleteCurrent() {
  if (cursor < 0 || Delete(static_cast<uint32_t>(cursor)) != 0) return KoQREF_END;
  // Deleting the last entry would leave the cursor past the end.
  if (static_cast<uint32_t>(cursor) >= Count()) cursor = KoQREF_NO_CURSOR;
  if (mark > Count()) mark = Count();
  return 0;
}

void KoQueryRefList::ClearAll() {
  Clear();
  cursor = KoQREF_NO_CURSOR;
  mark = 0;
  database = 0;
  flags = 0;
}

void KoQueryRefList::CutToMark() {
  while (Count() > mark) Delete(Count() - 1);
  if (cursor >= 0 && static_cast<uint32_t>(cursor) >= Count()) cursor = KoQREF_NO_CURSOR;
  assert(Count() <= mark);
}
