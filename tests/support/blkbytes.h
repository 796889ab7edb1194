#pragma once
// Block file tests at the byte level: whole files read and written as bytes, whole blocks read
// back, payload patterns, and the usual open modes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "block/blkformat.h"

struct BlkFile;

namespace kolutest {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr uint16_t kReadShared = blk::kModeRead | blk::kShareReadWrite;

std::vector<uint8_t> fileBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// The block's payload (up to 64 KiB); empty after a failed read, whose status goes to *rc.
std::vector<uint8_t> readAll(BlkFile* f, uint32_t id, int* rc = nullptr);
// size bytes of a fixed pattern.
std::vector<uint8_t> payloadOfBytes(size_t size);

}  // namespace kolutest
