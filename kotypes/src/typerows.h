#pragma once
// How the type table is filled. The table has one row per type code 0..25 and a row for the
// empty type 100 (row 26). Each module fills the slots it owns, once, when the table is built;
// fillers run in the order listed, so a later one may complete rows an earlier one began.
#include "kotypes/kotypeentry.h"

namespace kotypes {

constexpr KoTypeId kLastTypeCode = 25;  // codes 0..25 are types
constexpr KoTypeId kNullType = 100;
constexpr int kNullRow = kLastTypeCode + 1;
constexpr int kTypeRowCount = kNullRow + 1;

// The row index of a code: the code itself below 100, code - 74 from 100 on.
constexpr int rowIndexOf(KoTypeId code) { return code < 100 ? code : code - 74; }

void fillBasicRows(KoTypeEntry* rows);     // 0-10, 14 and the null row: all but compare and text forms
void fillStringRows(KoTypeEntry* rows);    // 11, 20, 21: storage, lengths, construction
void fillCalendarRows(KoTypeEntry* rows);  // 12, 13, 19: all but text forms (compares included)
void fillIdentityRows(KoTypeEntry* rows);  // 15, 16, 17: all but text forms (compares included)
void fillCompareSlots(KoTypeEntry* rows);  // slot 7 of 0-11, 14, 20, 21
void fillBlobRow(KoTypeEntry* rows);       // 18: all but text forms
void fillOdmgRows(KoTypeEntry* rows);      // 22-25: all but text forms
void fillTextFormSlots(KoTypeEntry* rows); // slots 9, 10, 15, 16 of every type 0-25
void fillEstimateSlots(KoTypeEntry* rows); // slot 8 of every type 0-25

// The slots that a fixed-width value class T serves with its own static handlers, with the
// compare given apart (the calendar compares are free functions, the identities' are members).
template <class T>
void fillClassRow(KoTypeEntry& row, const char* name, const char* defaultFormat, KoCmpFuncPtr compare) {
  row.name = name;
  row.create = &T::Create;
  row.destroy = &T::Delete;
  row.store = &T::Store;
  row.load = &T::Load;
  row.sizeGet = &T::SizeGet;
  row.sizeGetFromMemFile = &T::SizeGetFromMemFile;
  row.compare = compare;
  row.translate = &T::Translate;
  row.defaultFormat = defaultFormat;
  row.memLen = sizeof(T);
  row.fixed = 1;
}

}  // namespace kotypes
