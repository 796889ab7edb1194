// Quickstart: the type manager at work. The folder argument names where the example will keep
// its database once the storage engine is in; for now nothing is written there.
#include <cstdio>

#include "kotypes/kostring.h"

int main(int, char**) {
  KoString greeting("hello from kotypes");
  std::printf("%s\n", greeting.StrGet());
  return 0;
}
