#pragma once

#include <utility>
#include <vector>

#include "config/config.h"
#include "config/keypair.h"
#include "tls/warnings.h"

namespace quorvelin {

// Decodes each entry's pair, in order; an entry that fails is left out, with the warning that
// warningFor(index, entry, error) makes.
template <typename WarningFor>
std::vector<CertificatePair> loadPairs(const List<CertKeyPair>& entries, Warnings& warnings,
                                       WarningFor warningFor) {
  std::vector<CertificatePair> pairs;
  for (size_t i = 0; i < entries.size(); ++i) {
    const CertKeyPair& entry = entries[i];
    CertificatePair pair;
    if (Error err = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase, pair)) {
      warnings.push_back(warningFor(i, entry, std::move(err)));
      continue;
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

}  // namespace quorvelin
