#pragma once

#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace quorvelin {

// Writes the whole text to the descriptor with one write(2) where the system allows it
// (retrying only after a partial write or an interruption), so that messages of concurrent
// tasks never mix within a line.
void writeAll(int fd, std::string_view text);
inline void writeStdout(std::string_view text) { writeAll(1, text); }

// The syslog priorities of the messages: an abort, a warning, a success or a connection's line.
enum class Priority { error = 3, warning = 4, info = 6 };

// Writes the text (whole lines) to standard error in one write. Where standard error is the
// journal, each line starts with its priority ("<4>"), which the journal takes off and keeps;
// elsewhere the bytes go as they are.
void writeStderrLine(std::string_view text, Priority priority);

// Ends the process at once: other threads may be running, so no static destructors run.
[[noreturn]] void exitProcess(int status);
// Has exitProcess pass the status to report first, once; null for no report. A new daemon
// process tells the process waiting for it how it ends.
void reportExitStatus(void (*report)(int status));

// Prints one success (code 0), warning or abort message on standard error. With exit on it then
// writes an empty line to standard output and ends the process with code as its status.
void OutputError(bool exit, int code, bool mono, std::string_view format,
                 const FormatArgs& args = {});

// With an error, reports the message followed by the error's sentence through OutputError and
// returns true; without one, prints nothing and returns false.
bool CheckError(const Error& err, bool exit, int code, bool mono, std::string_view format,
                const FormatArgs& args = {});

// The texts OutputError and CheckError write, for callers and tests that need them unwritten.
std::string renderMessage(bool exit, int code, bool mono, std::string_view format,
                          const FormatArgs& args, std::string_view errorSentence = {});
std::string errorSentence(const Error& err, bool mono);

}  // namespace quorvelin
