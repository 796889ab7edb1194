#pragma once
// The query classes of the persistent property and workspace records, in the pattern the class
// compiler generates for application classes: Set<member>(value, comparison) appends a
// condition on that member (class id of the declaring class, its position, its type code,
// one value; comparison mask 1 equal, 2 less, 4 greater, combined), SortBy<member>(order) a
// sort member. The reference conditions always compare for equality. Every call answers the
// token stream's result.
#include <cstdint>

#include "kocore/koquery.h"
#include "kotypes/kodatetime.h"
#include "kotypes/koref.h"

class KoObject;
class KoOnDemand;
class KoPersistentLock;
class KoString;

// The records of one object: "obj" of every persistent property record.
class KoPersistentPropertyQuery : public KoQuery {
 public:
  KoPersistentPropertyQuery() : KoQuery(KoQT_INFIX, 0) {}
  KoClassId& GetClassId() override;
  int Setobj(KoOnDemand* ref);
  int Setobj(KoObject* object);
  int Setobj(KoRef& ref);

 protected:
  // A condition on member position of the system class number, of that type code.
  int Put(uint16_t classNumber, uint16_t position, char type, void* value, uint8_t comparison);
  int Sort(uint16_t classNumber, uint16_t position, char type, KoSortOp order);

  KoClassId classId_;
};

class KoPersistentLockQuery : public KoPersistentPropertyQuery {
 public:
  KoClassId& GetClassId() override;
  int Setmode(uint16_t value, uint8_t comparison);
  int SetuserId(int16_t value, uint8_t comparison);
  int SetuserName(KoString& value, uint8_t comparison);
  int SetclientName(KoString& value, uint8_t comparison);
  int Setdepth(uint16_t value, uint8_t comparison);
  int SortBymode(KoSortOp order);
  int SortByuserId(KoSortOp order);
  int SortByuserName(KoSortOp order);
  int SortByclientName(KoSortOp order);
  int SortBydepth(KoSortOp order);
  // The lock records taken from this root object.
  int Setorigin(KoOnDemand* ref);
  int Setorigin(KoObject* object);
  int Setorigin(KoRef& ref);
};

class KoCheckOutPropertyQuery : public KoPersistentPropertyQuery {
 public:
  KoClassId& GetClassId() override;
  int SetworkspaceId(KoDateTime& value, uint8_t comparison);
  int SetuserName(KoString& value, uint8_t comparison);
  int SortByworkspaceId(KoSortOp order);
  int SortByuserName(KoSortOp order);
  // A sub-query on the lock record the check-out record points to.
  int SetpPersLock(KoPersistentLockQuery* sub);
  // The check-out record points to that lock record.
  int SetpPersLock(KoPersistentLock* lock);
};

class KoDeletedPropertyQuery : public KoPersistentPropertyQuery {
 public:
  KoClassId& GetClassId() override;
};

class KoPersistentWorkspaceQuery : public KoQuery {
 public:
  KoPersistentWorkspaceQuery() : KoQuery(KoQT_INFIX, 0) {}
  KoClassId& GetClassId() override;
  int SetworkspaceId(KoDateTime& value, uint8_t comparison);
  int SetworkspaceName(KoString& value, uint8_t comparison);
  int SetworkspaceServer(KoString& value, uint8_t comparison);
  int SetcreatorName(KoString& value, uint8_t comparison);
  int SortByworkspaceId(KoSortOp order);
  int SortByworkspaceName(KoSortOp order);
  int SortByworkspaceServer(KoSortOp order);
  int SortBycreatorName(KoSortOp order);

 private:
  int Put(uint16_t position, char type, void* value, uint8_t comparison);
  int Sort(uint16_t position, char type, KoSortOp order);

  KoClassId classId_;
};
