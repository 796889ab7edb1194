#pragma once
// The generic sets whose elements are not plain bytes: sets of values of a type without fixed
// length (texts, blobs) and of embedded values keep one pointer per element in the store of the
// description's set type (compact, large or huge), so that an element's texts never move when the
// store grows or pages; the set owns each element: AppendNew makes one (built as the item
// description says) and hands out its address; Delete, Clear and the destructor tear down and
// free what they remove. The owning sets take no foreign pointers: Insert, Append and Put of an
// element answer -2998.
//
// Sets of persistent objects and of lazy references are object sets (KoObjectSet of pointers,
// KoOnDemandSet) in the store of the description's set type, with their typed operations; they
// are bound to the holder's database when it has one, else when the holder is loaded or stored.
#include <cstdint>
#include <utility>

#include "dict/kometatype.h"
#include "kocore/koobjectset.h"
#include "kocore/koondemandset.h"
#include "kocore/koset.h"

// What an owning generic set makes its elements of.
struct KoGenericItems {
  enum Kind { VALUE, EMBEDDED };
  Kind kind = VALUE;
  KoTypeId type = 0;                 // VALUE: the item type
  KoMetaClass* cls = nullptr;        // EMBEDDED: the item class

  // A new element, built empty; null when it cannot be made.
  void* Make() const;
  // Tears down and frees an element Make made.
  void Unmake(void* element) const;
};

template <class Store>
class KoGenericOwnedSet final : public Store {
 public:
  template <class... Args>
  KoGenericOwnedSet(KoMetaType* description, const KoGenericItems& items, Args&&... args)
      : Store(std::forward<Args>(args)...), desc(description), items_(items) {}
  ~KoGenericOwnedSet() override;
  KoClassId GetClassId() const override { return desc != nullptr ? desc->descid : KoClassId(); }
  KoMetaType* GetMetaType() override { return desc; }

  int baseInsert(void*) override { return KoERR_SET_NO_STORE; }
  int baseAppend(void*) override { return KoERR_SET_NO_STORE; }
  int basePut(void*) override { return KoERR_SET_NO_STORE; }
  int Append(void*) override { return KoERR_SET_NO_STORE; }
  // Removes the current element and frees it.
  int Delete() override;
  int Clear() override;
  // A new empty element at the end; its address, null when none could be made or added.
  void* AppendNew() override;

  KoMetaType* desc = nullptr;

 private:
  KoGenericItems items_;
};

class KoGenericObjectSet final : public KoObjectSet {
 public:
  KoGenericObjectSet(KoMetaPersClassSet* description, KoBase* base);
  // The description's class id, and the item class's.
  KoClassId GetClassId() const override;
  KoClassId GetDescId() const override;
  KoMetaType* GetMetaType() override { return desc; }

  KoMetaPersClassSet* desc = nullptr;
};

class KoGenericOnDemandSet final : public KoOnDemandSet {
 public:
  KoGenericOnDemandSet(KoMetaOnDemandSet* description, KoBase* base);
  // The description's class id, and the class the item references name.
  KoClassId GetClassId() const override;
  KoClassId GetDescId() const override;
  KoMetaType* GetMetaType() override { return desc; }

  KoMetaOnDemandSet* desc = nullptr;
};

// The factory entries that build these sets are declared with the other generic entries
// (dict/kogeneric.h).
