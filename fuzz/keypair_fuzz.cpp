#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/keypair.h"

namespace {

// The input is "<certificate text>\0<key text>\0<pass phrase>": PEM text holds no NUL byte.
std::string_view nextPart(std::string_view& input) {
  const size_t end = input.find('\0');
  const std::string_view part = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return part;
}

// Every block found leaves a shorter rest, which is the end of the text.
void decodeAllBlocks(std::string_view text) {
  quorvelin::PemBlock block;
  std::string_view rest = text;
  for (std::string_view before = rest; quorvelin::DecodePem(before, block, rest); before = rest) {
    if (rest.size() >= before.size() || !text.ends_with(rest)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view certPem = nextPart(input);
  const std::string_view keyPem = nextPart(input);
  const std::string_view passphrase = input;

  decodeAllBlocks(certPem);
  decodeAllBlocks(keyPem);
  quorvelin::CertificatePair pair;
  const quorvelin::Error err = quorvelin::X509KeyPair(certPem, keyPem, passphrase, pair);
  // A pair comes whole with its matching key, or not at all and with a reason.
  if (static_cast<bool>(err) != pair.empty()) std::abort();
  if (err && err.text().empty()) std::abort();
  if (!err && X509_check_private_key(pair.leaf(), pair.key()) != 1) std::abort();
  // Left on the thread's queue, an error would be taken for a later TLS call's failure.
  if (ERR_peek_error() != 0) std::abort();
  return 0;
}
