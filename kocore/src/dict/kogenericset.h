#pragma once
// The generic sets whose elements are not plain bytes: sets of values of a type without fixed
// length (texts, blobs), of embedded values, of lazy references and of persistent objects. Each
// keeps one pointer per element in the store of the description's set type (compact, large or
// huge), so that an element's texts and links never move when the store grows or pages:
//   values, embedded values, lazy references  the set owns each element: AppendNew makes one
//                                             (built as the item description says) and hands
//                                             out its address; Delete, Clear and the destructor
//                                             tear down and free what they remove
//   persistent objects                        each element holds one link on its object: Append
//                                             and Insert take it, Put moves it, Delete and
//                                             Clear give it back
// The owning sets take no foreign pointers: Insert, Append and Put of an element answer -2998.
#include <cstdint>
#include <utility>

#include "dict/kometatype.h"
#include "kocore/koset.h"

// What an owning generic set makes its elements of.
struct KoGenericItems {
  enum Kind { VALUE, EMBEDDED, ONDEMAND };
  Kind kind = VALUE;
  KoTypeId type = 0;                 // VALUE: the item type
  KoMetaClass* cls = nullptr;        // EMBEDDED: the item class
  KoMetaOnDemand* ref = nullptr;     // ONDEMAND: the item lazy-reference type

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

template <class Store>
class KoGenericObjectSet final : public Store {
 public:
  template <class... Args>
  explicit KoGenericObjectSet(KoMetaPersClassSet* description, Args&&... args)
      : Store(std::forward<Args>(args)...), desc(description) {}
  ~KoGenericObjectSet() override;
  KoClassId GetClassId() const override { return desc != nullptr ? desc->descid : KoClassId(); }
  KoMetaType* GetMetaType() override { return desc; }

  // element points at a KoObject pointer; a null object answers -2023.
  int baseInsert(void* element) override;
  int baseAppend(void* element) override;
  int basePut(void* element) override;
  // element is the object itself.
  int Append(void* element) override;
  int Delete() override;
  int Clear() override;
  void* AppendNew() override { return nullptr; }

  KoMetaPersClassSet* desc = nullptr;
};

// The factory entries that build these sets are declared with the other generic entries
// (dict/kogeneric.h).
