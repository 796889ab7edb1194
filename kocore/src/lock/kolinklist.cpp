/*
 * Links and unlinks items that carry their own neighbour pointers, keeping head_ and tail_ either
 * both null or at the two ends of one chain.
 */
#include "lock/kolinklist.h"

#include <cassert>

namespace {
constexpr int kErrNotInList = -502;
}

KoLinkedListItem::~KoLinkedListItem() {
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
}

KoLinkedList::~KoLinkedList() { Clear(); }

void KoLinkedList::Clear() {
  while (head_ != nullptr) {
    KoLinkedListItem* item = head_;
    head_ = item->next_;
    // Cutting both links before the delete leaves the item's destructor no neighbours to join.
    if (head_ != nullptr) head_->prev_ = nullptr;
    item->next_ = nullptr;
    delete item;
  }
  tail_ = nullptr;
}

void KoLinkedList::Prepend(KoLinkedListItem* item) {
  // A list's only item has null links too, so the head is compared as well.
  assert(item->prev_ == nullptr && item->next_ == nullptr && head_ != item);
  item->next_ = head_;
  if (head_ != nullptr) head_->prev_ = item;
  head_ = item;
  if (tail_ == nullptr) tail_ = item;
}

void KoLinkedList::Append(KoLinkedListItem* item) {
  assert(item->prev_ == nullptr && item->next_ == nullptr && head_ != item);
  item->prev_ = tail_;
  if (tail_ != nullptr) tail_->next_ = item;
  tail_ = item;
  if (head_ == nullptr) head_ = item;
}

int KoLinkedList::Contains(const KoLinkedListItem* item) const {
  // Neighbours alone cannot tell which list an item is on: the head or the tail decides.
  if (item == nullptr) return 0;
  const KoLinkedListItem* first = item;
  while (first->prev_ != nullptr) first = first->prev_;
  // An unlinked item is its own first and differs from head_. The cost grows with the item's
  // position.
  return first == head_;
}

int KoLinkedList::Remove(KoLinkedListItem* item) {
  // Unlinking an item of another list would overwrite this list's head or tail.
  if (!Contains(item)) return kErrNotInList;
  if (item->prev_ != nullptr)
    item->prev_->next_ = item->next_;
  else
    head_ = item->next_;
  if (item->next_ != nullptr)
    item->next_->prev_ = item->prev_;
  else
    tail_ = item->prev_;
  item->prev_ = item->next_ = nullptr;
  return 0;
}

int KoLinkedList::Delete(KoLinkedListItem* item) {
  int rc = Remove(item);
  if (rc == 0) delete item;
  return rc;
}
