#pragma once
// KoGenericQuery: a query whose member conditions and sort members are named by member name,
// for classes without compiled code (a generated query class knows its members' positions and
// types; this one looks them up in the class description). A member is searched among the own
// members of the query class and then along its first bases; the condition is written with
// the class id of the class that declares it and the member's position there.
#include <cstdint>

#include "kocore/kocore_export.h"
#include "kocore/koquery.h"
#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"

class KoBase;
class KoMember;
class KoMetaClass;
class KoObject;
class KoOnDemand;
class KoString;

constexpr int KoQERR_NO_SUCH_MEMBER = -2121;   // no member of that name in the class or its first bases
constexpr int KoQERR_NO_QUERY_CLASS = -2122;   // the generic query has no class
constexpr int KoQERR_VALUE_TYPE = -2123;       // the value's type or count does not fit the member
constexpr int KoQERR_NOT_ON_MEMBER = -2124;    // the condition or sort is not possible on this member
// The type code of an object id value (references, pointers, sets of them).
constexpr char KoQTYPE_OBJID = 15;
// The comparison of a count condition on a set of values.
constexpr uint8_t KoQCMP_COUNT = 7;

class KOCORE_API KoGenericQuery : public KoQuery {
 public:
  KoGenericQuery(KoMetaClass* cls, KoQueryType type, unsigned long id);
  // The class found by name in the base's dictionary (none when the name names no class).
  KoGenericQuery(KoBase* base, const KoString& className, KoQueryType type, unsigned long id);
  ~KoGenericQuery() override;

  // The query class's class id; the null id without a class.
  KoClassId& GetClassId() override;
  // Appends a condition on the current member: count values of type at value, the comparison
  // mask, the match count and its flag byte. 0, -2123, -2124 or the stream's error.
  virtual int SetValue(char type, unsigned short count, void* value, unsigned char comparison, unsigned long flags,
                       unsigned char flagByte);

  // Makes the member of that name current: 0, -2121, -2122.
  int SetMember(const KoString& name);
  // The reference member of that name equals the reference or the object.
  int Set(const KoString& name, const KoOnDemand& ref, unsigned long flags, unsigned char flagByte);
  int Set(const KoString& name, const KoObject* object, unsigned long flags, unsigned char flagByte);
  // A sub-query over the objects the member of that name refers to.
  int Set(const KoString& name, KoQuery* sub, unsigned long flags, unsigned char flagByte);
  int SortBy(const KoString& name, KoSortOp order);
  // A condition on the number of elements of the set member of that name.
  int Count(const KoString& name, unsigned long flags, unsigned char flagByte);

  KoMetaClass* queryclass = nullptr;
  KoMetaClass* memberclass = nullptr;
  KoMember* member = nullptr;
  uint16_t memberpos = 0;

 private:
  int TypeTest(char type, unsigned short count) const;
  int PutObjectId(const KoString& name, const KoObjId& id, unsigned long flags, unsigned char flagByte);

  KoClassId classId_;
  KoClassId memberClassId_;
};
