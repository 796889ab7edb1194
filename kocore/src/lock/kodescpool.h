#pragma once
// KoDescPool: the memory of many objects of one kind (a descriptor table's shared descriptors,
// the object cache's entries), carved from chunks and reused through a free list, so that
// objects coming and going do not each cost a heap allocation. The memory goes back with the
// pool; the pool never holds more than its owner's peak.
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

// Freed slots are poisoned under the address sanitizer, so a use after removal is still caught.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KO_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KO_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define KO_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KO_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef KO_POOL_POISON
#define KO_POOL_POISON(p, n) ((void)(p), (void)(n))
#define KO_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

template <class T>
class KoDescPool {
 public:
  KoDescPool() = default;
  KoDescPool(const KoDescPool&) = delete;
  KoDescPool& operator=(const KoDescPool&) = delete;

  template <class... Args>
  T* Make(Args&&... args) {
    return new (Allocate()) T(std::forward<Args>(args)...);
  }
  void Destroy(T* object) {
    object->~T();
    auto* slot = reinterpret_cast<FreeSlot*>(object);
    slot->next = free_;
    free_ = slot;
    KO_POOL_POISON(object, kStride);
  }

 private:
  struct FreeSlot {
    FreeSlot* next;
  };
  static constexpr size_t kAlign = alignof(T) > alignof(FreeSlot) ? alignof(T) : alignof(FreeSlot);
  static constexpr size_t kStride = (sizeof(T) + kAlign - 1) / kAlign * kAlign;
  static constexpr size_t kPerChunk = 256;

  void* Allocate() {
    if (free_ != nullptr) {
      FreeSlot* slot = free_;
      KO_POOL_UNPOISON(slot, kStride);
      free_ = slot->next;
      return slot;
    }
    if (chunks_.empty() || used_ == kPerChunk) {
      chunks_.emplace_back(new (std::align_val_t(kAlign)) unsigned char[kStride * kPerChunk]);
      used_ = 0;
    }
    return chunks_.back().get() + kStride * used_++;
  }

  struct ChunkDelete {
    void operator()(unsigned char* p) const {
      KO_POOL_UNPOISON(p, kStride * kPerChunk);
      ::operator delete[](p, std::align_val_t(kAlign));
    }
  };
  std::vector<std::unique_ptr<unsigned char[], ChunkDelete>> chunks_;
  size_t used_ = 0;
  FreeSlot* free_ = nullptr;
};
