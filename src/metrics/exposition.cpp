/*
 * Renders the summed tunnel counts and a few process facts in the Prometheus text format. A writer
 * appends lines in call order: a family's HELP and TYPE lines first, then its samples. The format
 * wants the samples of a family kept together, which is why the tunnels are walked anew for each
 * family instead of once for all. Helpers build the label text, shorten numbers and turn
 * per-bucket counts into the cumulative ones that a histogram exposes.
 */
#include "metrics/exposition.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace quorvelin {
namespace {

// Indexed by the numeric value of HandshakeFailure, as the counters are, so the order must follow
// that enum.
constexpr std::array<std::string_view, kHandshakeFailureKinds> kFailureReasons{
    "client_certificate", "protocol", "timeout", "other"};

// The shortest text that reads back as the same number, as Prometheus writes them.
std::string number(double value) {
  std::array<char, 32> text{};
  // Seventeen significant digits identify any finite double, so this is the fallback if no shorter
  // form compares equal, as with NaN, which equals nothing.
  std::snprintf(text.data(), text.size(), "%.17g", value);
  // Tries one digit more each time until the text reads back exactly: 0.25 fails with one digit
  // and is returned as "0.25" with two.
  for (int precision = 1; precision <= 17; ++precision) {
    std::array<char, 32> shorter{};
    std::snprintf(shorter.data(), shorter.size(), "%.*g", precision, value);
    if (std::strtod(shorter.data(), nullptr) == value) return shorter.data();
  }
  return text.data();
}

// Checks nothing: the caller must announce a family before its samples and pass label text that is
// already escaped.
class Writer {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // One sample; `labels` is the text between the braces, empty for none.
  void sample(std::string_view name, const std::string& labels, std::string_view value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      text_ += labels;
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  void sample(std::string_view name, const std::string& labels, uint64_t value) {
    sample(name, labels, std::to_string(value));
  }
  // Moves the text out, so it should be the last call on a writer.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string tunnelLabel(const MetricsRegistry::TunnelTotals& tunnel) {
  return "tunnel=\"" + labelValue(tunnel.label) + "\"";
}

// `labels` must not be empty, because the bucket label is joined to it with a comma. N is one more
// than the number of bounds, the extra bucket being the one without an upper limit.
template <size_t N>
void histogram(Writer& out, std::string_view name, const std::string& labels,
               const std::array<uint64_t, N>& buckets, uint64_t nanoseconds) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < N; ++i) {
    // Each bucket also counts everything below it, as the format requires: stored counts of 2, 0
    // and 1 come out as 2, 2 and 3.
    cumulative += buckets[i];
    const std::string bound = i < kDurationBounds.size() ? number(kDurationBounds[i]) : "+Inf";
    out.sample(bucket, labels + ",le=\"" + bound + "\"", cumulative);
  }
  // Durations are summed in whole nanoseconds and exposed in seconds: 1500000000 becomes 1.5.
  out.sample(std::string(name) + "_sum", labels, number(static_cast<double>(nanoseconds) / 1e9));
  // Taken from the running total and not from a separate counter, so it always equals the "+Inf"
  // bucket.
  out.sample(std::string(name) + "_count", labels, cumulative);
}

}  // namespace

// Escapes the three characters that the format reserves in label values. A single pass over the
// input keeps added backslashes from being escaped again: a"b becomes a\"b.
std::string labelValue(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// With no tunnels, the tunnel families still get their HELP and TYPE lines, just no samples.
std::string renderMetrics(const std::vector<MetricsRegistry::TunnelTotals>& tunnels,
                          const ProcessFacts& process) {
  Writer out;
  out.family("quorvelin_connections_accepted_total", "counter",
             "Connections accepted by the tunnel's listener.");
  for (const auto& tunnel : tunnels) {
    out.sample("quorvelin_connections_accepted_total", tunnelLabel(tunnel), tunnel.accepted);
  }
  out.family("quorvelin_connections_open", "gauge", "Connections of the tunnel open now.");
  for (const auto& tunnel : tunnels) {
    // An unsigned subtraction: 5 accepted and 2 closed give 3, but more closed than accepted would
    // wrap to a huge value. It relies on totals() reading the closed counts first.
    out.sample("quorvelin_connections_open", tunnelLabel(tunnel), tunnel.accepted - tunnel.closed);
  }
  out.family("quorvelin_dial_failures_total", "counter",
             "Connections whose backend could not be reached.");
  for (const auto& tunnel : tunnels) {
    out.sample("quorvelin_dial_failures_total", tunnelLabel(tunnel), tunnel.dialFailures);
  }
  out.family("quorvelin_handshake_failures_total", "counter",
             "Client TLS handshakes that failed, by reason.");
  for (const auto& tunnel : tunnels) {
    // Reasons with a count of zero are written too, so a tunnel's set of series stays the same
    // from scrape to scrape.
    for (size_t kind = 0; kind < kHandshakeFailureKinds; ++kind) {
      out.sample("quorvelin_handshake_failures_total",
                 tunnelLabel(tunnel) + ",reason=\"" + std::string(kFailureReasons[kind]) + "\"",
                 tunnel.handshakeFailures[kind]);
    }
  }
  out.family("quorvelin_bytes_total", "counter",
             "Bytes relayed, by direction, counted as each connection ends.");
  for (const auto& tunnel : tunnels) {
    // Both directions share one family and differ only in a label, so a query can sum or separate
    // them.
    out.sample("quorvelin_bytes_total", tunnelLabel(tunnel) + ",direction=\"to_backend\"",
               tunnel.bytesToBackend);
    out.sample("quorvelin_bytes_total", tunnelLabel(tunnel) + ",direction=\"to_client\"",
               tunnel.bytesToClient);
  }
  out.family("quorvelin_handshake_duration_seconds", "histogram",
             "Time of the client TLS handshakes that succeeded.");
  for (const auto& tunnel : tunnels) {
    histogram(out, "quorvelin_handshake_duration_seconds", tunnelLabel(tunnel),
              tunnel.handshakeBuckets, tunnel.handshakeNanoseconds);
  }
  out.family("quorvelin_dial_duration_seconds", "histogram",
             "Time to reach the backend, its TLS handshake included, of the dials that succeeded.");
  for (const auto& tunnel : tunnels) {
    histogram(out, "quorvelin_dial_duration_seconds", tunnelLabel(tunnel), tunnel.dialBuckets,
              tunnel.dialNanoseconds);
  }
  // The process facts from here on are single values; the descriptor and worker gauges carry no
  // labels, so their samples have no braces.
  out.family("process_open_fds", "gauge", "Open file descriptors.");
  out.sample("process_open_fds", "", process.openDescriptors);
  out.family("process_max_fds", "gauge", "The limit of open file descriptors.");
  out.sample("process_max_fds", "", process.descriptorLimit);
  out.family("quorvelin_workers", "gauge", "Worker threads that serve the tunnels.");
  out.sample("quorvelin_workers", "", process.workers);
  // The information is in the labels, and the value is a constant 1, the usual Prometheus way to
  // expose text.
  out.family("quorvelin_build_info", "gauge", "The program's version and build number.");
  out.sample(
      "quorvelin_build_info",
      "version=\"" + labelValue(process.version) + "\",build=\"" + labelValue(process.build) + "\"",
      uint64_t{1});
  return out.take();
}

}  // namespace quorvelin
