#pragma once
// Shadow buffers: while a storage transaction is open, every granule write of a registered file
// is held here, reads are answered from the changed granules first, and growth only changes the
// level's view of the file. Levels stack for nested transactions; committing a level writes its
// runs, in ascending order, into the level below or, from the base level, into the file. The
// base level is the file's GranuleShadow.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "file/granfile.h"

class KoTxParticipant;
class KoTransactionMgr;

// The bytes of a run, grown in place: the system can move a large block by remapping its pages,
// so a run of a gigabyte never lies twice in memory while it grows, as a vector's copy made it.
// A run of a granule or two (a freed block's first granule) keeps its bytes in place instead:
// a commit that frees many blocks makes as many such runs, and a heap block for each cost more
// than the rest of the write.
class ShadowBytes {
 public:
  static constexpr size_t kInlineBytes = 64;
  ShadowBytes() = default;
  ~ShadowBytes();
  ShadowBytes(ShadowBytes&& other) noexcept;
  ShadowBytes& operator=(ShadowBytes&& other) noexcept;
  ShadowBytes(const ShadowBytes&) = delete;
  ShadowBytes& operator=(const ShadowBytes&) = delete;
  uint8_t* data() { return onHeap() ? heap_ : inline_; }
  const uint8_t* data() const { return onHeap() ? heap_ : inline_; }
  size_t size() const { return size_; }
  // Makes room for n more bytes; false when memory runs out (the bytes held stay).
  bool reserve(size_t n);
  // Adds n bytes at the end, after room was made for them.
  void append(const uint8_t* bytes, size_t n);
  // Counts n bytes written into the room after the end as held.
  void grow(size_t n);

 private:
  bool onHeap() const { return capacity_ > kInlineBytes; }
  void take(ShadowBytes& other) noexcept;
  union {
    uint8_t* heap_;
    uint8_t inline_[kInlineBytes];
  };
  size_t size_ = 0;
  size_t capacity_ = kInlineBytes;
};

// Changed granules first .. first + count - 1 of one level; runs of a level never overlap.
struct ShadowRun {
  uint32_t first = 0;
  uint32_t count = 0;
  ShadowBytes data;  // count * granule size bytes
  uint32_t end() const { return first + count; }  // one past the last granule
};

class BlkShadow final : public GranuleShadow {
 public:
  BlkShadow(GranuleFile* file, KoTransactionMgr* txMgr);
  ~BlkShadow();
  BlkShadow(const BlkShadow&) = delete;
  BlkShadow& operator=(const BlkShadow&) = delete;

  // The granule file's view of the transaction, on the base level: active while the manager's
  // nesting count is above 0; each operation goes to the innermost level.
  bool viewActive() const override;
  int viewRead(uint32_t first, uint32_t count, void* buffer) override;
  int viewWrite(uint32_t first, uint32_t count, const void* buffer) override;
  int viewCheck(uint32_t first, uint32_t count) override;
  int viewExtend(uint32_t& next, uint32_t count) override;

  // Operations on one level.
  int write(const void* data, uint32_t first, uint32_t count);
  int read(void* buffer, uint32_t first, uint32_t count);
  int check(uint32_t first, uint32_t count);
  int extend(uint32_t& next, uint32_t count);

  // Level management on the base shadow of a file.
  int pushLevel();
  // flush false leaves the flush of the file itself to the caller (a logged commit defers it).
  int commitLevel(bool pop, bool flush = true);
  // Asks the file's owner to write what it keeps back into the innermost level (on the base).
  int seal() { return file_ && file_->beforeSeal ? file_->beforeSeal(file_->sealOwner) : 0; }
  void discardLevel(bool pop);

  BlkShadow* current() { return current_; }
  GranuleFile* file() { return file_; }
  KoTransactionMgr* txMgr() const { return txMgr_; }
  bool grown() const { return grown_; }
  void clearGrown() { grown_ = false; }
  // By first granule: a transaction's writes land anywhere in the file, and each must find its
  // place without moving the runs after it.
  using RunMap = std::map<uint32_t, ShadowRun>;
  const RunMap& runs() const { return runs_; }
  // The highest granule of this level's view (learned from below on first use).
  uint32_t viewLast();
  void setLast(uint32_t last) { last_ = last; }
  // Drops every run of this level.
  void dropRuns() { clearRuns(); }

  std::unique_ptr<KoTxParticipant>& participants() { return participants_; }
  // The granule file outlives its block file while a transaction still holds its changes.
  void adoptFile(const GranuleFile& file);
  bool orphaned() const { return owned_ != nullptr; }

 private:
  BlkShadow(BlkShadow* outer);
  RunMap::iterator runAtOrAfter(uint32_t granule);
  int readBelow(void* buffer, uint32_t first, uint32_t count);
  int writeBelow(const void* data, uint32_t first, uint32_t count);
  // Extends the run up to granule upTo with the granules between as the level below holds them,
  // when they are few and no other process writes the file, with room for more bytes after them;
  // false (the run unchanged) otherwise.
  bool joinGap(RunMap::iterator at, uint32_t upTo, size_t more = 0);
  // The base level's runs into the file, in ascending order; runs close together in one write.
  int writeRunsToFile();
  uint32_t lastRunEnd() const { return runs_.empty() ? 0 : runs_.rbegin()->second.end() - 1; }
  void clearRuns() {
    fingerValid_ = false;
    runs_.clear();
  }

  BlkShadow* current_;        // on the base: the innermost level
  BlkShadow* outer_;          // on a nested level: the level below
  GranuleFile* file_;
  KoTransactionMgr* txMgr_;
  std::unique_ptr<KoTxParticipant> participants_;  // owned by the base only
  RunMap runs_;
  // The run the last search ended at (or the one before the granule it sought): a granule read
  // and then rewritten, as a block's first granule is when the block is freed, is found there
  // without a second search of a map of many runs. Forgotten when a run is erased.
  RunMap::iterator finger_;
  bool fingerValid_ = false;
  uint32_t last_ = 0;
  uint32_t position_ = 0;
  bool grown_ = false;
  std::unique_ptr<GranuleFile> owned_;
};

// The base shadow of a registered file: the manager installs only BlkShadows. Null when the file
// is not registered.
inline BlkShadow* txShadowOf(const GranuleFile& file) { return static_cast<BlkShadow*>(file.shadow); }
