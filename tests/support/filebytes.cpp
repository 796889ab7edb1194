/*
 * Moves whole files to and from byte vectors through binary streams, so no newline translation
 * alters the bytes.
 */
#include "support/filebytes.h"

#include <fstream>
#include <iterator>

namespace kolutest {

std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Truncation keeps an older, longer file from leaving its tail behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kolutest
