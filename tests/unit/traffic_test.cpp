/*
 * Pins down what is reported about relayed connections: the log line of a connection, the ending a
 * Traffic settles on, and the metrics text. The log and metrics tests fill plain records by hand
 * and compare the rendered text, so field order, quoting and number format are part of what is
 * checked. Log values and metric labels are escaped by different rules, and both are covered here.
 */
#include "relay/traffic.h"

#include <gtest/gtest.h>

#include <string>

#include "metrics/exposition.h"
#include "tunnel/connection_log.h"

namespace quorvelin {
namespace {

TEST(ConnectionLine, ValuesFromPeersCannotEndTheLineOrStartAField) {
  // Pairs of raw value and logged form. A blank, an equals sign, a quote, a backslash, a control
  // byte or a byte above 0x7e puts the value in quotes, and an empty value becomes a bare pair of
  // quotes so that the field still has a value. Colons and square brackets need no quotes, which
  // keeps addresses readable.
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "example.com"},
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"[::1]:443", "[::1]:443"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nnext", "\"line\\x0anext\""},
      {"tab\tcr\r\x7f", "\"tab\\x09cr\\x0d\\x7f\""},
      {"M\xc3\xbcller", "\"M\\xc3\\xbcller\""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(logValue(text), expected);
  }
}

TEST(ConnectionLine, FieldsInTheirOrderTlsOnesForTlsListenersOnly) {
  ConnectionRecord plain;
  plain.tunnel = "<127.0.0.1:80 -> localhost:8080>";
  plain.client = "192.0.2.7:40000";
  plain.backend = "localhost:8080";
  plain.toBackend = 12;
  plain.toClient = 3456;
  // Written as seconds with three decimals, so 1234 ms becomes duration=1.234.
  plain.duration = std::chrono::milliseconds(1234);
  plain.ending = Ending::backendReset;
  EXPECT_EQ(connectionLine(plain),
            "connection tunnel=\"<127.0.0.1:80 -> localhost:8080>\" client=192.0.2.7:40000 "
            "backend=localhost:8080 to_backend=12 to_client=3456 duration=1.234 "
            "end=backend_reset\n");

  // The copy keeps the addresses, byte counts and duration, so the two lines differ only by the
  // TLS fields and the ending.
  ConnectionRecord tls = plain;
  tls.tls = true;
  tls.serverName = "www.example.org";
  tls.handshakeDone = true;
  tls.alpn = "h2";
  tls.version = "TLSv1.3";
  tls.cipher = "TLS_AES_128_GCM_SHA256";
  tls.clientSubject = "CN=client,O=Example";
  tls.ending = Ending::clientEnd;
  EXPECT_EQ(connectionLine(tls),
            "connection tunnel=\"<127.0.0.1:80 -> localhost:8080>\" client=192.0.2.7:40000 "
            "server_name=www.example.org alpn=h2 tls_version=TLSv1.3 "
            "cipher=TLS_AES_128_GCM_SHA256 client_subject=\"CN=client,O=Example\" "
            "backend=localhost:8080 to_backend=12 to_client=3456 duration=1.234 end=client_end\n");

  // A failed handshake tells the name the client asked for, and why, but no session.
  tls.handshakeDone = false;
  // The ALPN, version, cipher and subject are still set in the record; handshakeDone being false
  // is what must keep them out of the line.
  tls.ending = Ending::handshakeFailed;
  tls.reason = "tls: certificate verify failed";
  EXPECT_EQ(connectionLine(tls),
            "connection tunnel=\"<127.0.0.1:80 -> localhost:8080>\" client=192.0.2.7:40000 "
            "server_name=www.example.org backend=localhost:8080 to_backend=12 to_client=3456 "
            "duration=1.234 end=handshake_failed reason=\"tls: certificate verify failed\"\n");
}

TEST(Traffic, TheFirstEndingWinsAndResetsNameTheirSide) {
  struct Case {
    Side side;
    int error;
    Ending ending;
  };
  // A reset or broken pipe is blamed on the side it occurred on, while another error such as
  // ETIMEDOUT gives the general ending.
  const Case cases[] = {{Side::client, ECONNRESET, Ending::clientReset},
                        {Side::backend, EPIPE, Ending::backendReset},
                        {Side::backend, ETIMEDOUT, Ending::error}};
  for (const Case& c : cases) {
    Traffic traffic;
    traffic.failed(c.side, c.error);
    // A later end of stream must not replace the ending already recorded by the failure.
    traffic.streamEnded(Side::client);
    EXPECT_EQ(traffic.ending(), c.ending);
  }
  // The same rule in the other order: a reset after a regular end leaves that end in place.
  Traffic traffic;
  traffic.streamEnded(Side::backend);
  traffic.failed(Side::client, ECONNRESET);
  EXPECT_EQ(traffic.ending(), Ending::backendEnd);
}

TEST(Metrics, HistogramsAreCumulativeAndLabelsEscaped) {
  MetricsRegistry::TunnelTotals tunnel;
  tunnel.label = "<a \"b\"\\c\n>";
  tunnel.accepted = 5;
  // Open connections are derived from the totals: 5 accepted less 3 closed gives the 2 expected
  // below.
  tunnel.closed = 3;
  DurationHistogram histogram;
  histogram.observe(std::chrono::microseconds(300));   // first bucket
  histogram.observe(std::chrono::milliseconds(1));     // on the 0.001 bound
  histogram.observe(std::chrono::milliseconds(7000));  // past every bound
  for (size_t i = 0; i < tunnel.handshakeBuckets.size(); ++i) {
    tunnel.handshakeBuckets[i] = histogram.buckets[i].get();
  }
  // The sum is kept in nanoseconds and rendered in seconds: 0.0003 + 0.001 + 7 gives 7.0013.
  tunnel.handshakeNanoseconds = histogram.nanoseconds.get();
  const std::string text = renderMetrics({tunnel}, {10, 1024, 2, "1.1", "6137"});
  // Quote and backslash gain a backslash, and the newline becomes a backslash and an n, so the
  // label stays on one line.
  const std::string label = "tunnel=\"<a \\\"b\\\"\\\\c\\n>\"";
  EXPECT_NE(text.find("quorvelin_connections_open{" + label + "} 2\n"), std::string::npos);
  EXPECT_NE(
      text.find("quorvelin_handshake_duration_seconds_bucket{" + label + ",le=\"0.0005\"} 1\n"),
      std::string::npos);
  EXPECT_NE(
      text.find("quorvelin_handshake_duration_seconds_bucket{" + label + ",le=\"0.001\"} 2\n"),
      std::string::npos);
  // A bucket counts the observations up to its bound, bound included. The 7 s one is past 5, so
  // the count stays at 2 here and reaches 3 only in the +Inf bucket, which equals the total count.
  EXPECT_NE(text.find("quorvelin_handshake_duration_seconds_bucket{" + label + ",le=\"5\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("quorvelin_handshake_duration_seconds_bucket{" + label + ",le=\"+Inf\"} 3\n"),
            std::string::npos);
  EXPECT_NE(text.find("quorvelin_handshake_duration_seconds_sum{" + label + "} 7.0013\n"),
            std::string::npos);
  EXPECT_NE(text.find("quorvelin_handshake_duration_seconds_count{" + label + "} 3\n"),
            std::string::npos);
  EXPECT_NE(text.find("quorvelin_build_info{version=\"1.1\",build=\"6137\"} 1\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvelin
