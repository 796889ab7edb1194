#pragma once
// Sets of strings on the compact and the large store: each element is a pointer to a KoString
// that the set allocates, owns and frees. Insert and Append copy the string given; Get copies
// the stored one out; Delete and Clear free what they remove; the destructor clears the set.
//
// Every operation holds koApiLock.
#include "kocore/kocore_export.h"
#include "kocore/koset.h"
#include "kotypes/koclassid.h"

class KoString;

// The operations both string sets add to their store, written once for either.
template <class Store>
class KOCORE_API KoStringSetOf : public Store {
 public:
  explicit KoStringSetOf(KoBase* base);
  ~KoStringSetOf() override;

  // The element pointer is freed only once the store has removed it.
  int Delete() override;
  // Deletes from position 0 until nothing is left; the end of the set counts as success.
  int Clear() override;
  KoClassId GetClassId() const override { return ClassId; }

  virtual int Insert(KoString& text);
  virtual int Append(KoString& text);
  virtual int Get(KoString& text);
  virtual int Unget(KoString&) { return 0; }
  // Delete of the current element, then Insert of the new one at the same place.
  virtual int Put(KoString& text);

  // The record layer loads a string in place: a new empty string appended and handed out.
  void* AppendNew() override;
  using Store::Append;

  static KoClassId ClassId;  // class 0, version 0

 private:
  // A new string with the text's copy goes in (or after the last); freed when refused.
  int AddCopy(KoString& text, bool insert);
};

extern template class KoStringSetOf<KoCSet>;
extern template class KoStringSetOf<KoLSet>;

class KOCORE_API KoStringCSet : public KoStringSetOf<KoCSet> {
 public:
  KoStringCSet() : KoStringSetOf<KoCSet>(nullptr) {}
  explicit KoStringCSet(KoBase* base) : KoStringSetOf<KoCSet>(base) {}
};

class KOCORE_API KoStringLSet : public KoStringSetOf<KoLSet> {
 public:
  KoStringLSet() : KoStringSetOf<KoLSet>(nullptr) {}
  explicit KoStringLSet(KoBase* base) : KoStringSetOf<KoLSet>(base) {}
};
