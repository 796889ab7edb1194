#pragma once
// What one transfer of an object graph into another database carries through the member walk:
// the list of reference pairs (each object already copied, with the reference of its copy),
// the transfer flags, the lock mode and the workspace argument. The list keeps the graph
// consistent: a reference to an object copied earlier names the copy, and an object reached a
// second time is not copied again.
#include <cstdint>
#include <utility>
#include <vector>

#include "dict/korefcollect.h"
#include "kocore/koondemand.h"

class KoBase;
class KoObject;
class KoObjectSet;
class KoOnDemand;
class KoOnDemandSet;
class KoSet;
class KoWorkspace;

// Transfer flags.
constexpr uint16_t KoTF_IDENTITY = 0x01;     // the object keeps its id where the destination may use it
constexpr uint16_t KoTF_NO_FOREIGN = 0x02;   // references are written without a foreign database number
constexpr uint16_t KoTF_EXISTING = 0x08;     // with 0x01: an object the destination holds is not copied
constexpr uint16_t KoTF_CHECKOUT = 0x10;     // the source object is checked out first
constexpr uint16_t KoTF_CHECKIN = 0x20;      // the destination must hold a check-out record
constexpr uint16_t KoTF_NO_NEW_FOREIGN = 0x40;  // the new reference gets no foreign database number
constexpr uint16_t KoTF_STAYS = 0x80;        // with 0x01: the object stays the source's after the copy

constexpr int KoRES_FOREIGN_UNRESOLVED = 2201;  // "found objects with references to foreign databases which could not be resolved"
constexpr int KoRES_EXISTS = 2401;  // "object or subobject was not copied, because it already exists at destination"
constexpr int KoERR_SET_OF_SETS = -1;  // sets of sets are not transferred

struct KoTransferArgs {
  KoRefPairList* pairs = nullptr;
  uint16_t flags = 0;
  uint16_t* lockMode = nullptr;
  KoWorkspace* workspace = nullptr;
  // The position in pairs and the source database of each object this transfer bound to the
  // destination, so that a failed graph gives each back.
  std::vector<std::pair<uint32_t, KoBase*>> moved;
  // What the walk changed in the images (lazy references, the bases of sets), so that a failed
  // graph puts it back; and the objects it loaded, held until the graph is done so that those
  // images stay.
  struct LazyBefore {
    KoOnDemand* reference;
    KoRef ref;
    KoBase* referring;
    KoBase* referenced;
  };
  std::vector<LazyBefore> lazyBefore;
  std::vector<std::pair<KoSet*, KoBase*>> setBefore;
  // Object sets kept as members: their base, and for a lazy-reference set its references as they
  // were (the transfer renames them as the destination numbers them).
  struct ObjectSetBefore {
    KoObjectSet* set;
    KoBase* base;
    std::vector<KoOnDemand> refs;
  };
  std::vector<ObjectSetBefore> objectSetBefore;
  std::vector<KoObject*> loaded;
};

// After a failed graph: the images get back what the walk changed in them.
void KoRestoreImages(KoTransferArgs& args);
// The end of a whole graph's transfer: the objects the walk loaded are given back.
void KoEndTransfer(KoTransferArgs& args);

// The copy's reference of the first pair whose source equals ref; 0, or non-zero when none.
int KoFindCopy(const KoRefPairList& pairs, const KoRef& ref, KoRef& copy);

