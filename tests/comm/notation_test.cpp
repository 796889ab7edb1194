/*
 * Checks how service and host texts become port numbers and IPv4 addresses, using tables of text,
 * return code and value. A leading '&' marks a number and any other text is looked up as a name.
 * The value is compared only when the call returns 0, so nothing is promised about the output
 * after a failure. The last test leaves parsing and covers the signal that ends a socket poll.
 */
#include "notation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kopf/socket.h"

namespace {

TEST(Notation, ServiceTextsNamePortsOrServiceNames) {
  struct Case {
    const char* text;
    int rc;
    // Number prefixes follow C: 0x1388 is 4096 + 768 + 128 + 8 = 5000, and 010 is octal 8.
    uint16_t port;
  } cases[] = {
      {"&5000", 0, 5000},
      {"&0x1388", 0, 5000},
      {"&010", 0, 8},
      {"&65535", 0, 65535},
      {"&65536", -1, 0},
      {"&-1", -1, 0},
      {"&12x", -1, 0},
      {"&", -1, 0},
      {"", -1, 0},
      {"5000", -1, 0},
      {"no-such-service-of-kolu", -1, 0},
  };
  for (const Case& c : cases) {
    uint16_t port = 0;
    EXPECT_EQ(kocomm::parseService(c.text, &port), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(Notation, ServiceNamesComeFromTheServicesDatabase) {
  uint16_t port = 0;
  if (kopf::lookupService("http", &port) != 0) GTEST_SKIP() << "no services database";
  EXPECT_EQ(port, 80);
  EXPECT_EQ(kocomm::parseService("http", &port), 0);
  EXPECT_EQ(port, 80);
}

TEST(Notation, HostTextsNameAddressesOrHostNames) {
  struct Case {
    const char* text;
    int rc;
    uint32_t address;
  } cases[] = {
      {"&10.1.2.3", 0, 0x0A010203},
      {"&127.0.0.1", 0, 0x7F000001},
      {"&255.255.255.255", 0, 0xFFFFFFFF},
      {"&1.2.3", -1, 0},
      {"&1.2.3.4.5", -1, 0},
      {"&256.1.1.1", -1, 0},
      {"&1..2.3", -1, 0},
      {"&01234.1.1.1", -1, 0},
      {"&a.b.c.d", -1, 0},
      {"", -1, 0},
      {"localhost", 0, 0x7F000001},
      {"127.0.0.1", 0, 0x7F000001},
  };
  for (const Case& c : cases) {
    uint32_t address = 0;
    EXPECT_EQ(kocomm::parseHost(c.text, &address), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
}

TEST(Notation, SuperuserServiceIsUnderscoreNameOrNextPort) {
  char out[128];
  ASSERT_TRUE(kocomm::superuserService("kolu", out));
  EXPECT_STREQ(out, "_kolu");
  ASSERT_TRUE(kocomm::superuserService("&5000", out));
  EXPECT_STREQ(out, "&5001");
  ASSERT_TRUE(kocomm::superuserService("&0x1388", out));
  EXPECT_STREQ(out, "&5001");
  // Port 65535 has no successor, so the call fails instead of wrapping to 0.
  EXPECT_FALSE(kocomm::superuserService("&65535", out));
  EXPECT_FALSE(kocomm::superuserService("&x", out));
  // The underscore, 127 letters and the terminator need 129 bytes, one more than out holds; with
  // 126 letters the result fills it exactly.
  EXPECT_FALSE(kocomm::superuserService(std::string(127, 'k').c_str(), out));
  EXPECT_TRUE(kocomm::superuserService(std::string(126, 'k').c_str(), out));
  EXPECT_EQ(std::strlen(out), 127u);
}

TEST(PlatformSocket, WakeSignalEndsAPollAndClears) {
  kopf::WakeSignal wake;
  ASSERT_TRUE(wake.valid());
  EXPECT_FALSE(wake.clear());
  wake.raise();
  // Raises do not add up: after two of them, one clear answers true and leaves nothing for the
  // next poll to find.
  wake.raise();
  kopf::PollEntry e{wake.handle(), kopf::kPollReadable, 0};
  EXPECT_EQ(kopf::pollSockets(&e, 1, 1000), 1);
  EXPECT_TRUE(wake.clear());
  EXPECT_EQ(kopf::pollSockets(&e, 1, 0), 0);
}

}  // namespace
