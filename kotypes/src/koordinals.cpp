/*
 * Maps the fixed export numbers of the library to operation names. The rows sit in one constant
 * table that a compile-time check keeps in order, because the lookup by number is a binary search.
 * Callers either walk the whole table or ask for a single name; both get pointers to static data
 * that they must not free.
 */
#include "koordinals.h"

#include <algorithm>
#include <iterator>

namespace kotypes {

namespace {

// Sorted by ordinal; every value class adds its rows here.
constexpr ExportOrdinal kOrdinals[] = {
    {224, "KoTypeMgr::Cmp(KoTypeId, uint32_t, const void*, uint32_t, const void*, uint32_t, KoDataFormat, int&)"},
    {225, "KoTypeMgr::Cmp(KoTypeId, const void*, const void*, uint32_t, KoDataFormat)"},
    {226, "KoTypeMgr::CmpFuncPtrGet"},
    {230, "KoTypeMgr::ConstructorPtrGet"},
    {231, "KoTypeMgr::ConvertFromKoString"},
    {232, "KoTypeMgr::ConvertToKoString"},
    {242, "KoTypeMgr::Create"},
    {255, "KoTypeMgr::Delete"},
    {256, "KoTypeMgr::DestructorPtrGet"},
    {257, "KoTypeMgr::DiskLenGet"},
    {258, "KoTypeMgr::DiskLenGetFromMemFile"},
    {264, "KoTypeMgr::EvalAndBound"},
    {265, "KoTypeMgr::ExchangeFormat"},
    {276, "GetKoMagic"},
    {278, "Getkoloadv2objids"},
    {279, "Getkoloadv2odregs"},
    {280, "Getkoloadv2refs"},
    {281, "Getkov21refs"},
    {289, "KoTypeMgr::IsFixed"},
    {292, "KoTypeMgr::IsValidType"},
    {297, "KoTypeMgr::Load"},
    {299, "KoTypeMgr::MemLenGet"},
    {302, "KoTypeMgr::NameGet"},
    {309, "KoTypeMgr::PrintToKoString"},
    {323, "KoTypeMgr::ScanFromKoString"},
    {332, "SetKoMagic"},
    {334, "Setkoloadv2objids"},
    {335, "Setkoloadv2odregs"},
    {336, "Setkoloadv2odregtab"},
    {337, "Setkoloadv2refs"},
    {338, "Setkov21refs"},
    {353, "KoTypeMgr::Store"},
    {370, "KoTypeMgr::Translate"},
};

// A row added out of order stops the build here, before exportNameOf could miss it in its search.
static_assert(std::is_sorted(std::begin(kOrdinals), std::end(kOrdinals),
                             [](const ExportOrdinal& a, const ExportOrdinal& b) { return a.ordinal < b.ordinal; }),
              "the ordinal table stays sorted");

}  // namespace

const ExportOrdinal* exportOrdinals(size_t& count) {
  count = std::size(kOrdinals);
  return kOrdinals;
}

const char* exportNameOf(uint16_t ordinal) {
  // The search stops at the first row whose ordinal is not below the wanted one, so a gap lands on
  // a neighbour: 227 finds the row of 230.
  auto it = std::lower_bound(std::begin(kOrdinals), std::end(kOrdinals), ordinal,
                             [](const ExportOrdinal& e, uint16_t o) { return e.ordinal < o; });
  // The end test must come first, since an ordinal above 370 leaves no row to read. The equality
  // test then turns a neighbour into null.
  return it != std::end(kOrdinals) && it->ordinal == ordinal ? it->name : nullptr;
}

}  // namespace kotypes
