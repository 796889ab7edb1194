#pragma once
// The loaders' view of the old-format switches and of the class-id remap table.
#include "kotypes/koclassid.h"

namespace kotypes::oldforms {

// One reading of the switches, taken once per load so that every element of an array is read
// in the same form.
struct Forms {
  bool objIds;               // KoObjId in 12 bytes
  bool classIds;             // KoClassId in 8 bytes
  bool refs;                 // KoRef in 22 bytes ...
  bool refsWithoutDatabase;  // ... or in 20 bytes with database 0
};
Forms current();

// The class id that an old-form class id loads as: the new id of the first pair of the remap
// table whose old class number matches, else the loaded id itself.
KoClassId remap(const KoClassId& loaded);

}  // namespace kotypes::oldforms
