/*
 * Replays stored warnings to the console, through CheckError where one carries an error and
 * through OutputError where it has none.
 */
#include "tls/warnings.h"

#include "base/console.h"
#include "base/options.h"

namespace quorvelin {

void reportAll(const Warnings& warnings) {
  for (const Warning& warning : warnings) {
    if (warning.err) {
      CheckError(warning.err, false, -1, optMono, warning.format, warning.args);
    } else {
      OutputError(false, -1, optMono, warning.format, warning.args);
    }
  }
}

}  // namespace quorvelin
