#ifndef KOLU_LOCK_KODEEPREACH_H
#define KOLU_LOCK_KODEEPREACH_H

#include <vector>

#include "lock/koobjdesc.h"

// What a deep lock or watch on an object reaches while transaction levels are open. A store at a
// level takes the deep locks to the references it adds at once, but the references it drops keep
// them until the level's changes are the object's for good: an aborted level then gives back only
// what its stores took, and never has to lock anything again (which another client could refuse).
// So an object with level descriptors reaches every list along its chain: each reference as often
// as the list naming it most often holds it (deep entries count one referrer per arrival).

// The reach of the chain below desc with own in place of desc's own list; own's references first,
// in order, then those that only the lower levels hold.
std::vector<KoDescReference> KoDeepReach(KoObjectDesc& desc, const std::vector<KoDescReference>& own);

// The references in now and not in previous (added, in now's order) and the reverse (removed, in
// previous's order), each pair of equal references cancelling.
void KoReferenceChanges(const std::vector<KoDescReference>& now, const std::vector<KoDescReference>& previous,
                        std::vector<KoDescReference>& added, std::vector<KoDescReference>& removed);

// Whether the object holds a lock or watch entry that reaches beyond itself.
bool KoHasDeepEntries(KoSharedObjectDesc& shared);

#endif
