// A program built against the installed package: it links and calls into each library.
#include <kocomm.h>
#include <kocore.h>
#include <kotypes.h>

#include <cstdio>
#include <cstring>

// The checks run in order and the first failure ends the run; the exit codes 1 to 6 tell which
// step failed.
int main() {
  KoString text("installed");
  if (std::strcmp(KoTypeMgr::NameGet(11), "KoString") != 0) return 1;
  char* product = nullptr;
  GetKoVersionInfo(nullptr, nullptr, &product, nullptr);
  // The pointer starts null, so a call that fills nothing is caught before strncmp reads it.
  if (!product || std::strncmp(product, "KOLU ", 5) != 0) return 2;
  char buffer[256];
  KoError(buffer, sizeof buffer, "consumer", 0);
  if (std::strcmp(buffer, "consumer : ok") != 0) return 3;
  uint32_t word = 0;
  if (KoLockSpec(KoLM_SHARED, KoDM_DIRECT).Encode(word) != 0 || word != 0x20000) return 4;
  KoCallback watcher;
  if (KoMethodRef(&watcher, &KoCallback::Notify).Call(nullptr) != 0) return 5;
  static KoAssoc classes("consumer", nullptr, "2024-01-02 03:04:05");
  // The operands run left to right, so DeinitKOLU is reached only after InitKOLU returned 1 and
  // the chain head was found.
  if (InitKOLU("consumer", &classes) != 1 || KoBase::KOLU()->GetAssocChain() != &classes || DeinitKOLU() != 0)
    return 6;
  KoPipeSetVerboseMode(0);
  std::printf("installed libraries answer: %s, %s\n", product, buffer);
  return 0;
}
