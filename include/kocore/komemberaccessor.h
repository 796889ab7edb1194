#pragma once
// KoMemberAccessor: reads and writes one member of an object image by member name, position or
// member description, for programs that do not know the class at compile time (browsers,
// generic tools, the query language). Positions are positions in the class's member
// parameters: inherited members first, then the class's own.
//
// The accessor keeps the image, its class and the current member parameter; it owns none of
// them. The class description must outlive the accessor (descriptions live as long as their
// dictionary).
#include <cstdint>

#include "kocore/kocore_export.h"
#include "kotypes/koclassid.h"
#include "kotypes/kotypeentry.h"

class KoMember;
class KoMemberParam;
class KoMetaClass;
class KoMetaNonPersClass;
class KoObject;
class KoOnDemand;
class KoString;

constexpr int KoERR_ACC_NO_MEMBER = -2111;  // the accessor has no current member
constexpr int KoERR_ACC_NO_IMAGE = -2112;   // the accessor has no object image
constexpr int KoERR_ACC_TYPE = -2113;       // the member's type does not fit the access
// The type code of a read that takes any member without a type check.
constexpr char KoACC_ANY_TYPE = 'd';

class KOCORE_API KoMemberAccessor {
 public:
  KoMemberAccessor() = default;
  KoMemberAccessor(const KoMemberAccessor& other) = default;
  KoMemberAccessor& operator=(const KoMemberAccessor& other) = default;
  // The object's stored part and its class; then the member as by operator[].
  KoMemberAccessor(KoObject* object, const KoString& name);
  KoMemberAccessor(KoObject* object, unsigned long position);
  KoMemberAccessor(KoObject* object, KoMember* member);
  // A class without image.
  KoMemberAccessor(KoMetaClass* cls, const KoString& name);
  KoMemberAccessor(KoMetaClass* cls, unsigned long position);
  KoMemberAccessor(KoMetaClass* cls, KoMember* member);
  // An image of a non-persistent class (an embedded value).
  KoMemberAccessor(void* image, KoMetaNonPersClass* cls, const KoString& name);
  KoMemberAccessor(void* image, KoMetaNonPersClass* cls, unsigned long position);
  KoMemberAccessor(void* image, KoMetaNonPersClass* cls, KoMember* member);
  virtual ~KoMemberAccessor() = default;

  // The address of the current member in the image: 0, -2111 no member, -2112 no image,
  // -2113 the member is not a type member of that type (unless type is 'd' or the type check
  // is off).
  virtual int _Get(void*& address, char type);

  // Selection. The name search runs from the last parameter to the first, so a class's own
  // member hides an inherited one of the same name. No class or no match: no current member.
  KoMemberAccessor& operator[](const KoString& name);
  KoMemberAccessor& operator[](unsigned long position);
  KoMemberAccessor& operator[](KoMember* member);
  // Another object or image; a null object changes nothing.
  KoMemberAccessor& Of(KoObject* object);
  KoMemberAccessor& Of(void* image);
  // The first parameter, or none.
  KoMemberAccessor& Reset();
  // Moves n parameters; past either end (or from no member) no current member remains.
  KoMemberAccessor& Next(long n);
  KoMemberAccessor& operator++();
  KoMemberAccessor operator++(int);
  KoMemberAccessor& operator--();
  KoMemberAccessor operator--(int);

  // Copies the current member's name into name (unchanged without one); answers the name's
  // integer conversion.
  int GetMemberName(KoString& name) const;
  // The current member's type code for a type member, 100 otherwise.
  KoTypeId GetTypeId() const;
  KoMember* GetKoMember() const;
  void* GetCurrentObject() const { return image_; }
  KoMetaClass* GetClassDesc() const { return classdesc_; }
  unsigned short CheckType(char type) const;
  unsigned short CheckType(const KoClassId& id) const;
  // Typed reads check the member's type (on after construction).
  void SetTypeCheck(bool on) { typecheck_ = on ? 1 : 0; }

  // Descends into an embedded class member: sub gets that class, its first member and the
  // embedded value's address. 0, -2111, -2112, -2105 parameter without member, -2113 not an
  // embedded class member, -2003 its class is not a class description.
  int Get(KoMemberAccessor& sub);
  // Replaces the object a pointer member points to (the new one is remembered, the old one
  // forgotten); a null object clears it. 0, -2112, -2111, -2113.
  int Set(KoObject* object);
  // Assigns a lazy-reference member. 0, -2112, -2111, -2113.
  int Set(KoOnDemand& ref);

  static unsigned short CheckType(KoMember* member, char type);
  static unsigned short CheckType(KoMember* member, const KoClassId& id);
  static unsigned short CheckType(KoMember* member, KoObject* object);
  static unsigned short CheckType(KoMember* member, KoOnDemand& ref);
  // 1 when cls is base or derives from it (inheritance followed to a bounded depth).
  static unsigned short IsBaseClass(KoMetaClass* base, KoMetaClass* cls);

 private:
  KoMember* Current() const;
  // The index of the current parameter in the class's set, -1 when it is not there.
  long CurrentIndex() const;
  void SelectIndex(long index);

  void* image_ = nullptr;
  KoMetaClass* classdesc_ = nullptr;
  KoMemberParam* param_ = nullptr;
  int16_t typecheck_ = 1;
};
