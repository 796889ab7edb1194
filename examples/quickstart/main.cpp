// Quickstart: the type manager at work. Each value is stored in the little-endian form of files
// and the wire and in the big-endian form, printed as hex, and loaded back.
//
// Usage: quickstart <folder>. The folder is where the example keeps its database once the
// storage engine is in; for now nothing is written there.
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "kotypes/koistring.h"
#include "kotypes/kostring.h"
#include "kotypes/kotypemgr.h"

namespace {

void printHex(const uint8_t* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) std::printf("%s%02X", i ? " " : "", bytes[i]);
}

// Stores n values of a type in both byte orders, prints each form, loads it back and answers
// whether every load gave the same bytes again.
template <class Print>
bool show(KoTypeId code, const void* values, uint32_t n, void* scratch, Print printBack) {
  bool ok = true;
  for (KoDataFormat format : {KoDF_LITTLE, KoDF_BIG}) {
    uint8_t disk[256];
    uint32_t written = KoTypeMgr::Store(code, disk, values, format, n);
    std::printf("  %-13s %-6s %2u bytes: ", KoTypeMgr::NameGet(code), format == KoDF_BIG ? "big" : "little",
                written);
    printHex(disk, written);
    uint32_t read = KoTypeMgr::Load(code, scratch, disk, format, n, written);
    std::printf("  -> ");
    printBack(scratch);
    std::printf("\n");
    ok = ok && read == written;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("kotypes quickstart%s%s\n", argc > 1 ? ": database folder " : "", argc > 1 ? argv[1] : "");
  bool ok = true;

  int16_t shortValue = 0x1234;
  int16_t shortBack = 0;
  ok &= show(1, &shortValue, 1, &shortBack, [](void* p) { std::printf("0x%04X", *static_cast<int16_t*>(p)); });

  int32_t longValue = -2;
  int32_t longBack = 0;
  ok &= show(2, &longValue, 1, &longBack, [](void* p) { std::printf("%d", *static_cast<int32_t*>(p)); });

  float floats[2] = {1.0f, 2.0f};
  float floatsBack[2] = {};
  ok &= show(4, floats, 2, floatsBack, [](void* p) {
    auto* f = static_cast<float*>(p);
    std::printf("%g, %g", f[0], f[1]);
  });

  double pi = 3.141592653589793;
  double piBack = 0;
  ok &= show(3, &pi, 1, &piBack, [](void* p) { std::printf("%.15g", *static_cast<double*>(p)); });

  // Arrays of class types come from the type manager, with their count in front.
  auto* texts = static_cast<KoString*>(KoTypeMgr::Create(11, 3));
  auto* textsBack = static_cast<KoString*>(KoTypeMgr::Create(11, 3));
  if (!texts || !textsBack) return 1;
  texts[0] = "abc";
  texts[2] = "xy";
  ok &= show(11, texts, 3, textsBack, [](void* p) {
    auto* s = static_cast<KoString*>(p);
    std::printf("\"%s\", \"%s\", \"%s\"", s[0].StrGet(), s[1].StrGet(), s[2].StrGet());
  });
  KoTypeMgr::Delete(11, texts, 3);
  KoTypeMgr::Delete(11, textsBack, 3);

  KoCaseIString city("Stra\xDF" "e");
  KoCaseIString cityBack;
  ok &= show(21, &city, 1, &cityBack, [](void* p) { std::printf("%u letters", static_cast<KoCaseIString*>(p)->Length()); });

  // The index-key form of a collating string: its sort key, which orders byte by byte.
  uint8_t key[16];
  uint32_t keyLen = KoTypeMgr::Translate(21, key, KoDF_LITTLE_KEY, sizeof key, &city, KoDF_MEMORY, 0);
  std::printf("  %-13s key    %2u bytes: ", KoTypeMgr::NameGet(21), keyLen);
  printHex(key, keyLen);
  std::printf("\n");

  std::printf(ok ? "every value loaded back\n" : "a value did not load back\n");
  return ok ? 0 : 1;
}
