/*
 * Keeps a list of the records built so far and joins the factory tables of those that match a
 * dictionary path into one linked run. Each constructor puts its record at the front of the list,
 * and the destructor unlinks it after telling the root, if there is one. The lookup walks the
 * chain its caller passes in, not that list. It writes the links into the tables themselves, so
 * they must be writable and outlive the result.
 */
#include "kocore/koassoc.h"

#include <cstring>
#include <string>
#include <vector>

#include "kocore/kobase.h"
#include "kocore/koroot.h"

namespace {

constexpr int kApiStampMismatch = -2073;

// Stamp fields: first position and digit count.
struct StampField {
  int position;
  int digits;
};
constexpr StampField kYear{0, 4}, kMonth{5, 2}, kDay{8, 2}, kHour{11, 2}, kMinutes{14, 2}, kSeconds{17, 2};

// Records are constructed by the application's static initialisers, before any root exists.
constinit KoAssoc* constructedHead = nullptr;

// The table a null chain binds: its terminating entry alone.
constinit KoFactoryTab emptyTable[1] = {};

// Positions past the end count as zero digits, so a short stamp never reads beyond its text:
// "2004-1" gives month 10.
int stampField(const char* text, size_t length, StampField field) {
  int value = 0;
  for (int i = 0; i < field.digits; ++i) {
    size_t at = static_cast<size_t>(field.position + i);
    int digit = at < length ? text[at] - '0' : 0;
    value = value * 10 + digit;
  }
  return value;
}

// The file-name part of a path: without folder and extension.
std::string fileNamePart(const char* path) {
  std::string name = path ? path : "";
  size_t slash = name.find_last_of("/\\");
  // The folder goes first, so a dot in a folder name is not taken for the extension:
  // "a.b/dict.v2.dll" becomes "dict.v2".
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

KoFactoryTab* lastEntry(KoFactoryTab* table) {
  while (table->classId != nullptr) ++table;
  return table;
}

}  // namespace

KoAssoc::KoAssoc(const char* dictName, KoFactoryTab* table, const char* stamp)
    : dictName_(dictName), table_(table), constructed_(constructedHead) {
  if (stamp) {
    size_t length = std::strlen(stamp);
    stamp_ = KoDateTime(static_cast<int16_t>(stampField(stamp, length, kYear)),
                        static_cast<int8_t>(stampField(stamp, length, kMonth)),
                        static_cast<int8_t>(stampField(stamp, length, kDay)),
                        static_cast<int8_t>(stampField(stamp, length, kHour)),
                        static_cast<int8_t>(stampField(stamp, length, kMinutes)),
                        static_cast<int8_t>(stampField(stamp, length, kSeconds)));
  }
  constructedHead = this;
}

KoAssoc::~KoAssoc() {
  if (KoRoot* root = KoBase::KOLU()) root->RemoveAssoc(this);
  // Walking the address of each link lets the head be unlinked like any other record.
  for (KoAssoc** at = &constructedHead; *at; at = &(*at)->constructed_) {
    if (*at == this) {
      *at = constructed_;
      break;
    }
  }
}

KoAssoc* KoAssoc::ConstructedHead() { return constructedHead; }

KoFactoryTab* FindAssocFactoryTab(KoAssoc* chain, const char* dictPath, const KoDateTime* stamp, int* error) {
  if (!chain) return emptyTable;
  std::string name = fileNamePart(dictPath);
  std::vector<KoFactoryTab*> tables;
  bool matched = false;
  for (KoAssoc* record = chain; record; record = record->Next()) {
    if (!record->DictName() || name != record->DictName()) continue;
    // Only the first record with a matching name has its stamp compared; later ones join whatever
    // their stamp.
    if (!matched && stamp && *stamp != record->Stamp()) {
      if (error) *error = kApiStampMismatch;
      return nullptr;
    }
    matched = true;
    KoFactoryTab* table = record->Table();
    // A table named by two records is bound once: linking it behind itself would loop.
    bool seen = !table;
    for (KoFactoryTab* t : tables) seen = seen || t == table;
    if (!seen) tables.push_back(table);
  }
  // An unknown name leaves *error untouched, unlike a stamp mismatch.
  if (!matched) return nullptr;
  if (tables.empty()) return emptyTable;
  for (size_t t = 0; t < tables.size(); ++t) {
    for (KoFactoryTab* entry = tables[t]; entry->classId != nullptr; ++entry) entry->link = entry + 1;
    // Each terminating entry leads to the next table, and the last one's null link ends the run.
    lastEntry(tables[t])->link = t + 1 < tables.size() ? tables[t + 1] : nullptr;
  }
  return tables.front();
}
