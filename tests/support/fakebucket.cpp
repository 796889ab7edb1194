/*
 * Logs each store and delete before giving the answer the test has set, so calls that are told to
 * fail appear in the log too.
 */
#include "support/fakebucket.h"

#include "kotypes/kostring.h"

namespace kolutest {

int FakeBucket::StoreObject(const KoRef& ref, const std::string& image) {
  calls.push_back({"store", ref, image});
  return storeAnswer;
}

int FakeBucket::DeleteObject(const KoRef& ref) {
  calls.push_back({"delete", ref, ""});
  return deleteAnswer;
}

void FakeBucket::GetName(KoString& out) { out = "fake"; }
void FakeBucket::GetKeyName(KoString& out) { out = "KoObjId"; }

}  // namespace kolutest
