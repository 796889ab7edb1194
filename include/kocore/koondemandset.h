#pragma once
// KoOnDemandSet: the object set whose elements are lazy references, kept by value in the element
// store, so that the set can hold references to objects that are not in memory and loads an
// element's object only when it is read. With a read-ahead count n, a read that leaves the
// current window loads the element and up to n following elements with one array load of the
// object manager and keeps them linked (one read-ahead link each) until the window moves on.
//
// Each element is a KoOnDemandImage: the reference, numbered as the set's own base numbers it
// (database 0: an object of the set's base; otherwise the id of the set's foreign-database
// directory), and the flags 0x1 (the element holds one link on its object while that object is in
// memory) and 0x2 (a batch load took one further link, given back when the window moves on).
// Only references into the set's own base are read ahead; foreign ones load when they are read.
//
// Virtual operations in the slot order of KoObjectSet. Every operation holds koApiLock.
#include <cstdint>
#include <type_traits>

#include "kocore/kocore_export.h"
#include "kocore/koobjectset.h"
#include "kocore/koondemand.h"

struct KoOnDemandImage {
  KoRef ref;
  uint16_t flags = 0;
};
static_assert(std::is_trivially_copyable_v<KoOnDemandImage>, "the store copies images byte by byte");

class KOCORE_API KoOnDemandSet : public KoObjectSet {
 public:
  KoOnDemandSet(KoSetType type, KoBase* base = nullptr, int size = 0);
  // Clears the set (every element gives back its links) before the store goes.
  ~KoOnDemandSet() override;

  int baseGet(KoObject** out, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) override;
  int odGet(KoOnDemand& ref, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) override;
  int SetReadAhead(uint16_t count) override;
  int Unget(KoOnDemand& ref, KoLockSpec* lock, KoWatchSpec* watch) override;
  int Unget(KoObject* object, KoLockSpec* lock, KoWatchSpec* watch) override;
  int Insert(KoOnDemand& ref) override;
  int Insert(KoObject* object, int keep) override;
  int Append(KoOnDemand& ref) override;
  int Append(KoObject* object, int keep) override;
  int Put(KoOnDemand& ref) override;
  int Put(KoObject* object, int keep) override;
  int Delete() override;
  int Clear() override;
  int Lock(KoLockSpec* lock) override;
  int Unlock(KoLockSpec* lock) override;
  int Query(KoQuery* query, KoObjectSet* result, KoLockSpec* lock, KoWatchSpec* watch) override;

  // Gives back the link the current element holds on its object and writes it back without it.
  int Forget();
  // Binds the set to base with element i naming refs[i] (n is the element count), numbered as base
  // numbers it: the renaming of a transfer, whose objects may have moved. An element keeps its
  // links, unless the object it held them on is still found under its old name and is not the one
  // it names now (the object stayed, the element names its copy): then they are given back. The
  // whole-set locks and watches move with each renamed element to the object it names now. The first
  // failure; the element that fails (when its new object refuses the set's requests) and those after
  // it keep their references.
  int Rebind(KoBase* base, const KoOnDemand* refs, uint32_t n);

  // The read-ahead window: its first position (-1: none) and length.
  int32_t WindowStart() const { return windowStart_; }
  uint16_t WindowLength() const { return windowLength_; }

 private:
  bool inWindow(int32_t pos) const {
    return windowStart_ >= 0 && pos >= windowStart_ && pos < windowStart_ + int32_t(windowLength_);
  }
  // The image of a reference as this set numbers it / a reference made from an image.
  int toImage(const KoOnDemand& ref, KoOnDemandImage& image);
  void fromImage(const KoOnDemandImage& image, KoOnDemand& ref);
  // The element's object when it is in memory; null otherwise (nothing is opened or loaded).
  KoObject* cachedOf(const KoOnDemandImage& image);
  // Gives back the read-ahead links of the elements [from, to), last to first.
  void releaseWindow(int32_t from, int32_t to, uint32_t limit);
  // Loads the window that starts after the current element d; the current object's extra
  // link from the batch is in *current.
  int loadWindow(int32_t d, KoLockSpec* lock, KoWatchSpec* watch, KoObject*& current);
  int addReference(KoOnDemand& ref, bool insert);
  // Append of a reference a query of this set's own base found: what Append does for a lazy
  // reference made from it, without the temporary (no link is held, the numbering is the base's).
  int appendFound(const KoRef& ref);
  // appendFound's checks of the set and the reference, short of the append: 0 or the refusal.
  int checkFound(const KoRef& ref);
  int addObject(KoObject* object, int keep, bool insert);
  // Takes the link a reference read out holds on its object when that is in memory.
  void takeLink(KoOnDemand& ref);
  // Gives back both links an image may hold.
  void dropLinks(KoOnDemandImage& image);
  // Gives back the links held names on object (the image's object, found before).
  void giveBack(uint16_t held, KoObject* object);
  int walkLock(KoLockSpec& spec, bool lock);
  int wholeSetLock(KoLockSpec* lock, bool take);
  int deferSync(int16_t delta);

  friend class KoSetQueryRun;

  int32_t windowStart_ = -1;
  uint16_t windowLength_ = 0;
};
