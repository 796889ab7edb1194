/*
 * Carries whole files and block payloads to and from byte vectors that tests can compare directly.
 */
#include "support/blkbytes.h"

#include <fstream>
#include <iterator>

#include "block/blkfile.h"

namespace kolutest {

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readAll(BlkFile* f, uint32_t id, int* rc) {
  std::vector<uint8_t> buffer(1 << 16);
  uint32_t size = 0;
  int r = blkget(f, id, static_cast<uint32_t>(buffer.size()), buffer.data(), &size);
  if (rc) *rc = r;
  // A negative status yields an empty vector, as a zero-length block would, so only rc tells them
  // apart.
  buffer.resize(r >= 0 ? size : 0);
  return buffer;
}

std::vector<uint8_t> payloadOfBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  // The cast keeps the low eight bits: i = 20 gives 265, stored as 9.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  return bytes;
}

}  // namespace kolutest
