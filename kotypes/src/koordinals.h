#pragma once
// The export ordinals of kotypes. ELF binds by name; this table keeps the fixed ordinal of each
// exported operation so that a binding by number can be mapped onto the names.
#include <cstddef>
#include <cstdint>

namespace kotypes {

struct ExportOrdinal {
  uint16_t ordinal;
  const char* name;  // the exported operation, as declared in the public headers
};

// The table, sorted by ordinal.
const ExportOrdinal* exportOrdinals(size_t& count);
// The name exported under an ordinal; null for an ordinal kotypes does not use.
const char* exportNameOf(uint16_t ordinal);

}  // namespace kotypes
