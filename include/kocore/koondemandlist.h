#pragma once
// KoOnDemandList: a set of lazy references inside an object image (the element form of a
// lazy-reference set description), as the record layer stores and loads it. Elements stay
// where they are while others are appended.
#include <cstdint>
#include <deque>

#include "kocore/kocore_export.h"
#include "kocore/koondemand.h"
#include "kocore/koset.h"

class KOCORE_API KoOnDemandList : public KoSet {
 public:
  uint32_t Count() const override { return static_cast<uint32_t>(items_.size()); }
  int GetAt(uint32_t i, void*& element) override;
  int Append(void* element) override;
  void* AppendNew() override;
  int DeleteLast() override;
  int Clear() override;
  int DeleteFirst() override;

 private:
  std::deque<KoOnDemand> items_;
};
using KoClusterOnDemandLSet = KoOnDemandList;
