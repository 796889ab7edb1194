#pragma once
// KoSet: what the record layer needs of a set object inside an object image: its elements in
// position order, appending, clearing and removing from the front. The element form depends on
// the set description that stores it:
//   typed sets            the address of one value of the item type
//   sets of embedded      the address of one item image
//   sets of persistent    a KoObject*
//   sets of lazy refs     a KoOnDemand*
// Append takes a KoObject* of a set of persistent objects as the set's own link. Loading fills
// the other kinds in place: AppendNew adds a default element at the end and answers its
// address (null when the set cannot make one), so no scratch instance of the item class is
// ever needed.
#include <cstdint>

#include "kocore/kocore_export.h"

class KoBase;

class KOCORE_API KoSet {
 public:
  virtual ~KoSet();
  // 1 elements are values kept in the set, 2 elements are pointers.
  virtual int AccessMethod() const { return 1; }
  virtual uint32_t Count() const = 0;
  // 0 and the element at position i, or -2005 past the end.
  virtual int GetAt(uint32_t i, void*& element) = 0;
  virtual int Append(void* element) = 0;
  virtual void* AppendNew() { return nullptr; }
  // Removes the last element (a load that failed on it); -2005 when there is none.
  virtual int DeleteLast() { return -2005; }
  virtual int Clear() = 0;
  // Removes the first element; -2005 when there is none.
  virtual int DeleteFirst() = 0;
  virtual void Assign(KoBase* base) { base_ = base; }
  KoBase* GetBase() const { return base_; }

 private:
  KoBase* base_ = nullptr;
};
