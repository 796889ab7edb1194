#pragma once
// Generic instances: the objects, lazy references and class extents of classes that have no
// compiled code in this program (a dictionary opened without the application's factory table,
// KoClassDict::IsGeneric). A generic object keeps its stored members in an image of its own,
// laid out by the description: each member at the next multiple of KoGENERIC_ALIGN behind the
// one before it, inherited members first. The members that need building (texts and other typed
// values with a constructor, lazy references) are built and torn down by two walks over the
// description.
//
// Generic sets: a set of values of a fixed-length type is a compact, large or huge store (by the
// description's set type) built in place, holding the values themselves. Sets of texts and other
// values without fixed length and of embedded values hold one pointer per element in the same
// stores; sets of persistent objects and of lazy references are object sets (dict/kogenericset.h).
#include <cstdint>
#include <memory>
#include <utility>

#include "dict/kometatype.h"
#include "kocore/koallset.h"
#include "kocore/koobjectset.h"
#include "kocore/koondemand.h"
#include "kocore/koset.h"

constexpr int KoERR_NOT_CREATED = -2014;  // "the requested object could not be created"
constexpr uint32_t KoGENERIC_ALIGN = 8;

// A persistent object of a class without compiled code.
class KoGenericObject : public KoObject {
 public:
  // The arguments of an instance factory: a null id makes a new object, an id one being loaded.
  KoGenericObject(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
  ~KoGenericObject() override;
  KoGenericObject(const KoGenericObject&) = delete;
  KoGenericObject& operator=(const KoGenericObject&) = delete;

  // The description's class id, the null id without one.
  KoClassId GetClassId() const override;
  KoMetaType* GetMetaType() override;
  // The stored part of a generic object is its image.
  void* GetBaseAddress() override { return image_.get(); }

  // Allocates the image of the description's instance size and builds its members; 0, -2014
  // (no dictionary, no memory, a member that cannot be built) with nothing left behind.
  int Build(KoMetaPersClass* desc);
  KoMetaPersClass* Description() const { return desc_; }
  uint32_t ImageSize() const { return imagesize_; }

 private:
  // The image holds texts and pointers: it is allocated in units of the strictest alignment.
  uint32_t imagesize_ = 0;
  std::unique_ptr<std::max_align_t[]> image_;
  KoMetaPersClass* desc_ = nullptr;
};

// A lazy reference of a lazy-reference type without compiled code.
class KoGenericOnDemand : public KoOnDemand {
 public:
  explicit KoGenericOnDemand(KoMetaOnDemand* desc, KoBase* base = nullptr);
  ~KoGenericOnDemand() override;
  // The description's class id, the null id without one.
  KoClassId GetClassId() const override;
  // The class id of the class the references name, the null id when it is not linked.
  KoClassId GetDescId() const override;
  KoMetaType* GetMetaType() override;

  KoMetaOnDemand* desc = nullptr;
};

// The extent of a class without compiled code.
class KoGenericAllSet : public KoAllSet {
 public:
  KoGenericAllSet(KoMetaPersClass* desc, KoBase* base);
  ~KoGenericAllSet() override;
  // Always the null class id: no compiled extent class stands behind it.
  KoClassId GetClassId() const override;
  // The class whose objects the extent lists.
  KoClassId GetDescId() const override;

  KoMetaPersClass* desc = nullptr;
};

// A generic set of values: the store of the description's set type, answering the description.
template <class Store>
class KoGenericValueSet final : public Store {
 public:
  template <class... Args>
  explicit KoGenericValueSet(KoMetaTypeSet* description, Args&&... args)
      : Store(std::forward<Args>(args)...), desc(description) {}
  KoClassId GetClassId() const override { return desc != nullptr ? desc->descid : KoClassId(); }
  KoMetaType* GetMetaType() override { return desc; }

  KoMetaTypeSet* desc = nullptr;
};

// The room a generic set of values takes in an image, whatever its store.
uint32_t KoGenericValueSetSize();

// Builds the generic set of values of the description at place (KoGenericValueSetSize bytes);
// null, with nothing built, for a type without fixed length, pointer elements or a set type
// other than 1 to 3.
KoSet* KoMakeGenericValueSet(KoMetaTypeSet* desc, KoBase* base, void* place);

// Builds the members of a zero-filled image of the class (checked whole first: all or nothing);
// 0, -2014 or -2006. The image is torn down again by KoTearDownGenericImage.
int KoBuildGenericImage(KoMetaClass* cls, void* image);
void KoTearDownGenericImage(KoMetaClass* cls, void* image);

// The initial capacity of a compact or large generic set and the expected count of a huge one.
constexpr int kGenericSetCapacity = 0;

// The room any generic set takes in an image.
uint32_t KoGenericSetSize();
// The room a set description takes in a generic image: KoGenericSetSize for an application's
// set description without a factory in a generic dictionary; for the dictionary's own sets
// KoGenericValueSetSize (sets of values) or 0; 0 outside generic dictionaries.
uint32_t KoGenericSetRoom(const KoMetaType* desc);

// Build the generic set of the description at place (KoGenericSetSize bytes); null, with nothing
// built, when the description makes none (see KoGenericSetFits). The sets of values have no base;
// the object sets are bound to base (may be null).
KoSet* KoMakeGenericTypeSet(KoMetaTypeSet* desc, void* place);
KoSet* KoMakeGenericEmbeddedSet(KoMetaNonPersClassSet* desc, void* place);
KoObjectSet* KoMakeGenericObjectSet(KoMetaPersClassSet* desc, void* place, KoBase* base);
KoObjectSet* KoMakeGenericOnDemandSet(KoMetaOnDemandSet* desc, void* place, KoBase* base);

// 0 when the description's generic set can be built; -2006 an item description is not linked;
// -2014 anything else (set type other than 1 to 3, access method, type code, an item class
// that cannot be laid out). Lays the item class of a set of embedded values out first.
int KoGenericSetFits(KoMetaType* desc);

// The generic factory entries the description kinds call when they have no factory of their
// own in a generic dictionary. Each answers null when nothing could be made.
void* KoMakeGenericObject(KoMetaPersClass* desc, KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
KoGenericOnDemand* KoMakeGenericOnDemand(KoMetaOnDemand* desc, KoBase* base);
KoAllSet* KoMakeGenericAllSet(KoMetaPersClass* desc, KoBase* base);

// The generic layout: the offset of the next member of a description without an offsets
// function, its current instance size rounded up to KoGENERIC_ALIGN; -1 for no description or
// one that is not linked (state 1) or prepared as a plain kind (state 4).
int32_t KoGenericLayout(KoMetaType* desc, KoMember* member);

// Whether a description without a factory of its own makes generic instances: it belongs to a
// generic dictionary.
bool KoMakesGeneric(const KoMetaType* desc);
