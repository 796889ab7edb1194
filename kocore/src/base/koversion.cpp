#include "kocore/koversion.h"

#include "kocore/kocritsect.h"
#include "kopf/diag.h"

namespace {

constexpr int32_t kVersionNumber = 1000;
constexpr const char* kProductVersion = "3.0.0.38";
// The build date of the release whose format this library speaks.
constexpr const char* kBuildDate = "Jun  4 1996";
constexpr const char* kCompiler = "GNU C++ " __VERSION__;

constexpr int kProductBytes = 64;
constinit char productText[kProductBytes];

}  // namespace

extern "C" void GetKoVersionInfo(char** compiler, int32_t* number, char** product, char** date) {
  if (compiler) *compiler = const_cast<char*>(kCompiler);
  if (number) *number = kVersionNumber;
  if (product) {
    // Rebuilt at each call, so a caller that wrote into the text cannot spoil the next answer.
    KoCritSectGuard guard(koApiLock);
    kopf::formatText(productText, kProductBytes, "KOLU %s", kProductVersion);
    *product = productText;
  }
  if (date) *date = const_cast<char*>(kBuildDate);
}
