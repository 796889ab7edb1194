#pragma once
// A down-cast for hot paths: almost every object met there is of the one concrete class cast to,
// which a type comparison tells at a fraction of the cost of dynamic_cast's walk through the
// hierarchy. Any other type (a derived class, another branch) takes dynamic_cast, so the answer
// is always dynamic_cast's.
#include <typeinfo>

template <typename To, typename From>
To* ExactOrDynamicCast(From* from) {
  if (from == nullptr) return nullptr;
  if (typeid(*from) == typeid(To)) return static_cast<To*>(from);
  return dynamic_cast<To*>(from);
}
