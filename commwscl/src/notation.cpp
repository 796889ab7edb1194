#include "notation.h"

#include <cstdlib>

#include "kopf/socket.h"

namespace kocomm {
namespace {
constexpr char kNumericMark = '&';
constexpr long kMaxPort = 65535;
constexpr int kAddressParts = 4;
constexpr long kMaxAddressPart = 255;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

int parseService(const char* text, uint16_t* port) {
  if (!text || !*text) return -1;
  if (text[0] != kNumericMark) return kopf::lookupService(text, port) == 0 ? 0 : -1;
  const char* digits = text + 1;
  if (!isDigit(*digits)) return -1;
  char* end = nullptr;
  long value = std::strtol(digits, &end, 0);
  if (*end != '\0' || value < 0 || value > kMaxPort) return -1;
  *port = static_cast<uint16_t>(value);
  return 0;
}

int parseHost(const char* text, uint32_t* address) {
  if (!text || !*text) return -1;
  if (text[0] != kNumericMark) return kopf::lookupHost(text, address) == 0 ? 0 : -1;
  const char* p = text + 1;
  uint32_t value = 0;
  for (int part = 0; part < kAddressParts; ++part) {
    if (part > 0 && *p++ != '.') return -1;
    if (!isDigit(*p)) return -1;
    long number = 0;
    int length = 0;
    while (isDigit(*p) && length < 4) number = number * 10 + (*p++ - '0'), ++length;
    if (number > kMaxAddressPart) return -1;
    value = (value << 8) | static_cast<uint32_t>(number);
  }
  if (*p != '\0') return -1;
  *address = value;
  return 0;
}

}  // namespace kocomm
