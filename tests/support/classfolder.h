#pragma once
// A database of a suite's own classes on a real folder: the dictionary holds the classes read
// from their static descriptions, the lazy-reference types and the set types the classes' members
// name, linked; then an empty database of it is made in the folder.
#include <cstdint>
#include <initializer_list>
#include <string>

struct KoStaticSystemClass;

namespace kolutest {

// A lazy-reference type: its name and the class it leads to.
struct LazyTypeDesc {
  const char* name;
  const char* target;
};

// A set type: its name, the type of its elements, how it keeps them, its kind and the size of
// one set object. lazy: a set of lazy references (elements named by a lazy-reference type).
struct SetTypeDesc {
  const char* name;
  const char* element;
  int32_t access;
  int32_t kind;
  uint32_t size;
  bool lazy;
};

// 0, or the first failure.
int CreateClassFolder(const std::string& folder, std::initializer_list<const KoStaticSystemClass*> classes,
                      std::initializer_list<LazyTypeDesc> lazies, std::initializer_list<SetTypeDesc> sets);

}  // namespace kolutest
