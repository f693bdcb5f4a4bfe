/*
 * Checks the reading and writing of PROXY protocol headers, in the text form of version 1 and the
 * binary form of version 2, and the matching of addresses against networks. The scanner looks at
 * the start of a stream and answers that a header is complete, with its length, that more bytes
 * are needed, or that the data is invalid, with a reason. Binary headers are assembled here byte
 * by byte, so the expectations do not depend on the writer being tested. The writer's output is
 * then also given to the scanner, which ties the two together.
 */
#include <gtest/gtest.h>

#include <string>

#include "proxy/header.h"
#include "proxy/networks.h"

namespace quorvelin::proxy {
namespace {

using asio::ip::make_address;
using State = Scan::State;

// The explicit length is needed because the fifth byte is a NUL, at which the constructor for C
// strings would stop after four characters.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: the command byte, the family byte and the body after the fixed part.
std::string v2(uint8_t command, uint8_t family, const std::string& body) {
  std::string header = kSignature;
  header += static_cast<char>(command);
  header += static_cast<char>(family);
  // The length field has two bytes, the high one first, and counts the body alone. A body of 216
  // bytes gives 0x00 0xD8 and a whole header of 16 + 216 = 232 bytes.
  header += static_cast<char>(body.size() >> 8);
  header += static_cast<char>(body.size() & 0xFF);
  return header + body;
}

// Source and destination address come first, then both ports with the high byte first: 0x9c40 is
// 40000 and 0x01bb is 443. The explicit length again keeps the embedded NUL bytes.
const std::string kInetBody("\xc0\x00\x02\x07\xc6\x33\x64\x01\x9c\x40\x01\xbb", 12);

TEST(ProxyHeader, ScansWholeHeadersAndSaysWhy) {
  struct Case {
    std::string name;
    std::string data;
    State state;
    size_t length;
    std::string source;  // "" for none
    std::string reason;
  };
  // Each entry is a type byte, a two-byte length and the value, 5 bytes here. The two together
  // bring the header to 16 + 12 + 10 = 38 bytes, the length the rows below expect.
  const std::string tlvs = std::string("\xee\x00\x02zz", 5) + std::string("\x01\x00\x02h2", 5);
  // Lengths count the header alone, so the trailing "GET" and "after" are left out. The limits are
  // hit closely: "PROXY UNKNOWN " has 14 bytes, and with 93 more the text reaches 107 without its
  // line end, so no valid ending can follow; a version 2 body of 521 makes 16 + 521 = 537, one
  // over 536. In the last row an entry announces 5 bytes where 2 are left.
  const Case cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 40000 443\r\nGET", State::complete, 45,
       "192.0.2.7:40000", ""},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 1 65535\r\n", State::complete, 36, "[2001:db8::7]:1",
       ""},
      {"v1 UNKNOWN ignores the rest", "PROXY UNKNOWN what ever\r\n", State::complete, 25, "", ""},
      {"v1 unfinished", "PROXY TCP4 192.0.2.7", State::more, 0, "", ""},
      {"v1 start", "PRO", State::more, 0, "", ""},
      {"v1 without CR", "PROXY UNKNOWN\n", State::invalid, 0, "",
       "version 1 header ends without CR LF"},
      {"v1 too long", "PROXY UNKNOWN " + std::string(93, 'x'), State::invalid, 0, "",
       "version 1 header longer than 107 bytes"},
      {"v1 port out of range", "PROXY TCP4 1.2.3.4 5.6.7.8 1 65536\r\n", State::invalid, 0, "",
       "version 1 header with malformed addresses"},
      {"v1 address of the other family", "PROXY TCP4 ::1 ::1 1 2\r\n", State::invalid, 0, "",
       "version 1 header with malformed addresses"},
      {"v1 scoped address", "PROXY TCP6 fe80::1%1 ::1 1 2\r\n", State::invalid, 0, "",
       "version 1 header with malformed addresses"},
      {"v1 double space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", State::invalid, 0, "",
       "version 1 header with malformed addresses"},
      {"v1 other protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", State::invalid, 0, "",
       "version 1 header with an unknown protocol"},
      {"TLS instead", "\x16\x03\x01\x02", State::invalid, 0, "", "no PROXY protocol header"},
      {"HTTP instead", "GET / HTTP/1.1\r\n", State::invalid, 0, "", "no PROXY protocol header"},
      {"v2 INET with TLVs", v2(0x21, 0x11, kInetBody + tlvs) + "after", State::complete, 38,
       "192.0.2.7:40000", ""},
      {"v2 INET6",
       v2(0x21, 0x21,
          std::string(15, '\0') + "\x01" + std::string(16, '\0') + std::string("\0\5\0\6", 4)),
       State::complete, 52, "[::1]:5", ""},
      {"v2 LOCAL skips any body", v2(0x20, 0x00, "anything"), State::complete, 24, "", ""},
      {"v2 UNSPEC", v2(0x21, 0x00, ""), State::complete, 16, "", ""},
      {"v2 UNIX keeps the socket's addresses", v2(0x21, 0x31, std::string(216, 'u')),
       State::complete, 232, "", ""},
      // Only TCP addresses are a TCP client's: UDP, or no transport named, keeps the socket's.
      {"v2 UDP over IPv4 keeps the socket's addresses", v2(0x21, 0x12, kInetBody + tlvs),
       State::complete, 38, "", ""},
      {"v2 UDP over IPv6 keeps the socket's addresses",
       v2(0x21, 0x22,
          std::string(15, '\0') + "\x01" + std::string(16, '\0') + std::string("\0\5\0\6", 4)),
       State::complete, 52, "", ""},
      {"v2 INET of no transport keeps the socket's addresses", v2(0x21, 0x10, kInetBody),
       State::complete, 28, "", ""},
      {"v2 fixed part unfinished", kSignature + "\x21", State::more, 0, "", ""},
      {"v2 body unfinished", v2(0x21, 0x11, kInetBody).substr(0, 20), State::more, 0, "", ""},
      {"v2 version 3", v2(0x31, 0x11, kInetBody), State::invalid, 0, "",
       "version 2 header of another version"},
      {"v2 command 2", v2(0x22, 0x11, kInetBody), State::invalid, 0, "",
       "version 2 header with an unknown command"},
      {"v2 family 4", v2(0x21, 0x41, kInetBody), State::invalid, 0, "",
       "version 2 header with an unknown address family"},
      {"v2 over 536 bytes", v2(0x21, 0x11, std::string(521, 'x')), State::invalid, 0, "",
       "version 2 header longer than 536 bytes"},
      {"v2 short address block", v2(0x21, 0x11, kInetBody.substr(0, 11)), State::invalid, 0, "",
       "version 2 header shorter than its addresses"},
      {"v2 TLV past the end", v2(0x21, 0x11, kInetBody + std::string("\x01\x00\x05h2", 5)),
       State::invalid, 0, "", "version 2 header with a TLV past its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scan scan = scanHeader(c.data);
    EXPECT_EQ(scan.state, c.state);
    EXPECT_EQ(scan.reason, c.reason);
    // Length and addresses are compared for complete headers only; the 0 in the other rows is a
    // filler.
    if (c.state != State::complete) continue;
    EXPECT_EQ(scan.length, c.length);
    // A complete header without addresses is a proper result, as for UNKNOWN, LOCAL or UDP. The
    // assertion stops the test on a mismatch in either direction.
    ASSERT_EQ(scan.addresses.has_value(), !c.source.empty());
    if (scan.addresses) {
      std::ostringstream source;
      source << scan.addresses->source;
      EXPECT_EQ(source.str(), c.source);
    }
  }
}

// Every proper start of a header asks for more, so that a reader which takes what it is shown
// never takes a byte past the header.
TEST(ProxyHeader, EveryStartOfAHeaderAsksForMore) {
  const std::string headers[] = {"PROXY TCP4 192.0.2.7 198.51.100.1 40000 443\r\n",
                                 v2(0x21, 0x11, kInetBody + std::string("\x04\x00\x00", 3))};
  for (const std::string& header : headers) {
    // Starts with the empty string and stops one byte short of the whole header. The second header
    // ends in an entry with an empty value, so cuts within that entry's own type and length are
    // covered too.
    for (size_t size = 0; size < header.size(); ++size) {
      SCOPED_TRACE(size);
      EXPECT_EQ(scanHeader(header.substr(0, size)).state, State::more);
    }
    EXPECT_EQ(scanHeader(header).length, header.size());
  }
}

TEST(ProxyHeader, WrittenHeadersReadBack) {
  const Addresses v4{{make_address("192.0.2.7"), 40000}, {make_address("198.51.100.1"), 443}};
  // With both ends IPv4-mapped, the header is written in the IPv4 form. In v6 below only the
  // destination is mapped, so the pair stays TCP6 and the mapped address is written out in full.
  const Addresses mapped{{make_address("::ffff:192.0.2.7"), 40000},
                         {make_address("::ffff:198.51.100.1"), 443}};
  const Addresses v6{{make_address("2001:db8::7"), 1}, {make_address("::ffff:10.0.0.1"), 2}};
  EXPECT_EQ(headerV1(v4), "PROXY TCP4 192.0.2.7 198.51.100.1 40000 443\r\n");
  EXPECT_EQ(headerV1(mapped), "PROXY TCP4 192.0.2.7 198.51.100.1 40000 443\r\n");
  EXPECT_EQ(headerV1(v6), "PROXY TCP6 2001:db8::7 ::ffff:10.0.0.1 1 2\r\n");
  // A null pointer for the TLS facts yields a header that ends right after the addresses and
  // ports.
  EXPECT_EQ(headerV2(mapped, nullptr), v2(0x21, 0x11, kInetBody));
  for (const Addresses& addresses : {v4, v6}) {
    for (const std::string& header : {headerV1(addresses), headerV2(addresses, nullptr)}) {
      const Scan scan = scanHeader(header);
      ASSERT_EQ(scan.state, State::complete);
      EXPECT_EQ(scan.length, header.size());
      EXPECT_EQ(unmapped(scan.addresses->source.address()), unmapped(addresses.source.address()));
      EXPECT_EQ(scan.addresses->destination.port(), addresses.destination.port());
    }
  }
}

TEST(ProxyHeader, TlsFactsAsTlvsWithinTheLongestHeader) {
  const Addresses v4{{make_address("192.0.2.7"), 40000}, {make_address("198.51.100.1"), 443}};
  TlsFacts facts;
  facts.alpn = "h2";
  facts.serverName = "example.com";
  facts.version = "TLSv1.3";
  facts.cipher = "TLS_AES_128_GCM_SHA256";
  facts.clientCertificate = true;
  facts.certificateInHandshake = true;
  facts.clientCommonName = "client";
  facts.verifyResult = 0;
  // The value opens with a flag byte and the verify result in four bytes, followed by nested
  // entries for version, client name and cipher. Their lengths are written by hand: 0x16 is the 22
  // characters of the cipher name.
  const std::string ssl = std::string("\x07\x00\x00\x00\x00", 5) + std::string("\x21\x00\x07", 3) +
                          "TLSv1.3" + std::string("\x22\x00\x06", 3) + "client" +
                          std::string("\x23\x00\x16", 3) + "TLS_AES_128_GCM_SHA256";
  // Only the low length byte of the last entry is computed, which holds while its value stays
  // below 256 bytes; here it is 5 + 10 + 9 + 25 = 49.
  const std::string expected =
      v2(0x21, 0x11,
         kInetBody + std::string("\x01\x00\x02", 3) + "h2" + std::string("\x02\x00\x0b", 3) +
             "example.com" + std::string("\x20\x00", 2) + static_cast<char>(ssl.size()) + ssl);
  EXPECT_EQ(headerV2(v4, &facts), expected);

  // A resumed session's certificate, then none at all.
  facts.certificateInHandshake = false;
  // The TLS entry comes last, so its value starts ssl.size() bytes before the end, and that first
  // byte is the flags. Going from 7 to 5 clears only the bit of value 2, for a certificate shown
  // in this handshake.
  EXPECT_EQ(headerV2(v4, &facts)[expected.size() - ssl.size()], '\x05');
  // Server names and protocols at their longest still leave a header that readers take.
  facts.alpn = std::string(255, 'a');
  // In full, these values would need 16 + 12 + 258 + 256 + 52 = 594 bytes, more than the 536 the
  // scanner accepts, so the writer cannot emit them all. The checks demand a header within the
  // limit that still scans as complete and do not pin what gives way.
  facts.serverName = std::string(253, 'n');
  const std::string longest = headerV2(v4, &facts);
  EXPECT_LE(longest.size(), kLongestV2);
  EXPECT_EQ(scanHeader(longest).state, State::complete);
}

TEST(ProxyNetworks, BlocksAndTheAddressesTheyHold) {
  struct Case {
    std::string text;
    std::string error;  // "" when valid
    std::vector<std::string> inside;
    std::vector<std::string> outside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "", {"10.255.1.2", "::ffff:10.1.1.1"}, {"11.0.0.1", "::1"}},
      {"10.1.2.3/8", "", {"10.9.9.9"}, {"9.255.255.255"}},
      {"127.0.0.1", "", {"127.0.0.1"}, {"127.0.0.2"}},
      {"0.0.0.0/0", "", {"1.2.3.4"}, {"::1"}},
      {"2001:db8::/32", "", {"2001:db8:ffff::1"}, {"2001:db9::1", "10.0.0.1"}},
      {"::/0", "", {"::1"}, {"10.0.0.1"}},
      {"192.168.0.0/23", "", {"192.168.1.255"}, {"192.168.2.0"}},
      {"10.0.0.0/33", "\"10.0.0.0/33\" is no address or address block", {}, {}},
      {"10.0.0.0/", "\"10.0.0.0/\" is no address or address block", {}, {}},
      {"10.0.0.0/+8", "\"10.0.0.0/+8\" is no address or address block", {}, {}},
      {"localhost", "\"localhost\" is no address or address block", {}, {}},
      {"fe80::1%1", "\"fe80::1%1\" is no address or address block", {}, {}},
      {"", "\"\" is no address or address block", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Network network;
    // Rows that expect an error have empty address lists, so a network that failed to parse is not
    // asked what it contains.
    EXPECT_EQ(parseNetwork(c.text, network).text(), c.error);
    for (const std::string& address : c.inside)
      EXPECT_TRUE(network.contains(make_address(address)));
    for (const std::string& address : c.outside) {
      EXPECT_FALSE(network.contains(make_address(address))) << address;
    }
  }
}

}  // namespace
}  // namespace quorvelin::proxy
