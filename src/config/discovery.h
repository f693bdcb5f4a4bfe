#pragma once

namespace quorvelin {

// Fills globalConfig and configFile from --config or the first default place that holds a
// configuration; ends the process with the matching message when none can be read.
void readConfig();

}  // namespace quorvelin
