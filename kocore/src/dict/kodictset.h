#pragma once
// Dictionary sets: the lists a class description keeps its parts in (members, base-class
// entries, derived classes, member parameters, index descriptions, runtime indexes, index
// entries). They hold pointers to objects already in memory, load nothing and own nothing,
// except the runtime-index set, which deletes its parts.
//
// Positions: KoSeekMode 0 counts from the first element (n >= 0), 1 moves from the current one,
// 2 counts back from the last (n <= 0); a position outside the list answers -2005 and leaves
// the cursor where it was.
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "kocore/koobject.h"
#include "kocore/koset.h"
#include "kotypes/koclassid.h"

using KoSeekMode = int;
constexpr int KoERR_SET_END = -2005;
constexpr int KoERR_ILLEGAL_CALL = -2998;

template <class T>
class KoDictSet : public KoSet {
 public:
  // typedOnly: elements are added through the typed Append only (the runtime sets), so the
  // record layer's Append answers -2998.
  KoDictSet(uint16_t classNumber, uint16_t itemNumber, bool typedOnly = false)
      : classId_(classNumber, 0), descId_(itemNumber, 0), typedOnly_(typedOnly) {}
  KoClassId GetClassId() const override { return classId_; }
  KoClassId GetDescId() const { return descId_; }

  int Get(T*& out, long position, KoSeekMode mode) {
    out = nullptr;
    int64_t at = 0;
    if (mode == 0) {
      at = position;
    } else if (mode == 1) {
      at = current_ + position;
    } else {
      at = static_cast<int64_t>(items_.size()) - 1 + position;
    }
    if ((mode == 0 && position < 0) || (mode == 2 && position > 0) || at < 0 ||
        at >= static_cast<int64_t>(items_.size())) {
      return KoERR_SET_END;
    }
    current_ = at;
    out = static_cast<T*>(items_[static_cast<size_t>(at)]);
    return 0;
  }
  int Append(T* item) {
    items_.push_back(item);
    return 0;
  }
  // Removes the current element.
  int Delete() override {
    if (current_ < 0 || current_ >= static_cast<int64_t>(items_.size())) {
      return KoERR_SET_END;
    }
    held_.erase(items_[static_cast<size_t>(current_)]);
    items_.erase(items_.begin() + current_);
    if (current_ >= static_cast<int64_t>(items_.size())) {
      current_ = static_cast<int64_t>(items_.size()) - 1;
    }
    return 0;
  }
  // Removes the element that is this object, wherever it is.
  int Remove(const T* item) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i] == static_cast<const KoObject*>(item)) {
        held_.erase(items_[i]);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
        current_ = -1;
        return 0;
      }
    }
    return KoERR_SET_END;
  }
  bool Contains(const T* item) const {
    for (KoObject* p : items_) {
      if (p == static_cast<const KoObject*>(item)) {
        return true;
      }
    }
    return false;
  }
  long GetNum() const { return static_cast<long>(items_.size()); }
  // The element store's count, the same number (a caller holding the set as non-const gets this
  // one: do arithmetic on it as a signed count).
  uint32_t GetNum() override { return static_cast<uint32_t>(items_.size()); }
  T* At(size_t i) const { return static_cast<T*>(items_[i]); }

  // The record layer's view: elements are persistent objects (KoObject*).
  int AccessMethod() const override { return 2; }
  uint32_t Count() const override { return static_cast<uint32_t>(items_.size()); }
  int GetAt(uint32_t i, void*& element) override {
    if (i >= items_.size()) {
      return KoERR_SET_END;
    }
    element = items_[i];
    return 0;
  }
  // A loaded element: the set holds it with a link of its own, as every holder of a loaded
  // object does (the loader gives its link back after the append).
  int Append(void* element) override {
    if (element == nullptr || typedOnly_) {
      return KoERR_ILLEGAL_CALL;
    }
    KoObject* object = static_cast<KoObject*>(element);
    object->Remember();
    items_.push_back(object);
    held_.insert(object);
    return 0;
  }
  // Forgets the elements without giving back links: their owner deletes them.
  int Clear() override {
    items_.clear();
    held_.clear();
    current_ = -1;
    return 0;
  }
  // The first element leaves the set; a loaded one loses the set's link.
  int DeleteFirst() override {
    if (items_.empty()) {
      return KoERR_SET_END;
    }
    KoObject* first = items_.front();
    items_.erase(items_.begin());
    if (held_.erase(first) != 0) {
      first->Forget();
    }
    return 0;
  }
  // Takes the loaded elements out of the set; the caller gives back the set's link of each.
  std::vector<T*> TakeHeld() {
    std::vector<T*> out;
    for (size_t i = items_.size(); i-- > 0;) {
      if (held_.count(items_[i]) != 0) {
        out.push_back(static_cast<T*>(items_[i]));
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    held_.clear();
    current_ = -1;
    return out;
  }

 private:
  KoClassId classId_;
  KoClassId descId_;
  bool typedOnly_;
  std::vector<KoObject*> items_;
  std::set<KoObject*> held_;  // loaded elements, each held with a link of the set's
  int64_t current_ = -1;
};
