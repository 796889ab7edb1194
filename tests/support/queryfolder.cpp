/*
 * Builds the dictionary and the empty database that the query suites run on. CreateFolder turns
 * the static descriptions into class descriptions through AddClass, adds the lazy reference types
 * and the set type they name, links everything and then writes the database. The factory table
 * hands the same static descriptions to the library together with the code that makes objects and
 * finds their members. Members are matched by position, so the static arrays, the position enums
 * and the offset tables must keep one order.
 */
#include "support/queryfolder.h"

#include <initializer_list>

#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/kometatype.h"

namespace qfolder {

namespace {

// Given to the members that name their type by a link name, such as tags with "LongSet", instead
// of by a value type code.
constexpr KoTypeId kNoType = 100;
constexpr int32_t kValue = 1;
constexpr int32_t kPublic = 1;
constexpr int32_t kStored = 1;
constexpr int32_t kClassType = 1;
constexpr uint32_t kClassAttr = 3;
constexpr uint32_t kFromObject = 1;
// What LongSet answers for a position past its end and for a deletion from an empty set.
constexpr int kEnd = -2005;

const KoStaticMember mN{&KoTypeMemberFactory, "n", kValue, kPublic, kStored, 0, nullptr, kLongType, 1};
const KoStaticMember mK{&KoTypeMemberFactory, "k", kValue, kPublic, kStored, 0, nullptr, kShortType, 1};
const KoStaticMember mU{&KoTypeMemberFactory, "u", kValue, kPublic, kStored, 0, nullptr, kLongType, 1};
const KoStaticMember mT{&KoTypeMemberFactory, "t", kValue, kPublic, kStored, 0, nullptr, kTextType, 1};
const KoStaticMember mD{&KoTypeMemberFactory, "d", kValue, kPublic, kStored, 0, nullptr, kDateType, 1};
const KoStaticMember mTags{&KoContainerMemberFactory, "tags", kValue, kPublic, kStored, 0, "LongSet", kNoType, 1};
const KoStaticMember mOwner{&KoOnDemandMemberFactory, "owner", kValue, kPublic, kStored, 0, "OwnerOnDemand",
                            kNoType, 1};
const KoStaticMember mV{&KoTypeMemberFactory, "v", kValue, kPublic, kStored, 0, nullptr, kLongType, 1};
// Same order as RowMember and the table in RowOffset: position 2 is u in all three. A new member
// has to go into each at the same place.
const KoStaticMember* const kRowStatic[] = {&mN, &mK, &mU, &mT, &mD, &mTags, &mOwner, &mV};
const KoStaticMember mW{&KoTypeMemberFactory, "w", kValue, kPublic, kStored, 0, nullptr, kLongType, 1};
const KoStaticMember mLabel{&KoTypeMemberFactory, "label", kValue, kPublic, kStored, 0, nullptr, kTextType, 1};
// Same order as OwnerMember and the table in Owner::Offsets.
const KoStaticMember* const kOwnerStatic[] = {&mW, &mLabel};

// Item and Flat share one member array and differ here only in class id and name; the indexes come
// later, in AddClass.
const KoStaticSystemClass sItem{&KoMetaPersClassFactory, nullptr, nullptr, 0, &Item::classId, "Item",
                                kClassType, kClassAttr, kRowMembers, kRowStatic, {kFromObject, "KoObject"}};
const KoStaticSystemClass sFlat{&KoMetaPersClassFactory, nullptr, nullptr, 0, &Flat::classId, "Flat",
                                kClassType, kClassAttr, kRowMembers, kRowStatic, {kFromObject, "KoObject"}};
const KoStaticSystemClass sOwner{&KoMetaPersClassFactory, nullptr, nullptr, 0, &Owner::classId, "Owner",
                                 kClassType, kClassAttr, kOwnerMembers, kOwnerStatic, {kFromObject, "KoObject"}};

// An index of the class over the members named, one after the other (two make a compound).
KoIndexDesc* MakeIndex(KoClassDict& dict, const char* className, const char* indexName,
                       std::initializer_list<const char*> members, int16_t significance) {
  // Each part made in this function is handed to the dictionary by AdoptPart and is not deleted
  // here.
  auto* def = new KoIdxDesc();
  dict.AdoptPart(def);
  def->Assign(&dict);
  def->linkname = className;
  def->indexname = indexName;
  KoIdxCompoundEntry* compound = nullptr;
  // One member goes straight into the definition; several go into one compound entry. {"k", "d"}
  // thus gives a single index entry holding k and then d, in the order of the list.
  if (members.size() > 1) {
    compound = new KoIdxCompoundEntry();
    dict.AdoptPart(compound);
    compound->Assign(&dict);
    def->AppendIdxEntry(compound);
  }
  for (const char* member : members) {
    auto* entry = new KoIdxMemberEntry();
    dict.AdoptPart(entry);
    entry->Assign(&dict);
    entry->membername = member;
    // Only the text member is cut: the caller passes the same significance for all of Item's
    // indexes, and it has no effect on n, k, d or tags. Zero leaves the text uncut as well.
    if (significance > 0 && KoString(member) == KoString("t")) entry->SetSignificance(significance);
    if (compound != nullptr) {
      compound->Append(entry);
    } else {
      def->AppendIdxEntry(entry);
    }
  }
  // The description wraps the definition and carries the same index name. It belongs to no class
  // until the caller appends it to one.
  auto* index = new KoIndexDesc();
  dict.AdoptPart(index);
  index->Assign(&dict);
  index->desc = def;
  index->indexname = indexName;
  return index;
}

// Returns the first negative code, or what AddDesc answers. The description enters the dictionary
// last, with its members and indexes already complete.
int AddClass(KoClassDict& dict, const KoStaticSystemClass& s) {
  KoObjId id;
  KoPtr2SurrTuple* noTuple = nullptr;
  auto* cls = static_cast<KoMetaType*>(KoMetaPersClassFactory(&dict, &id, noTuple));
  int rc = cls->ReadStaticDesc(&s);
  KoMetaPersClass* pers = cls->AsMetaPersClass();
  // Compared by address, so the indexes follow this one static description. Flat has the same
  // members but passes by without any index.
  if (rc >= 0 && &s == &sItem) {
    const struct {
      const char* name;
      std::initializer_list<const char*> members;
    } indexes[] = {{"ItemN", {"n"}},       {"ItemK", {"k"}},       {"ItemT", {"t"}},
                   {"ItemD", {"d"}},       {"ItemTags", {"tags"}}, {"ItemKD", {"k", "d"}}};
    for (const auto& i : indexes) {
      if (rc >= 0) rc = pers->AppendIdxDesc(MakeIndex(dict, "Item", i.name, i.members, kTextSignificance));
    }
  }
  // Significance 0, since w is a number and has no text to cut.
  if (rc >= 0 && &s == &sOwner) rc = pers->AppendIdxDesc(MakeIndex(dict, "Owner", "OwnerW", {"w"}, 0));
  unsigned short changes = 0;
  return rc < 0 ? rc : dict.AddDesc(cls, changes, 0);
}

}  // namespace

// Hands out the address of the stored value, not a copy, so a caller can change it in place. The
// address holds until the vector grows or loses elements. With two values, positions 0 and 1
// succeed and 2 gives kEnd.
int LongSet::GetAt(uint32_t i, void*& element) {
  if (i >= values.size()) return kEnd;
  element = &values[i];
  return 0;
}
// Reads an int32_t through the pointer and keeps a copy, so the caller's variable may go
// afterwards.
int LongSet::Append(void* element) {
  values.push_back(*static_cast<int32_t*>(element));
  return 0;
}
// Adds a zero and returns its address for the caller to fill. A later append can move the storage,
// so the value must be written before that.
void* LongSet::AppendNew() {
  values.emplace_back();
  return &values.back();
}
int LongSet::Clear() {
  values.clear();
  return 0;
}
// The remaining values move down one place and keep their order, so what was at position 1 is then
// at 0.
int LongSet::DeleteFirst() {
  if (values.empty()) return kEnd;
  values.erase(values.begin());
  return 0;
}
int LongSet::DeleteLast() {
  if (values.empty()) return kEnd;
  values.pop_back();
  return 0;
}

int Owner::Offsets(KoClassId& cls, int i) {
  static const int offsets[] = {KO_MEMBER_OFFSET(Owner, w), KO_MEMBER_OFFSET(Owner, label)};
  // A foreign class or a position out of range gives 0 instead of reading past the table.
  return cls == classId && i >= 0 && i < kOwnerMembers ? offsets[i] : 0;
}
void* Owner::Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
  // The cast comes before the conversion to void*, so the address is that of the KoObject part,
  // which is what a caller casting back to KoObject* needs.
  return static_cast<KoObject*>(new Owner(base, id, tuple));
}

// Serves both Item and Flat, which add no data members to Row. RowOffset(2) gives the place of u;
// RowOffset(8) equals kRowMembers and gives 0.
int RowOffset(int i) {
  static const int offsets[] = {KO_MEMBER_OFFSET(Row, n),     KO_MEMBER_OFFSET(Row, k),
                                KO_MEMBER_OFFSET(Row, u),     KO_MEMBER_OFFSET(Row, t),
                                KO_MEMBER_OFFSET(Row, d),     KO_MEMBER_OFFSET(Row, tags),
                                KO_MEMBER_OFFSET(Row, owner), KO_MEMBER_OFFSET(Row, v)};
  return i >= 0 && i < kRowMembers ? offsets[i] : 0;
}

// Each row joins a class id to its factory, offsets, size and static description; the row of nulls
// ends the table.
KoFactoryTab factoryTable[] = {
    {&Item::classId, &Item::Factory, &Item::Offsets, sizeof(Item), nullptr, &sItem},
    {&Flat::classId, &Flat::Factory, &Flat::Offsets, sizeof(Flat), nullptr, &sFlat},
    {&Owner::classId, &Owner::Factory, &Owner::Offsets, sizeof(Owner), nullptr, &sOwner},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

int CreateFolder(const std::string& folder) {
  KoClassDict dict;
  int rc = dict.Connect("");
  if (rc == 0) rc = dict.Create(folder.c_str(), 0, nullptr);
  if (rc < 0) return rc;
  for (const KoStaticSystemClass* s : {&sItem, &sFlat, &sOwner}) {
    // From here on a negative rc skips the remaining steps but still reaches Close, so the first
    // failure is the one reported.
    if (rc >= 0) rc = AddClass(dict, *s);
  }
  KoPtr2SurrTuple* noTuple = nullptr;
  unsigned short changes = 0;
  const struct {
    const char* name;
    const char* linked;
  } lazy[] = {{"OwnerOnDemand", "Owner"}, {"ItemOnDemand", "Item"}, {"FlatOnDemand", "Flat"}};
  // Each lazy type names the class it refers to. Item and Flat both use "OwnerOnDemand" for their
  // owner member, so the names here must match those in the static members.
  for (const auto& l : lazy) {
    KoObjId odId;
    auto* od = static_cast<KoMetaOnDemand*>(static_cast<KoMetaType*>(KoMetaOnDemandFactory(&dict, &odId, noTuple)));
    od->typeName = l.name;
    od->linkname = l.linked;
    if (rc >= 0) rc = dict.AddDesc(od, changes, 0);
  }
  KoObjId setId;
  auto* longs = new KoMetaTypeSet(&dict, &setId, noTuple);
  longs->typeName = "LongSet";
  // The element type is long, matching the int32_t values LongSet stores.
  longs->typeId = kLongType;
  longs->settype = KoST_CSET;
  longs->instsize = sizeof(LongSet);
  if (rc >= 0) rc = dict.AddDesc(longs, changes, 0);
  // Linking waits until all descriptions are in: Item was added before "LongSet" and
  // "OwnerOnDemand", which it names.
  if (rc >= 0) rc = dict.Link();
  if (rc >= 0) rc = dict.CreateDatabase(folder.c_str(), KoCL_LOCAL);
  // Close runs after a failure too; its own result counts only when everything before it
  // succeeded.
  const int closed = dict.Close();
  return rc < 0 ? rc : closed;
}

}  // namespace qfolder
