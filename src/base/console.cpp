/*
 * Builds console messages, sends them to standard error and, where asked, ends the process.
 * OutputError and CheckError both go through report, which has renderMessage build the text,
 * writeStderrLine write it and, with exit set, exitProcess end the run. Two pieces of state
 * outlast a call: whether standard error is the journal, found once, and the exit report, which is
 * taken out when used.
 */
#include "base/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"

namespace quorvelin {

namespace {

struct MessageKind {
  std::string_view prefix;
  std::string_view prefixColor;
  std::string_view messageColor;
};

// Code 0 is tested first, so a message that ends the program with status 0 still reads as a
// success, not as an abort.
MessageKind kindOf(int code, bool exit) {
  if (code == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
  if (!exit) return {"WARNING: ", "38;5;166", "38;5;208"};
  return {"ABORTED: ", "38;5;124", "38;5;9"};
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text: the replacements hold the verb they replace, and
  // finding it again would never end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Gives each %s, %d and %v its own colour, returning to the message colour after the value.
std::string recolour(std::string_view format, std::string_view messageColor) {
  // The inserted sequences hold no other verb, so the three passes don't disturb each other. "%+v"
  // matches none of them and stays in the message colour.
  std::string result(format);
  const std::string back = "\033[" + std::string(messageColor) + "m";
  replaceAll(result, "%s", "\033[38;5;32m%s" + back);
  replaceAll(result, "%d", "\033[38;5;36m%d" + back);
  replaceAll(result, "%v", "\033[38;5;2m%v" + back);
  return result;
}

// Whether standard error is the journal's stream: systemd names it in JOURNAL_STREAM as
// "<device>:<inode>", which a redirection elsewhere no longer matches. Asked once per process.
bool stderrIsJournal() {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    struct stat info{};
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    return ::fstat(2, &info) == 0 && info.st_dev == device && info.st_ino == inode;
  }();
  return journal;
}

// Each line with the syslog priority that the journal reads from its start.
std::string withPriority(std::string_view text, char priority) {
  // With priority '4', "a\nb\n" becomes "<4>a\n<4>b\n". A last line without a line feed gets its
  // mark too, and an empty text stays empty.
  std::string result;
  result.reserve(text.size() + 8);
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    result += '<';
    result += priority;
    result += '>';
    result.append(text.substr(start, next - start));
    start = next;
  }
  return result;
}

void report(bool exit, int code, bool mono, std::string_view format, const FormatArgs& args,
            std::string_view sentence) {
  writeStderrLine(renderMessage(exit, code, mono, format, args, sentence),
                  code == 0 ? Priority::info
                  : exit    ? Priority::error
                            : Priority::warning);
  if (exit) {
    writeStdout("\n");
    exitProcess(code);
  }
}

}  // namespace

void writeAll(int fd, std::string_view text) {
  // Nowhere left to report a console that cannot be written.
  writeWhole(fd, text, "");
}

namespace {
std::atomic<void (*)(int)> exitReport{nullptr};
}  // namespace

void reportExitStatus(void (*report)(int status)) { exitReport.store(report); }

// The exchange hands the report to one caller only, so two threads ending at once, or a report
// that itself comes back here, can't run it twice.
void exitProcess(int status) {
  if (void (*report)(int) = exitReport.exchange(nullptr)) report(status);
  ::_exit(status);
}

void writeStderrLine(std::string_view text, Priority priority) {
  if (!stderrIsJournal()) return writeAll(2, text);
  // The priorities are single digits, so adding to '0' gives the character: warning, 4, becomes
  // '4'.
  writeAll(2, withPriority(text, static_cast<char>('0' + static_cast<int>(priority))));
}

std::string renderMessage(bool exit, int code, bool mono, std::string_view format,
                          const FormatArgs& args, std::string_view sentence) {
  const MessageKind kind = kindOf(code, exit);
  std::string line;
  if (mono) {
    line += kind.prefix;
    line += Sprintf(format, args);
    line += sentence;
    line += '\n';
    return line;
  }
  // For a success this gives "\033[38;5;22;1m", a bold prefix. The 0 in the next sequence drops
  // the bold before the message colour is set.
  line += "\033[";
  line += kind.prefixColor;
  line += ";1m";
  line += kind.prefix;
  line += "\033[0;";
  line += kind.messageColor;
  line += 'm';
  // Colours go into the format before the values do, so a "%s" inside a value is left as it is.
  line += Sprintf(recolour(format, kind.messageColor), args);
  line += sentence;
  line += "\033[0m\n";
  return line;
}

// The nine spaces are the width of "WARNING: " and the other prefixes, so the error starts under
// the message text. The colour is set again before the full stop in case the error's text changed
// it.
std::string errorSentence(const Error& err, bool mono) {
  if (mono) return "\n         Error: " + err.text() + ".";
  return "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196m" + err.text() +
         "\033[38;5;196m.";
}

void OutputError(bool exit, int code, bool mono, std::string_view format, const FormatArgs& args) {
  report(exit, code, mono, format, args, {});
}

bool CheckError(const Error& err, bool exit, int code, bool mono, std::string_view format,
                const FormatArgs& args) {
  if (!err) return false;
  report(exit, code, mono, format, args, errorSentence(err, mono));
  return true;
}

}  // namespace quorvelin
