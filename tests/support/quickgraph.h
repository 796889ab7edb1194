#pragma once
// The small object graph of the quickstart's classes that the damaged-folder test and the folder
// fuzz target store into a new folder: the test's damage was found on exactly this folder.
#include "quickstart/quickdb.h"

namespace kolutest {

// Stores C 3 -> D 2 -> C 1 and a D 4 pointing at C 3 in one transaction; 0 or the first failure.
inline int StoreQuickGraph(KoBase& base) {
  using quickstart::C;
  using quickstart::D;
  C* one = new C(&base);
  D* two = new D(&base);
  C* three = new C(&base);
  D* four = new D(&base);
  one->number = 1, one->name = "one";
  two->number = 2, two->name = "two", two->note = "note", two->SetNext(one);
  three->number = 3, three->name = "three", three->SetNext(two);
  four->number = 4, four->name = "four", four->SetNext(three);
  int rc = base.BeginTransaction() == 1 ? 0 : -1;
  if (rc == 0) rc = three->Store(KoDM_ALL);
  if (rc == 0) rc = four->Store(KoDM_OBJECT);
  if (rc == 0) rc = base.CommitTransaction();
  for (KoObject* o : {static_cast<KoObject*>(one), static_cast<KoObject*>(two), static_cast<KoObject*>(three),
                      static_cast<KoObject*>(four)})
    o->Forget();
  return rc;
}

}  // namespace kolutest
