/*
 * Keeps sets of strings by storing pointers to heap copies in an underlying set whose elements are
 * pointer-sized. Adding copies the caller's string and puts the copy's address into the set;
 * deleting takes the element out and frees its string. Clearing, replacing and destruction go
 * through that same delete, so the set owns the strings it holds.
 */
#include "kocore/kostringset.h"

#include <memory>
#include <new>

#include "kocore/kocritsect.h"
#include "kotypes/kostring.h"

namespace {

constexpr uint16_t kPointerSize = sizeof(KoString*);
constexpr int kEnd = KoERR_SET_SEEK_END;

}  // namespace

template <class Store>
KoClassId KoStringSetOf<Store>::ClassId;

template <class Store>
KoStringSetOf<Store>::KoStringSetOf(KoBase* base) : Store(kPointerSize, KoAM_POINTER, base, 0) {}

template <class Store>
KoStringSetOf<Store>::~KoStringSetOf() {
  // Has to run here, while the base set still exists, because the strings are reached through its
  // elements.
  KoStringSetOf::Clear();
}

template <class Store>
int KoStringSetOf<Store>::Delete() {
  KoCritSectGuard guard(koApiLock);
  KoString* text = nullptr;
  int rc = Store::baseGet(&text);
  if (rc != 0) return rc;
  // The element goes first, so no element is left pointing at a freed string; a refused delete
  // keeps both.
  rc = Store::Delete();
  if (rc == 0) delete text;
  return rc;
}

template <class Store>
int KoStringSetOf<Store>::Clear() {
  KoCritSectGuard guard(koApiLock);
  int rc = this->Seek(0, KoSM_START);
  while (rc == 0) rc = this->Delete();
  return rc == kEnd ? 0 : rc;
}

template <class Store>
int KoStringSetOf<Store>::AddCopy(KoString& text, bool insert) {
  KoCritSectGuard guard(koApiLock);
  std::unique_ptr<KoString> copy(new KoString());
  *copy = text;
  KoString* pointer = copy.get();
  int rc = insert ? this->baseInsert(&pointer) : this->baseAppend(&pointer);
  // From here the set owns the copy; on any other answer the smart pointer frees it.
  if (rc == 0) copy.release();
  return rc;
}

template <class Store>
int KoStringSetOf<Store>::Insert(KoString& text) {
  return AddCopy(text, true);
}

template <class Store>
int KoStringSetOf<Store>::Append(KoString& text) {
  return AddCopy(text, false);
}

template <class Store>
int KoStringSetOf<Store>::Get(KoString& text) {
  KoCritSectGuard guard(koApiLock);
  KoString* stored = nullptr;
  int rc = this->baseGet(&stored);
  if (rc == 0 && stored != nullptr) text = *stored;
  return rc;
}

template <class Store>
int KoStringSetOf<Store>::Put(KoString& text) {
  // Held over both steps; Delete and Insert take the same lock again, nested.
  KoCritSectGuard guard(koApiLock);
  int rc = this->Delete();
  return rc != 0 ? rc : Insert(text);
}

template <class Store>
void* KoStringSetOf<Store>::AppendNew() {
  KoCritSectGuard guard(koApiLock);
  std::unique_ptr<KoString> fresh(new KoString());
  KoString* pointer = fresh.get();
  if (this->baseAppend(&pointer) != 0) return nullptr;
  return fresh.release();
}

template class KoStringSetOf<KoCSet>;
template class KoStringSetOf<KoLSet>;
