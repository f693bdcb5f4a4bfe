#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvelin {

// What the command line asks of the process beyond the option values.
struct ParseOutcome {
  bool exit = false;        // the parser ends the process itself
  int status = 0;           // exit status when it does
  std::string diagnostics;  // text for standard error when it does
};

// Parses the arguments after the program name into the option values of base/options.h. Only the
// options given are set; parsing stops at the first argument that is not an option, and after a
// lone "--". programName is the name as invoked, for the option listing.
ParseOutcome parseOptions(std::string_view programName, const std::vector<std::string>& args);

// parseOptions; when the command line is refused or asks for the listing, writes the diagnostics
// to standard error and ends the process.
void parseCommandLine(std::string_view programName, const std::vector<std::string>& args);

// True when more than one of --foreground, --daemon, --showcfg, --help, --version, --check and
// --reload is on.
bool runModesConflict();

// Aborts with status 1 when runModesConflict().
void checkRunModes();

}  // namespace quorvelin
