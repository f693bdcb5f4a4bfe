/*
 * Reads the facts for choosing a certificate out of the raw hello. extension hands out views into
 * the library's bytes, and Reader consumes such views from the front with bounds checks, while
 * numberList and hostName turn them into values. An absent extension is an empty view, which fails
 * the length check in list just as a malformed one does, so both end in the same empty result.
 */
#include "tls/client_hello.h"

#include <algorithm>
#include <cstddef>

namespace quorvelin {

namespace {

// Reads one extension, or a length-prefixed list inside it, from the front.
struct Reader {
  const unsigned char* data = nullptr;
  size_t size = 0;

  bool take(size_t count, Reader& taken) {
    // A failed take consumes nothing.
    if (count > size) return false;
    taken = {data, count};
    data += count;
    size -= count;
    return true;
  }
  bool number(size_t width, size_t& value) {
    Reader digits;
    if (!take(width, digits)) return false;
    value = 0;
    // The first byte is the most significant: 0x01 0x02 gives 1 << 8 | 2 = 258.
    for (size_t i = 0; i < width; ++i) value = value << 8 | digits.data[i];
    return true;
  }
  // A list that fills the rest exactly, after its length in lengthWidth bytes.
  bool list(size_t lengthWidth, Reader& items) {
    size_t length = 0;
    // number has already consumed the length, so size is what follows it: a length of 4 passes
    // with four bytes left and fails with five.
    return number(lengthWidth, length) && length == size && take(length, items);
  }
};

Reader extension(SSL* ssl, unsigned int type) {
  Reader bytes;
  if (SSL_client_hello_get0_ext(ssl, type, &bytes.data, &bytes.size) != 1) return {};
  return bytes;
}

std::vector<uint16_t> numbers(Reader items) {
  std::vector<uint16_t> values;
  // Half a value at the end makes the whole list malformed, so none of it is used.
  if (items.size % 2 != 0) return values;
  for (size_t at = 0; at < items.size; at += 2) {
    values.push_back(static_cast<uint16_t>(items.data[at] << 8 | items.data[at + 1]));
  }
  return values;
}

// The 16-bit values of a list extension whose length takes lengthWidth bytes.
std::vector<uint16_t> numberList(SSL* ssl, unsigned int type, size_t lengthWidth) {
  Reader bytes = extension(ssl, type);
  Reader items;
  if (!bytes.list(lengthWidth, items)) return {};
  return numbers(items);
}

std::string hostName(SSL* ssl) {
  Reader bytes = extension(ssl, TLSEXT_TYPE_server_name);
  Reader entries;
  if (!bytes.list(2, entries)) return {};
  while (entries.size > 0) {
    size_t type = 0;
    size_t length = 0;
    Reader name;
    if (!entries.number(1, type) || !entries.number(2, length) || !entries.take(length, name)) {
      return {};
    }
    // Entries of other types are skipped and the first host name wins.
    if (type == TLSEXT_NAMETYPE_host_name) {
      return std::string(reinterpret_cast<const char*>(name.data), name.size);
    }
  }
  return {};
}

bool negotiatesTls13(SSL* ssl) {
  const long highest = SSL_get_max_proto_version(ssl);
  // A highest version of 0 means that no limit is set, so it must not be compared with TLS 1.3.
  if ((highest != 0 && highest < TLS1_3_VERSION) || (SSL_get_options(ssl) & SSL_OP_NO_TLSv1_3)) {
    return false;
  }
  // The client's version list has a one-byte length, unlike the two-byte lengths of the other
  // lists read here.
  const std::vector<uint16_t> versions = numberList(ssl, TLSEXT_TYPE_supported_versions, 1);
  return std::find(versions.begin(), versions.end(), TLS1_3_VERSION) != versions.end();
}

bool enabled(SSL* ssl, const SSL_CIPHER* cipher) {
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(ciphers, i)) == SSL_CIPHER_get_id(cipher)) {
      return true;
    }
  }
  return false;
}

void readSuites(SSL* ssl, ClientHello& hello) {
  const unsigned char* suites = nullptr;
  const size_t size = SSL_client_hello_get0_ciphers(ssl, &suites);
  // An SSLv2-format hello lists three bytes per suite, the TLS ones with a leading zero.
  const size_t width = SSL_client_hello_isv2(ssl) == 1 ? 3 : 2;
  for (size_t at = 0; at + width <= size; at += width) {
    if (width == 3 && suites[at] != 0) continue;
    // The last two bytes of an entry identify the suite: offset 0 for width 2, offset 1 for width
    // 3.
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, suites + at + width - 2);
    if (cipher == nullptr || !enabled(ssl, cipher)) continue;
    // TLS 1.3 suites name no kind of key, so they set neither flag.
    const int auth = SSL_CIPHER_get_auth_nid(cipher);
    hello.rsaSuite = hello.rsaSuite || auth == NID_auth_rsa;
    hello.ecdsaSuite = hello.ecdsaSuite || auth == NID_auth_ecdsa;
  }
}

}  // namespace

ClientHello readClientHello(SSL* ssl) {
  ClientHello hello;
  hello.serverName = hostName(ssl);
  hello.tls13 = negotiatesTls13(ssl);
  hello.schemes = numberList(ssl, TLSEXT_TYPE_signature_algorithms, 2);
  hello.groups = numberList(ssl, TLSEXT_TYPE_supported_groups, 2);
  readSuites(ssl, hello);
  return hello;
}

}  // namespace quorvelin
