/*
 * Drives the pass phrase prompt over pipes, a file, /dev/null and pseudo terminals, checking the
 * text, the error, the output and whether terminal echo is back on. Descriptors have owning
 * wrappers because many checks depend on closing a pipe's write end at the right moment: a reader
 * sees end of file only when no writer is left. PromptTest holds one output pipe for a test, which
 * is read after the prompts are over. Where typing has to happen while a prompt waits, a second
 * thread is used. The last test covers the white-space trimming on its own.
 */
#include "config/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/unicode_trim.h"
#include "support/captured_stderr.h"

namespace quorvelin {
namespace {

// Sole owner of a descriptor, with -1 for none. Declaring the move operations removes the copy
// operations, so two objects cannot close the same descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  // The source is emptied before the old descriptor is closed, so moving an object onto itself
  // keeps its descriptor: release leaves -1 behind, reset finds nothing to close and stores the
  // number again.
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// EXPECT is used because the ASSERT macros return without a value and so do not compile in a
// function that returns one.
Pipe makePipe() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0) << strerror(errno);
  return {Fd(fds[0]), Fd(fds[1])};
}

// One write may take only part of the text, hence the loop. On a pipe with no reader at work yet,
// the text has to fit the pipe's capacity or the call blocks; the longest one here, about 12 KB,
// is below the usual 64 KiB on Linux.
void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    ASSERT_GT(written, 0) << strerror(errno);
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// Everything left in a descriptor whose writing side is closed.
std::string readAll(int fd) {
  std::string text;
  char buffer[1024];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(got));
  return text;
}

// The timeout of 0 makes poll answer at once, so this tells whether input is waiting now and does
// not wait for it.
bool readable(int fd) {
  pollfd wanted{fd, POLLIN, 0};
  return ::poll(&wanted, 1, 0) == 1 && (wanted.revents & POLLIN) != 0;
}

// The prompt's output side: a pipe whose text is read once the call is over.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override { writer_ = makePipe(); }
  // Closing the write end first is what lets readAll reach end of file. Call it after the last
  // prompt of a test, because writer() yields -1 from then on.
  std::string written() {
    writer_.write.reset();
    return readAll(writer_.read.get());
  }
  int writer() const { return writer_.write.get(); }

 private:
  Pipe writer_;
};

struct PtyPair {
  Fd master;
  Fd slave;
};

// Bytes written to the master arrive as typed input on the slave, and echo from the slave can be
// read back on the master. The slave can be opened only after grantpt and unlockpt, and O_NOCTTY
// keeps the pair from becoming the test process's controlling terminal.
PtyPair openPty() {
  PtyPair pty;
  pty.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY));
  EXPECT_GE(pty.master.get(), 0) << strerror(errno);
  EXPECT_EQ(::grantpt(pty.master.get()), 0) << strerror(errno);
  EXPECT_EQ(::unlockpt(pty.master.get()), 0) << strerror(errno);
  pty.slave = Fd(::open(::ptsname(pty.master.get()), O_RDWR | O_NOCTTY));
  EXPECT_GE(pty.slave.get(), 0) << strerror(errno);
  return pty;
}

bool echoOn(int terminal) {
  termios settings{};
  EXPECT_EQ(::tcgetattr(terminal, &settings), 0) << strerror(errno);
  return (settings.c_lflag & ECHO) != 0;
}

// Waits for the prompt to switch echo off; the limit only keeps a broken build from hanging.
bool waitForEchoOff(int terminal) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (echoOn(terminal)) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(PromptLines, FromPipe) {
  struct Case {
    std::string name;
    std::string prompt;
    std::string input;
    std::string text;
    std::string error;
  };
  // White space goes from both ends and stays inside, and the carriage return goes as part of the
  // ending. Input that ends before a newline gives both results at once: "  tail " returns "tail"
  // together with the error EOF.
  const Case cases[] = {
      {"spaces around", "Enter key.pem pass phrase: ", "  secret  phrase \t\n", "secret  phrase",
       ""},
      {"empty prompt", "", "phrase\n", "phrase", ""},
      {"carriage return", "p: ", "phrase\r\n", "phrase", ""},
      {"unicode spaces", "p: ", "\xC2\xA0\xE3\x80\x80ph\xE2\x80\x83rase\xE2\x80\xA9\n",
       "ph\xE2\x80\x83rase", ""},
      {"empty line", "p: ", "\n", "", ""},
      {"no newline", "p: ", "  tail ", "tail", "EOF"},
      {"empty input", "p: ", "", "", "EOF"},
  };
  for (const Case& c : cases) {
    Pipe writer = makePipe();
    Pipe input = makePipe();
    writeText(input.write.get(), c.input);
    // Without this close, the rows that have no newline would wait for more input forever.
    input.write.reset();
    // The old content shows that the call replaces the text even when there is nothing to return,
    // as in the "empty input" row.
    std::string text = "stale";
    const Error err = GetPassword(c.prompt, writer.write.get(), text, input.read.get());
    writer.write.reset();
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(err.text(), c.error) << c.name;
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty()) << c.name;
    // A newline follows the prompt in every row, also on EOF, because the user's own newline does
    // not show while echo is off.
    EXPECT_EQ(readAll(writer.read.get()), c.prompt + "\n") << c.name;
  }
}

TEST_F(PromptTest, LinesLongerThanTheReadBuffer) {
  // The lengths lie on both sides of 4096 and go beyond several multiples of it. With the leading
  // space, the phrase of 4095 bytes ends exactly at byte 4096. The angle brackets at the ends
  // reveal a piece lost at either side, which a run of equal letters could show only by its
  // length.
  for (const size_t length : {4095, 4096, 4097, 3 * 4096 + 17}) {
    const std::string phrase = "<" + std::string(length - 2, 'x') + ">";
    Pipe input = makePipe();
    writeText(input.write.get(), " " + phrase + " \nnext\n");
    input.write.reset();
    std::string text;
    EXPECT_FALSE(GetPassword("", writer(), text, input.read.get())) << length;
    EXPECT_EQ(text, phrase) << length;
  }
}

TEST_F(PromptTest, LongLineEndingWithoutNewline) {
  const std::string phrase(2 * 4096 + 5, 'y');
  Pipe input = makePipe();
  writeText(input.write.get(), phrase);
  input.write.reset();
  std::string text;
  EXPECT_EQ(GetPassword("", writer(), text, input.read.get()).text(), "EOF");
  EXPECT_EQ(text, phrase);
}

// One prompt per key: each call takes its own line and leaves the rest for the next one.
TEST_F(PromptTest, EachCallTakesOneLine) {
  Pipe piped = makePipe();
  writeText(piped.write.get(), "first\nsecond\n");
  piped.write.reset();

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Written through the descriptor and not through stdio, so no text sits in a stream buffer and
  // moving the shared file offset back to 0 is enough to read it.
  writeText(::fileno(file), "first\nsecond\n");
  ::lseek(::fileno(file), 0, SEEK_SET);

  // A pipe cannot be rewound and a file can, yet both must leave the second line in place. A call
  // that read ahead and dropped the surplus would make the second call end with EOF.
  for (const int input : {piped.read.get(), ::fileno(file)}) {
    std::string first, second, third;
    EXPECT_FALSE(GetPassword("", writer(), first, input));
    EXPECT_FALSE(GetPassword("", writer(), second, input));
    EXPECT_EQ(GetPassword("", writer(), third, input).text(), "EOF");
    EXPECT_EQ(first, "first");
    EXPECT_EQ(second, "second");
    EXPECT_EQ(third, "");
  }
  std::fclose(file);
}

TEST_F(PromptTest, PipeRunsNoStty) {
  Pipe input = makePipe();
  writeText(input.write.get(), "phrase\n");
  input.write.reset();
  // stty complains on standard error when its input is no terminal, so an empty capture stands for
  // no stty having run. The capture has to begin before the prompt does.
  CapturedStderr errors;
  std::string text;
  const Error err = GetPassword("p: ", writer(), text, input.read.get());
  EXPECT_EQ(errors.text(), "");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(text, "phrase");
}

// Standard input under a service manager: a character device, but no terminal, so no stty runs
// (which would only complain into the journal).
TEST_F(PromptTest, NullDeviceRunsNoSttyAndEndsAtOnce) {
  Fd null(::open("/dev/null", O_RDONLY));
  ASSERT_GE(null.get(), 0);
  CapturedStderr errors;
  std::string text = "stale";
  const Error err = GetPassword("p: ", writer(), text, null.get());
  EXPECT_EQ(errors.text(), "");
  EXPECT_EQ(err.text(), "EOF");
  EXPECT_EQ(text, "");
  EXPECT_EQ(written(), "p: \n");
}

TEST_F(PromptTest, TerminalReadsWithEchoOff) {
  PtyPair pty = openPty();
  ASSERT_TRUE(echoOn(pty.slave.get()));

  std::string text;
  Error err;
  std::thread prompt(
      [&] { err = GetPassword("Enter k.pem pass phrase: ", writer(), text, pty.slave.get()); });
  const bool switchedOff = waitForEchoOff(pty.slave.get());
  // A line is sent even when echo never went off; otherwise the prompt would keep waiting and the
  // join below would hang.
  writeText(pty.master.get(), switchedOff ? "  typed phrase \n" : "\n");
  prompt.join();

  // Checked only after the join, since leaving the test with a joinable thread would terminate the
  // process. The join also makes it correct to read err and text here.
  ASSERT_TRUE(switchedOff);
  EXPECT_FALSE(readable(pty.master.get())) << "the typed line was echoed";
  EXPECT_TRUE(echoOn(pty.slave.get()));
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(text, "typed phrase");
  EXPECT_EQ(written(), "Enter k.pem pass phrase: \n");
}

// Without line editing a terminal read can hand over any number of bytes.
TEST_F(PromptTest, RawTerminalLineLongerThanTheReadBuffer) {
  PtyPair pty = openPty();
  termios settings{};
  ASSERT_EQ(::tcgetattr(pty.slave.get(), &settings), 0);
  ::cfmakeraw(&settings);
  // Raw mode also switches off the line editing that limits a typed line to 4096 bytes on Linux,
  // so the phrase of 3 * 4096 + 100 = 12388 bytes can pass.
  ASSERT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &settings), 0);

  const std::string phrase(3 * 4096 + 100, 'z');
  // Typing gets its own thread so that a write which fills the terminal's queue can wait while the
  // prompt drains it.
  std::thread typist([&] { writeText(pty.master.get(), phrase + "\n"); });
  std::string text;
  const Error err = GetPassword("", writer(), text, pty.slave.get());
  typist.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(text, phrase);
}

TEST_F(PromptTest, ReadErrorWinsAndEchoComesBack) {
  PtyPair pty = openPty();
  const std::string name = ::ptsname(pty.master.get());
  // Reading from a write-only descriptor fails with EBADF although it does refer to a terminal.
  // Echo is a setting of the terminal and not of one descriptor, so its return can be checked
  // through pty.slave.
  Fd writeOnly(::open(name.c_str(), O_WRONLY | O_NOCTTY));
  ASSERT_GE(writeOnly.get(), 0);

  std::string text;
  const Error err = GetPassword("p: ", writer(), text, writeOnly.get());
  EXPECT_EQ(err.sysErrno(), EBADF) << err.text();
  EXPECT_EQ(err.text(), "read standard input: bad file descriptor");
  EXPECT_TRUE(echoOn(pty.slave.get()));
  EXPECT_EQ(written(), "p: \n");
}

TEST_F(PromptTest, MissingSttyReturnsWithoutReading) {
  PtyPair pty = openPty();
  writeText(pty.master.get(), "typed\n");

  std::string text = "stale";
  const Error err =
      getPasswordWithStty("/nonexistent/stty", "p: ", writer(), text, pty.slave.get());
  EXPECT_EQ(err.text(), "start /nonexistent/stty: no such file or directory");
  EXPECT_EQ(text, "");
  EXPECT_EQ(written(), "p: \n");
  char buffer[16];
  // The six bytes are "typed" and its newline, still waiting in the terminal because the prompt
  // gave up before reading.
  EXPECT_EQ(::read(pty.slave.get(), buffer, sizeof buffer), 6) << "the typed line was consumed";
}

TEST_F(PromptTest, ClosedStandardInput) {
  // Closing descriptor 0 affects the whole process, so a duplicate is kept and put back before the
  // first assertion on the result; a failing check then cannot leave later tests without standard
  // input.
  Fd saved(::dup(0));
  ASSERT_GE(saved.get(), 0);
  ::close(0);
  std::string text = "stale";
  const Error err = GetPassword("p: ", writer(), text);
  ::dup2(saved.get(), 0);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.sysErrno(), EBADF) << err.text();
  EXPECT_EQ(text, "");
  EXPECT_EQ(written(), "p: \n");
}

TEST(TrimUnicodeSpace, Ends) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Trimming works on whole characters: in the last row the lone bytes at both ends are no white
  // space, so they stay and shield the plain spaces behind them.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},
      // Neighbours of the white-space characters are text.
      {"\xE2\x80\x8B"
       "x\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x\xE2\x80\x8B"},
      {"\xC2\xA1x\xE2\x81\xA0", "\xC2\xA1x\xE2\x81\xA0"},
      // A stray lead byte before a space stays; the space after it goes.
      {"x\xE2\xC2\xA0", "x\xE2"},
      {"\x80 x \xA0", "\x80 x \xA0"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the bytes that would be invisible or invalid in the failure message.
    EXPECT_EQ(trimUnicodeSpace(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace quorvelin
