#pragma once
// A persistent class H whose members k and tail surround an embedded array of three G, a
// non-persistent class with a short and a string: the smallest shape that stores complete
// nested bodies back to back in one record.
#include "support/fakedict.h"

namespace kolutest::nested {

struct G {
  int16_t n = 0;
  KoString s;
};

class H : public KoObject {
 public:
  int16_t k = 0;
  G g[3];
  int16_t tail = 0;
};

inline int GOffsets(KoClassId&, int i) { return i == 0 ? KO_MEMBER_OFFSET(G, n) : KO_MEMBER_OFFSET(G, s); }
inline int HOffsets(KoClassId&, int i) {
  static const int t[] = {KO_MEMBER_OFFSET(H, k), KO_MEMBER_OFFSET(H, g), KO_MEMBER_OFFSET(H, tail)};
  return i >= 0 && i < 3 ? t[i] : 0;
}

inline KoTypeMember* Value(const char* name, KoTypeId type) {
  auto* m = new KoTypeMember();
  m->membername = name;
  m->typeId = type;
  m->accmeth = KoACC_EMBEDDED;
  return m;
}

// The descriptions AddClasses gave to the dictionary (the dictionary owns them).
struct Classes {
  KoMetaNonPersClass* g = nullptr;
  KoMetaPersClass* h = nullptr;
  KoNonPersClassMember* gm = nullptr;  // H's array of G
};

// Adds G as class 171 and H as class 170 to dict.
inline Classes AddClasses(KoClassDict& dict) {
  Classes c;
  c.g = new KoMetaNonPersClass();
  c.g->typeName = "G";
  c.g->descid = KoClassId(171, 0);
  c.g->offsets = &GOffsets;
  c.g->instsize = sizeof(G);
  c.g->AppendMember(Value("n", 1));
  c.g->AppendMember(Value("s", 11));
  dict.AddClass(c.g);
  c.h = new KoMetaPersClass();
  c.h->typeName = "H";
  c.h->descid = KoClassId(170, 0);
  c.h->offsets = &HOffsets;
  c.h->instsize = sizeof(H);
  c.h->AppendMember(Value("k", 1));
  c.gm = new KoNonPersClassMember();
  c.gm->membername = "g";
  c.gm->linkname = "G";
  c.gm->accmeth = KoACC_EMBEDDED;
  c.gm->NumArrItems = 3;
  c.h->AppendMember(c.gm);
  c.h->AppendMember(Value("tail", 1));
  dict.AddClass(c.h);
  return c;
}

// The texts FillElements gives the three elements.
inline constexpr const char* kTexts[] = {"a", "", "bc"};

// Gives the elements of object's array the numbers 1, 2, 3 and the texts kTexts.
inline void FillElements(H& object) {
  for (int i = 0; i < 3; ++i) {
    object.g[i].n = static_cast<int16_t>(i + 1);
    object.g[i].s = kTexts[i];
  }
}

}  // namespace kolutest::nested
