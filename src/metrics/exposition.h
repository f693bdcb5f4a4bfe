#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/counters.h"

namespace quorvelin {

// What the scrape tells of the process itself.
struct ProcessFacts {
  uint64_t openDescriptors = 0;
  uint64_t descriptorLimit = 0;
  uint64_t workers = 0;
  std::string version;
  std::string build;
};

// The Prometheus text exposition format (version 0.0.4) of the tunnels' totals and the process.
std::string renderMetrics(const std::vector<MetricsRegistry::TunnelTotals>& tunnels,
                          const ProcessFacts& process);

// A label value with backslashes, double quotes and line feeds escaped.
std::string labelValue(const std::string& text);

}  // namespace quorvelin
