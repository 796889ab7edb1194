/*
 * Turns configured service and host texts into port and address numbers. Texts marked with the
 * numeric sign are parsed here, others go to the kopf lookups; superuserService reuses the port
 * parser to derive the neighbouring service.
 */
#include "notation.h"

#include <cstdlib>

#include "kopf/diag.h"
#include "kopf/socket.h"

namespace kocomm {
namespace {
constexpr char kNumericMark = '&';
constexpr long kMaxPort = 65535;
constexpr int kAddressParts = 4;
constexpr long kMaxAddressPart = 255;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int parseServiceNumber(const char* digits, uint16_t* port) {
  // strtol would skip blanks and take a sign, so "& 80" and "&-1" are refused here.
  if (!isDigit(*digits)) return -1;
  char* end = nullptr;
  // Base 0 also takes hexadecimal and octal: "&0x50" is port 80, "&010" is port 8.
  long value = std::strtol(digits, &end, 0);
  if (*end != '\0' || value < 0 || value > kMaxPort) return -1;
  *port = static_cast<uint16_t>(value);
  return 0;
}

}  // namespace

int parseService(const char* text, uint16_t* port) {
  if (!text || !*text) return -1;
  if (text[0] != kNumericMark) return kopf::lookupService(text, port) == 0 ? 0 : -1;
  return parseServiceNumber(text + 1, port);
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
    // Four digits at most keep number below 10000. "0255" passes as 255; a fifth digit stands
    // where a dot or the end must be and fails.
    int length = 0;
    while (isDigit(*p) && length < 4) number = number * 10 + (*p++ - '0'), ++length;
    if (number > kMaxAddressPart) return -1;
    value = (value << 8) | static_cast<uint32_t>(number);
  }
  if (*p != '\0') return -1;
  *address = value;
  return 0;
}

bool superuserService(const char* service, char out[kServiceTextBytes]) {
  constexpr char kSuperuserPrefix = '_';
  if (!service || !*service) return false;
  if (service[0] == kNumericMark) {
    uint16_t port = 0;
    // Port 65535 has no successor that fits a port.
    if (parseServiceNumber(service + 1, &port) != 0 || port >= kMaxPort) return false;
    kopf::formatText(out, kServiceTextBytes, "&%d", port + 1);
    return true;
  }
  return kopf::formatText(out, kServiceTextBytes, "%c%s", kSuperuserPrefix, service) < kServiceTextBytes;
}

}  // namespace kocomm
