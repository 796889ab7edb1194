// A program built against the installed package: it links and calls into libkotypes.
#include <kotypes.h>

#include <cstdio>

int main() {
  SetKoMagic(1);
  if (GetKoMagic() != 1) return 1;
  SetKoMagic(0);
  std::printf("installed kotypes answers\n");
  return 0;
}
