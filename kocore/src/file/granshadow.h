#pragma once
// What the granule file asks of the transaction layer above it. The granule file declares these
// interfaces and calls only them; the transaction manager implements the host (it registers a
// file and gives it a shadow) and its shadow buffers implement the shadow.
#include <cstdint>

struct GranuleFile;

// The transaction view of one registered granule file. While it is active, the file's reads,
// writes, checks and extends go here instead of to the disk.
class GranuleShadow {
 public:
  virtual bool viewActive() const = 0;
  virtual int viewRead(uint32_t first, uint32_t count, void* buffer) = 0;
  virtual int viewWrite(uint32_t first, uint32_t count, const void* buffer) = 0;
  virtual int viewCheck(uint32_t first, uint32_t count) = 0;
  virtual int viewExtend(uint32_t& next, uint32_t count) = 0;

 protected:
  ~GranuleShadow() = default;
};

// The transaction manager of a granule file.
class GranuleShadowHost {
 public:
  // Sets the file's shadow and host.
  virtual void registerFile(GranuleFile& file) = 0;
  // Clears them and closes the file, or keeps the file while a transaction holds its changes.
  virtual int unregisterFile(GranuleFile& file) = 0;
  // Before a write outside a transaction: the log's commits are checkpointed first, so that a
  // replay of the log can never write over what came later. 0 or the first failure.
  virtual int settle() = 0;
  // Before a write or growth of file outside a transaction: settles, and has the file flushed
  // before the next logged commit, whose replay builds on what the file holds.
  virtual int beforeWriteOutside(GranuleFile& file) = 0;

 protected:
  ~GranuleShadowHost() = default;
};
