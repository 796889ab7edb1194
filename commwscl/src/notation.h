#pragma once
// The service and host notations of the configuration: "&port" or a service name, "&a.b.c.d"
// or a host name.
#include <cstdint>

namespace kocomm {

// 0, or -1 when the text names no port (unknown name, empty, out of range, trailing garbage).
int parseService(const char* text, uint16_t* port);
// 0, or -1 when the text names no IPv4 host. The numeric form needs exactly four parts 0..255.
int parseHost(const char* text, uint32_t* address);

constexpr int kServiceTextBytes = 128;
// The superuser line's service next to a service: "_" before a name, the port plus one for
// "&port". False when there is none or it does not fit kServiceTextBytes.
bool superuserService(const char* service, char out[kServiceTextBytes]);

}  // namespace kocomm
