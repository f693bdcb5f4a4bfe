#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <memory>

namespace quorvelin {

// The write side of a TLS connection over a socket's descriptor. While a batch is open it
// gathers the records the library writes, so that the records of one write leave in one send;
// records written while no batch is open (an alert, a KeyUpdate answer during a read) go to the
// socket at once, like the library's socket BIO. The batch's buffer is borrowed only while a
// batch is open, so that an idle connection holds none.
class WriteBatch {
 public:
  enum class Sent { all, wouldBlock, failure };

  // A BIO that owns a fresh WriteBatch over the descriptor (left open when the BIO goes), or
  // null when the library cannot make one.
  static BIO* newBio(int fd);
  // The batch of a BIO made by newBio.
  static WriteBatch& of(BIO* bio);

  // From here until close() the library's records are gathered for sendHeld().
  void open();
  // Gives the buffer back; whatever was not sent is dropped.
  void close() noexcept;
  bool holdsBytes() const { return sent_ < held_; }
  // Sends what is gathered, as far as the socket takes it; errno tells a failure.
  Sent sendHeld();

 private:
  explicit WriteBatch(int fd) : fd_(fd) {}
  // Takes what fits into an open batch, or writes straight to the socket. Zero means: retry once
  // the batch is sent or the socket takes more.
  long write(const char* data, size_t size);

  static BIO_METHOD* method();
  static int bioWrite(BIO* bio, const char* data, size_t size, size_t* written);
  static long bioControl(BIO* bio, int command, long number, void* pointer);
  static int bioDestroy(BIO* bio);

  int fd_;
  std::unique_ptr<char[]> buffer_;
  size_t held_ = 0;
  size_t sent_ = 0;
};

}  // namespace quorvelin
