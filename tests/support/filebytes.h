#pragma once
// Whole-file reads and writes for tests that damage files on disk.
#include <cstdint>
#include <string>
#include <vector>

namespace kolutest {

// Every byte of the file; empty when it cannot be read.
std::vector<uint8_t> readFileBytes(const std::string& path);
// Replaces the file's contents with bytes.
void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace kolutest
