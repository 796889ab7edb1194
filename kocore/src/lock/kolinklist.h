#pragma once
// KoLinkedList: the intrusive doubly linked list on which the lock model keeps lock entries,
// watch entries, referrers and rights entries. The list owns its items and deletes them first to
// last. An item is removed from its list before it is destroyed (its destructor only joins its
// neighbours; it cannot reach the list's head and tail).
#include "kocore/kocore_export.h"

class KoLinkedList;

class KoLinkedListItem {
 public:
  KoLinkedListItem() = default;
  KoLinkedListItem(const KoLinkedListItem&) = delete;
  KoLinkedListItem& operator=(const KoLinkedListItem&) = delete;
  virtual ~KoLinkedListItem();

  KoLinkedListItem* Next() const { return next_; }
  KoLinkedListItem* Prev() const { return prev_; }

 private:
  friend class KoLinkedList;
  KoLinkedListItem* prev_ = nullptr;
  KoLinkedListItem* next_ = nullptr;
};

class KoLinkedList {
 public:
  KoLinkedList() = default;
  KoLinkedList(const KoLinkedList&) = delete;
  KoLinkedList& operator=(const KoLinkedList&) = delete;
  virtual ~KoLinkedList();

  KoLinkedListItem* Head() const { return head_; }
  KoLinkedListItem* Tail() const { return tail_; }
  int IsEmpty() const { return head_ == nullptr; }

  void Prepend(KoLinkedListItem* item);
  void Append(KoLinkedListItem* item);
  // Unlinks the item: 0, or -502 when it is not on this list (nothing changes then).
  int Remove(KoLinkedListItem* item);
  // Remove, and on success delete the item.
  int Delete(KoLinkedListItem* item);
  // Deletes every item, first to last.
  void Clear();

 private:
  int Contains(const KoLinkedListItem* item) const;
  KoLinkedListItem* head_ = nullptr;
  KoLinkedListItem* tail_ = nullptr;
};
