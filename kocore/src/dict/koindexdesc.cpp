// Preparation of index descriptions: the declaring class, the key length of every entry and the
// runtime index parts of the indexed class.
#include "dict/koindexdesc.h"

#include "dict/komember.h"
#include "kotypes/kotypemgr.h"

namespace {

// Depth first over the indexed class and its bases, in the order of the base-class entries.
KoMetaClass* FindDeclaring(KoMetaClass* c, const KoString& name, int depth) {
  constexpr int kMaxDepth = 64;  // a cycle of bases in a damaged dictionary ends here
  if (c == nullptr || depth > kMaxDepth) {
    return nullptr;
  }
  if (c->typeName == name) {
    return c;
  }
  // The class itself was compared first, so it wins over a base of the same name. A null baseclass
  // is caught at the top of the next call.
  for (long i = 0; i < c->inherits.GetNum(); ++i) {
    if (KoMetaClass* hit = FindDeclaring(c->inherits.At(static_cast<size_t>(i))->baseclass, name, depth + 1)) {
      return hit;
    }
  }
  return nullptr;
}

// The key of an index entry never exceeds 254 bytes, whatever class or open mode: the sum is
// taken at full width.
int CheckKeyLength(uint32_t length) { return length > KoMAX_KEY_LEN ? KoERR_KEY_TOO_LONG : 0; }

}  // namespace

// Ties a part to its class and entry and gives it its slot. A part below another copies the
// parent's slot; a top part takes the position of its index in idxdescs counted from 1, so the
// third index gets slot 3. If no name matches, the slot is left as it was.
int KoIdxEntry::Attach(KoIndexMP* part, KoMetaPersClass* indexed, KoIndexMP* parent) {
  part->indexedclass = indexed;
  part->entry = this;
  if (parent != nullptr) {
    part->slot = parent->slot;
  } else {
    for (long i = 0; i < indexed->idxdescs.GetNum(); ++i) {
      if (indexed->idxdescs.At(static_cast<size_t>(i))->indexname == indexname) {
        part->slot = static_cast<int16_t>(i + 1);
        break;
      }
    }
  }
  if (IsUnique()) {
    part->flags = static_cast<uint8_t>(part->flags & ~KoIMP_DUPLICATES);
  }
  return 0;
}

namespace {

// Hands the part over to its holder: the indexed class for a top part, else the compound or class
// part above it. Another kind of parent is refused, and on an error the callers delete the part
// themselves.
int Place(KoIndexMP* part, KoMetaPersClass* indexed, KoIndexMP* parent) {
  part->parent = parent;
  if (parent == nullptr) {
    return indexed->AppendIndexMP(part);
  }
  if (KoIndexMPCompound* compound = parent->AsCompound()) {
    return compound->AppendComponent(part);
  }
  if (KoIndexMPClass* owner = parent->AsClassPart()) {
    owner->SetSub(part);
    return 0;
  }
  return KoERR_ILLEGAL_CALL;
}

// Ends building the part of a class or compound entry once its sub-parts stand (rc their outcome):
// the key length, summed now if it was not given, is checked and the part placed; a part left
// unplaced is freed.
int FinishPart(KoIdxEntry* entry, int rc, KoIndexMP* part, KoMetaPersClass* indexed, KoIndexMP* parent) {
  // A significance of 0 means no length was given. ComputeSignificance stores the sum in the
  // entry, which is why it is read again below.
  if (rc == 0 && entry->GetSignificance() == 0) {
    uint32_t sum = 0;
    rc = entry->ComputeSignificance(sum);
  }
  if (rc == 0) {
    rc = CheckKeyLength(entry->GetSignificance());
  }
  // Runs after a failed check too: a length of 300 would be cut to 44 here, but then rc is set and
  // the part is deleted instead of placed.
  part->ComputeKeyLength(static_cast<uint8_t>(entry->GetSignificance()));
  if (rc == 0) {
    rc = Place(part, indexed, parent);
  }
  if (rc != 0) {
    delete part;
  }
  return rc;
}

}  // namespace

// Builds the part for one member: find the member, let it make the part, settle the key length,
// then attach and place it. Until Place succeeds the part belongs to this method.
int KoIdxMemberEntry::CreateIndexMP(KoMetaPersClass* indexed, KoMetaClass* cls, KoIndexMP* parent) {
  KoMember* m = nullptr;
  KoMemberParam* param = nullptr;
  bool absent = false;
  int rc = FindMemberByName(indexed, cls, membername, m, param);
  // The member may be missing from this version of the class. It is then looked up in the newest
  // versions of both classes in the dictionary, and a part made from such a hit is marked absent.
  // If either newest version cannot be had, the not-found answer stands.
  if (rc == KoERR_MEMBER_NOT_FOUND) {
    KoMetaType* newestC = nullptr;
    KoMetaType* newestP = nullptr;
    if (indexed->GetNewestInDict(newestC, cls->descid.classNumber) == 0 &&
        indexed->GetNewestInDict(newestP, indexed->descid.classNumber) == 0 && newestC->AsMetaClass() != nullptr &&
        newestP->AsMetaClass() != nullptr) {
      rc = FindMemberByName(newestP->AsMetaClass(), newestC->AsMetaClass(), membername, m, param);
      absent = rc == 0;
    }
  }
  if (rc != 0) {
    return rc;
  }
  KoIndexMP* part = param != nullptr ? param->CreateIndexMP(cls, parent) : m->CreateIndexMP(cls, parent, 0);
  if (part == nullptr) {
    return KoERR_ILLEGAL_CALL;
  }
  // The cast relies on GetMember being non-null only for member parts.
  if (absent && part->GetMember() != nullptr) {
    static_cast<KoIndexMPMember*>(part)->MarkAbsent();
  }
  const KoTypeId type = part->GetTypeId();
  uint32_t sig = GetSignificance();
  // Going through the unsigned type avoids sign extension: a stored -1 counts as 65535 and does
  // not shorten the sum.
  uint32_t nullLen = static_cast<uint16_t>(null_len);
  if (KoTypeMgr::IsValidType(type)) {
    if (KoTypeMgr::IsFixed(type)) {
      if (sig == 0) {
        // The default for a fixed type is the disk length of the whole member, all array items
        // included.
        sig = KoTypeMgr::DiskLenGet(type, nullptr, KoDF_LITTLE, m->NumArrItems, KoDF_MEMORY);
      }
    } else {
      if (nullLen == 0) {
        // For a type of varying length the null length defaults to the disk length of an empty
        // value, measured on a temporary one. It stays 0 if that value cannot be made.
        void* empty = KoTypeMgr::Create(type, 1);
        nullLen = empty != nullptr ? KoTypeMgr::DiskLenGet(type, empty, KoDF_LITTLE, 1, KoDF_MEMORY) : 0;
        KoTypeMgr::Delete(type, empty, 1);
      }
      if (sig == 0) {
        sig = KoDEFAULT_SIGNIFICANCE;
      }
    }
  }
  // Checked before the sum is narrowed to 8 bits: 250 + 10 = 260 exceeds the limit of 254, but cut
  // to a byte it would pass as 4.
  rc = CheckKeyLength(sig + nullLen);
  if (rc != 0) {
    delete part;
    return rc;
  }
  // A length worked out here is written back to the entry, so that a surrounding class or compound
  // entry can add it up. A given length is kept.
  if (GetSignificance() == 0) {
    SetSignificance(static_cast<int16_t>(sig));
  }
  null_len = static_cast<int16_t>(nullLen);
  part->ComputeKeyLength(static_cast<uint8_t>(sig + nullLen));
  Attach(part, indexed, parent);
  if (m->AsContainerMember() != nullptr) {
    part->flags = static_cast<uint8_t>(part->flags | KoIMP_SET);
  }
  rc = Place(part, indexed, parent);
  if (rc != 0) {
    delete part;
  }
  return rc;
}

// Adds to sum rather than setting it, so a compound can run one total through its components. The
// null length counts as well: significance 20 and null length 2 add 22.
int KoIdxMemberEntry::ComputeSignificance(uint32_t& sum) {
  if (GetSignificance() == 0) {
    SetSignificance(KoDEFAULT_SIGNIFICANCE);
  }
  sum += GetSignificance() + static_cast<uint16_t>(null_len);
  return 0;
}

// Builds the part for a member holding an embedded class and, below it, the part of the sub-entry.
// Unlike a member entry it does not turn to the newest versions when the member is missing.
int KoIdxClassEntry::CreateIndexMP(KoMetaPersClass* indexed, KoMetaClass* cls, KoIndexMP* parent) {
  KoMember* m = nullptr;
  KoMemberParam* param = nullptr;
  int rc = FindMemberByName(indexed, cls, membername, m, param);
  if (rc != 0) {
    return rc;
  }
  KoIndexMP* part = param != nullptr ? param->CreateIndexMP(cls, parent) : m->CreateIndexMP(cls, parent, 0);
  if (part == nullptr) {
    return KoERR_NOT_IMPLEMENTED;
  }
  // A first value only; FinishPart sets the key length again once the sub-entry has settled its
  // own.
  part->ComputeKeyLength(static_cast<uint8_t>(GetSignificance()));
  Attach(part, indexed, parent);
  if (pSubEntry != nullptr) {
    if (m->AsContainerMember() != nullptr) {
      part->flags = static_cast<uint8_t>(part->flags | KoIMP_SET);
    }
    // The sub-entry's names are looked up in the embedded class, not in cls. If the part is no
    // class part or the member has no such class, the entry cannot be built.
    KoMetaClass* embedded = part->AsClassPart() != nullptr ? KoEmbeddedClassOf(m) : nullptr;
    rc = embedded != nullptr ? pSubEntry->CreateIndexMP(indexed, embedded, part) : KoERR_ILLEGAL_CALL;
  }
  return FinishPart(this, rc, part, indexed, parent);
}

int KoIdxClassEntry::ComputeSignificance(uint32_t& sum) {
  int rc = 0;
  if (GetSignificance() == 0 && pSubEntry != nullptr) {
    uint32_t sub = 0;
    rc = pSubEntry->ComputeSignificance(sub);
    if (rc == 0) {
      // Checked before the length is stored in 16 bits.
      rc = CheckKeyLength(sub);
    }
    if (rc == 0) {
      SetSignificance(static_cast<int16_t>(sub));
    }
  }
  if (rc == 0) {
    sum += GetSignificance();
  }
  return rc;
}

// The compound part is attached first because its components copy their slot from it. They append
// themselves in entry order, which becomes their order in the compound, and the first failure ends
// the loop.
int KoIdxCompoundEntry::CreateIndexMP(KoMetaPersClass* indexed, KoMetaClass* cls, KoIndexMP* parent) {
  KoIndexMP* part = new KoIndexMPCompound(cls, parent);
  Attach(part, indexed, parent);
  int rc = 0;
  for (long i = 0; rc == 0 && i < components.GetNum(); ++i) {
    rc = components.At(static_cast<size_t>(i))->CreateIndexMP(indexed, cls, part);
  }
  return FinishPart(this, rc, part, indexed, parent);
}

// Sums the components once and keeps the result: components of 4 and 22 bytes give 26. When that
// fails the significance stays 0, and the caller has to go by rc, not by sum.
int KoIdxCompoundEntry::ComputeSignificance(uint32_t& sum) {
  int rc = 0;
  if (GetSignificance() == 0) {
    uint32_t total = 0;
    for (long i = 0; rc == 0 && i < components.GetNum(); ++i) {
      rc = components.At(static_cast<size_t>(i))->ComputeSignificance(total);
    }
    if (rc == 0) {
      rc = CheckKeyLength(total);
    }
    if (rc == 0) {
      SetSignificance(static_cast<int16_t>(total));
    }
  }
  sum += GetSignificance();
  return rc;
}

// Asks each component in turn, so a name inside a nested entry is found as well.
bool KoIdxCompoundEntry::Names(const KoString& member) const {
  for (long i = 0; i < components.GetNum(); ++i) {
    if (components.At(static_cast<size_t>(i))->Names(member)) {
      return true;
    }
  }
  return false;
}

int KoIdxDesc::Prepare(KoMetaPersClass* indexed) {
  // The index may be declared by a base of the indexed class; the members are then looked up from
  // that base.
  KoMetaClass* declaring = FindDeclaring(indexed, linkname, 0);
  if (declaring == nullptr) {
    return KoERR_DESC_NOT_FOUND;
  }
  KoIdxEntry* entry = nullptr;
  // A description without an entry has nothing to build and counts as prepared.
  if (GetIdxEntry(entry) != 0) {
    return 0;
  }
  // Must be set before the parts are built: Attach finds the slot by comparing this name.
  entry->indexname = indexname;
  const int rc = entry->CreateIndexMP(indexed, declaring, nullptr);
  // KoERR_SET_END is taken as success here.
  return rc == KoERR_SET_END ? 0 : rc;
}

int KoIndexDesc::Prepare(KoMetaPersClass* indexed) {
  if (desc == nullptr) {
    return KoERR_ILLEGAL_CALL;
  }
  const int rc = desc->Prepare(indexed);
  // The state moves on only after success; a failed preparation leaves it as it was.
  if (rc == 0) {
    state = 2;
  }
  return rc;
}
