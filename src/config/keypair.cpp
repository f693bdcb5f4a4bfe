#include "config/keypair.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/format.h"
#include "base/paths.h"

namespace quorvelin {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kSpace = " \t\r";

const char kPasswordIncorrect[] = "x509: decryption password incorrect";

// These deleters let unique_ptr own the OpenSSL objects, so the early returns below need no
// cleanup code.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct CipherDeleter {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct DecoderCtxDeleter {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
struct Pkcs8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using MdPtr = std::unique_ptr<EVP_MD, MdDeleter>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxDeleter>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter>;

// OpenSSL errors raised while decoding are dropped on return, so that a later SSL_get_error on
// the same thread does not see them.
class ErrorQueueMark {
 public:
  ErrorQueueMark() { ERR_set_mark(); }
  // Only errors raised since the mark are dropped; older entries in the thread's queue stay.
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

// ---- PEM text ----

std::string_view takeLine(std::string_view& text) {
  // Without a newline, end is npos: the line takes all that remains and text becomes empty, which
  // ends the loop in parsePemBlock.
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  // The trim also removes the carriage return of CRLF text, which would otherwise spoil the
  // comparison with the END line.
  return trimChars(line, kSpace);
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; white space anywhere is ignored.
bool decodeBase64(std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  uint32_t bits = 0;
  int bitCount = 0;
  size_t symbols = 0;
  size_t padding = 0;
  for (char c : text) {
    if (kSpace.find(c) != std::string_view::npos || c == '\n') continue;
    ++symbols;
    if (c == '=') {
      ++padding;
      continue;
    }
    int value = base64Value(c);
    // Padding may stand only at the end, so a symbol after the first '=' is refused.
    if (value < 0 || padding > 0) return false;
    // Bits already written out are not cleared; the cast below drops them. For "TQ==" the values
    // 19 and 16 give 1232 with 12 bits pending, and 1232 >> 4 is 77, the byte 'M'. The four bits
    // left over are ignored.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out.push_back(static_cast<unsigned char>(bits >> bitCount));
    }
  }
  // Empty text passes with no bytes, which is why decryptLegacyBlock tests for empty data itself.
  return symbols % 4 == 0 && padding <= 2;
}

// Parses the block whose BEGIN line starts text. The first line that starts with dashes ends the
// block and must be its END line: scanning on past it would make a text of many BEGIN lines cost
// time quadratic in its length.
bool parsePemBlock(std::string_view text, PemBlock& block, std::string_view& rest) {
  // takeLine advances this function's own copy of text, so DecodePem can go on from its position
  // after a failure.
  std::string_view line = takeLine(text);
  // The trim may have taken the blank after "BEGIN" with it.
  if (!line.starts_with(kBegin) || !line.ends_with(kDashes)) return false;
  // The blank that ends kBegin keeps the two runs of dashes from overlapping, so at least five
  // characters remain and the subtraction below cannot wrap.
  line.remove_prefix(kBegin.size());
  block.type = std::string(line.substr(0, line.size() - kDashes.size()));
  block.headers.clear();

  std::string endLine = std::string(kEnd) + block.type + std::string(kDashes);
  std::string body;
  bool inHeaders = true;
  while (!text.empty()) {
    line = takeLine(text);
    if (line.starts_with(kDashes)) {
      if (line != endLine) return false;
      // rest and block are written before the base64 is checked, so they mean something only when
      // the result is true.
      rest = text;
      return decodeBase64(body, block.bytes);
    }
    size_t colon = line.find(':');
    if (inHeaders && colon != std::string_view::npos) {
      block.headers.emplace_back(trimChars(line.substr(0, colon), kSpace),
                                 trimChars(line.substr(colon + 1), kSpace));
      continue;
    }
    // The blank line after the headers, or the first base64 line when there are none, ends the
    // header part. A colon after that lands in the body, where decodeBase64 refuses it.
    inHeaders = false;
    body += line;
  }
  return false;
}

// ---- legacy PEM encryption (RFC 1423) ----

struct LegacyCipher {
  std::string_view name;
  // In bytes; also the length the IV must have, as CBC starts from one block.
  size_t blockSize;
};

// Each name serves twice: it is matched against the DEK-Info header, letter case included, and
// then handed to EVP_CIPHER_fetch.
constexpr LegacyCipher kLegacyCiphers[] = {
    {"DES-CBC", 8},      {"DES-EDE3-CBC", 8}, {"AES-128-CBC", 16},
    {"AES-192-CBC", 16}, {"AES-256-CBC", 16},
};

OSSL_LIB_CTX* newLegacyContext() {
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  if (ctx == nullptr) return nullptr;
  // A provider that fails to load only leaves its ciphers unavailable, which the fetch reports.
  OSSL_PROVIDER_load(ctx, "default");
  // Loading a provider by name turns off OpenSSL's automatic fallback to the default one, so both
  // are loaded: AES, triple DES and MD5 come from the default provider.
  OSSL_PROVIDER_load(ctx, "legacy");
  return ctx;
}

// Single DES lives only in the legacy provider. It gets a library context of its own, so the
// TLS contexts of the process keep OpenSSL's default algorithm set. Created once, on first use;
// never freed, as other threads may still decrypt while the process exits.
OSSL_LIB_CTX* legacyContext() {
  // The language makes this initialization thread-safe. A failed creation is remembered as well,
  // and later calls get the same null.
  static OSSL_LIB_CTX* const ctx = newLegacyContext();
  return ctx;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decodeHex(std::string_view text, std::vector<unsigned char>& out) {
  // The loop reads digits in pairs, so an odd count is refused first. Empty text passes with no
  // bytes and is caught by the IV length check in parseDekInfo.
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return true;
}

// "DEK-Info: <cipher>,<IV in hexadecimal>"
Error parseDekInfo(std::string_view dekInfo, const LegacyCipher*& cipher,
                   std::vector<unsigned char>& iv) {
  size_t comma = dekInfo.find(',');
  if (comma == std::string_view::npos || dekInfo.find(',', comma + 1) != std::string_view::npos) {
    return Error(
        Sprintf("x509: malformed DEK-Info header %q: want a cipher name and a "
                "hexadecimal IV separated by a comma",
                {std::string(dekInfo)}));
  }
  // Neither half is trimmed, so a blank after the comma makes the IV fail as not hexadecimal.
  std::string_view name = dekInfo.substr(0, comma);
  std::string_view hexIv = dekInfo.substr(comma + 1);
  const auto* found = std::find_if(std::begin(kLegacyCiphers), std::end(kLegacyCiphers),
                                   [&](const LegacyCipher& c) { return c.name == name; });
  if (found == std::end(kLegacyCiphers)) {
    return Error(Sprintf("x509: unsupported cipher %q in DEK-Info header", {std::string(name)}));
  }
  if (!decodeHex(hexIv, iv)) {
    return Error(
        Sprintf("x509: malformed IV %q in DEK-Info header: not hexadecimal", {std::string(hexIv)}));
  }
  // AES needs 16 bytes, that is 32 digits, and the DES ciphers need 8. The check also guarantees
  // the 8 salt bytes that EVP_BytesToKey reads from the IV.
  if (iv.size() != found->blockSize) {
    return Error(Sprintf("x509: IV in DEK-Info header has %d bytes, %s needs %d",
                         {static_cast<int64_t>(iv.size()), std::string(found->name),
                          static_cast<int64_t>(found->blockSize)}));
  }
  // Points into the static table, so it stays valid after the return.
  cipher = found;
  return Error();
}

// Wipes the derived cipher key on every return path.
struct DerivedKey {
  unsigned char bytes[EVP_MAX_KEY_LENGTH];
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to die.
  ~DerivedKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// CBC decryption without OpenSSL's padding check, which is done by removeFill instead.
Error decryptCbc(const LegacyCipher& cipher, const std::vector<unsigned char>& iv,
                 std::string_view passphrase, const std::vector<unsigned char>& data,
                 std::vector<unsigned char>& plain) {
  std::string name(cipher.name);
  Error unavailable(
      Sprintf("x509: cipher %s is not available in this OpenSSL installation", {name}));
  OSSL_LIB_CTX* ctx = legacyContext();
  if (ctx == nullptr) return unavailable;
  CipherPtr evpCipher(EVP_CIPHER_fetch(ctx, name.c_str(), nullptr));
  MdPtr md5(EVP_MD_fetch(ctx, "MD5", nullptr));
  if (!evpCipher || !md5) return unavailable;

  Error failed(Sprintf("x509: decryption with %s failed", {name}));
  // The key comes from MD5 with an iteration count of 1, chaining digests until the cipher's key
  // length is reached: two 16-byte digests for AES-256. The derived IV is not requested, as the
  // header supplies it.
  DerivedKey key;
  // The salt is the first 8 bytes of the IV, as OpenSSL writes these keys.
  if (EVP_BytesToKey(evpCipher.get(), md5.get(), iv.data(),
                     reinterpret_cast<const unsigned char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), 1, key.bytes, nullptr) <= 0) {
    return failed;
  }
  CipherCtxPtr cipherCtx(EVP_CIPHER_CTX_new());
  // OpenSSL asks for one block of room beyond the input length; the resize at the end cuts the
  // buffer to what was written.
  plain.assign(data.size() + cipher.blockSize, 0);
  int written = 0;
  int finalWritten = 0;
  // The order matters: padding can be switched off only after the cipher is set. Without padding,
  // the final call fails on an incomplete block, which decryptLegacyBlock has already ruled out.
  if (!cipherCtx ||
      EVP_DecryptInit_ex2(cipherCtx.get(), evpCipher.get(), key.bytes, iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipherCtx.get(), 0) != 1 ||
      EVP_DecryptUpdate(cipherCtx.get(), plain.data(), &written, data.data(),
                        static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(cipherCtx.get(), plain.data() + written, &finalWritten) != 1) {
    return failed;
  }
  plain.resize(static_cast<size_t>(written + finalWritten));
  return Error();
}

// RFC 1423 fill: n bytes of value n, 1 <= n <= block size. Wrong fill is what a wrong pass
// phrase leaves behind.
bool removeFill(std::vector<unsigned char>& plain, size_t blockSize) {
  if (plain.empty()) return false;
  // The last byte tells the length of the fill: a block ending in 3, 3, 3 loses three bytes, and a
  // 16-byte block made wholly of 16s disappears.
  size_t fill = plain.back();
  if (fill == 0 || fill > blockSize || fill > plain.size()) return false;
  if (!std::all_of(plain.end() - static_cast<std::ptrdiff_t>(fill), plain.end(),
                   [&](unsigned char b) { return b == fill; })) {
    return false;
  }
  plain.resize(plain.size() - fill);
  return true;
}

Error decryptLegacyBlock(const PemBlock& block, std::string_view dekInfo,
                         std::string_view passphrase, std::vector<unsigned char>& plain) {
  const LegacyCipher* cipher = nullptr;
  std::vector<unsigned char> iv;
  if (Error err = parseDekInfo(dekInfo, cipher, iv)) return err;
  const std::vector<unsigned char>& data = block.bytes;
  // Zero is a multiple of every block size, so the next check would let empty data through.
  if (data.empty()) return Error("x509: encrypted key data is empty");
  if (data.size() % cipher->blockSize != 0) {
    return Error(
        Sprintf("x509: encrypted key data of %d bytes is not a multiple of the %s "
                "block size (%d bytes)",
                {static_cast<int64_t>(data.size()), std::string(cipher->name),
                 static_cast<int64_t>(cipher->blockSize)}));
  }
  // decryptCbc passes lengths to OpenSSL as int; the block of headroom matches the extra room in
  // its output buffer.
  if (data.size() > static_cast<size_t>(INT_MAX) - cipher->blockSize) {
    return Error("x509: encrypted key data is too large");
  }
  if (Error err = decryptCbc(*cipher, iv, passphrase, data, plain)) return err;
  // A wrong pass phrase can leave valid fill by chance, roughly once in 256 tries; the failure
  // then normally shows up in parsePrivateKey.
  if (!removeFill(plain, cipher->blockSize)) return Error(kPasswordIncorrect);
  return Error();
}

// ---- certificate pair ----

// The first block of the key text, decrypted when needed. The key bytes are wiped when done.
struct KeyBlock {
  bool found = false;
  std::string type;
  std::vector<unsigned char> der;

  KeyBlock() = default;
  // Copying is disabled so that the key bytes do not end up in a second buffer.
  KeyBlock(const KeyBlock&) = delete;
  KeyBlock& operator=(const KeyBlock&) = delete;
  ~KeyBlock() { OPENSSL_cleanse(der.data(), der.size()); }
};

// PKCS #8's encrypted form, what `openssl genpkey -aes256` writes: its own key derivation and
// cipher, named inside it. A wrong pass phrase reads as the legacy form's, so that the prompt
// asks again.
Error decryptPkcs8Block(const PemBlock& block, std::string_view passphrase, KeyBlock& key) {
  const unsigned char* p = block.bytes.data();
  const std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sealed(
      d2i_X509_SIG(nullptr, &p, static_cast<long>(block.bytes.size())), &X509_SIG_free);
  if (!sealed || p != block.bytes.data() + block.bytes.size()) {
    return Error("x509: failed to parse encrypted private key");
  }
  const Pkcs8Ptr info(
      PKCS8_decrypt(sealed.get(), passphrase.data(), static_cast<int>(passphrase.size())));
  if (!info) return Error(kPasswordIncorrect);
  unsigned char* der = nullptr;
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (size <= 0) return Error("x509: failed to parse encrypted private key");
  key.der.assign(der, der + size);
  OPENSSL_clear_free(der, static_cast<size_t>(size));
  key.type = "PRIVATE KEY";
  return Error();
}

Error readKeyBlock(std::string_view keyPem, std::string_view passphrase, KeyBlock& key) {
  PemBlock block;
  std::string_view rest;
  if (!DecodePem(keyPem, block, rest)) return Error();
  key.found = true;
  key.type = block.type;
  if (const std::string* dekInfo = block.header("DEK-Info")) {
    return decryptLegacyBlock(block, *dekInfo, passphrase, key.der);
  }
  if (block.type == "ENCRYPTED PRIVATE KEY") return decryptPkcs8Block(block, passphrase, key);
  key.der = std::move(block.bytes);
  return Error();
}

Error missingBlockError(std::string_view wanted, std::string_view input,
                        const std::vector<std::string>& skippedTypes) {
  // No skipped types means the input held no readable block at all; otherwise the message lists
  // what was there instead.
  if (skippedTypes.empty()) {
    return Error(Sprintf("tls: failed to find any PEM data in %s input", {std::string(input)}));
  }
  std::string found;
  for (const std::string& type : skippedTypes) {
    if (!found.empty()) found += ", ";
    found += quoteText(type);
  }
  return Error(Sprintf("tls: found no %s block in %s input, only: %s",
                       {std::string(wanted), std::string(input), found}));
}

void noteSkipped(std::vector<std::string>& skippedTypes, const std::string& type) {
  // Each type is kept once, in the order first seen, so a long bundle does not repeat itself in
  // the message.
  if (std::find(skippedTypes.begin(), skippedTypes.end(), type) == skippedTypes.end()) {
    skippedTypes.push_back(type);
  }
}

X509Ptr parseCertificate(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed, so p short of the end means trailing bytes, which are
  // refused.
  if (!cert || p != der.data() + der.size()) return nullptr;
  return cert;
}

Error parseChain(std::string_view certPem, X509Ptr& leaf, X509StackPtr& extraChain) {
  extraChain.reset(sk_X509_new_null());
  if (!extraChain) return Error("tls: out of memory");
  std::vector<std::string> skippedTypes;
  int64_t count = 0;
  PemBlock block;
  std::string_view rest = certPem;
  // DecodePem takes its text by value, so rest can be both input and output.
  while (DecodePem(rest, block, rest)) {
    if (block.type != "CERTIFICATE") {
      noteSkipped(skippedTypes, block.type);
      continue;
    }
    // Counts certificates only, from 1, so skipped blocks do not shift the number in the error
    // message.
    ++count;
    X509Ptr cert = parseCertificate(block.bytes);
    if (!cert) {
      return Error(
          Sprintf("tls: failed to parse certificate %d of the certificate input", {count}));
    }
    // The first certificate becomes the leaf and later ones keep their order, so leaf must be null
    // on entry. The stack stores the bare pointer, hence the release only after a successful push;
    // until then cert still frees it.
    if (!leaf) {
      leaf = std::move(cert);
    } else if (sk_X509_push(extraChain.get(), cert.get()) > 0) {
      cert.release();  // now owned by the stack
    } else {
      return Error("tls: out of memory");
    }
  }
  if (!leaf) return missingBlockError("CERTIFICATE", "certificate", skippedTypes);
  return Error();
}

bool isPrivateKeyType(std::string_view type) {
  // The blank before PRIVATE admits labels such as "RSA PRIVATE KEY" but not a word that merely
  // ends in these letters.
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// PKCS #1 RSA or SEC 1 EC: the key type's own structure.
EvpPkeyPtr decodeTypeSpecific(const std::vector<unsigned char>& der, const char* keyType) {
  EVP_PKEY* raw = nullptr;
  DecoderCtxPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", keyType,
                                                      EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder) return nullptr;
  const unsigned char* data = der.data();
  size_t left = der.size();
  bool decoded = OSSL_DECODER_from_data(decoder.get(), &data, &left) == 1;
  // Ownership is taken before the checks, so a key decoded from input with bytes left over is
  // still freed.
  EvpPkeyPtr key(raw);
  if (!decoded || left != 0) return nullptr;
  return key;
}

// Unencrypted PKCS #8 only: this form never asks for a pass phrase.
EvpPkeyPtr decodePkcs8(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != der.data() + der.size()) return nullptr;
  // The new key does not depend on info, which is freed on return.
  return EvpPkeyPtr(EVP_PKCS82PKEY(info.get()));
}

Error parsePrivateKey(const KeyBlock& block, EvpPkeyPtr& key) {
  if (!block.found) return missingBlockError("PRIVATE KEY", "key", {});
  if (!isPrivateKeyType(block.type)) return missingBlockError("PRIVATE KEY", "key", {block.type});
  // The label does not select the decoder; the three forms are tried in turn until one accepts the
  // bytes. Errors from failed attempts are discarded by the mark in X509KeyPair.
  key = decodeTypeSpecific(block.der, "RSA");
  if (!key) key = decodePkcs8(block.der);
  if (!key) key = decodeTypeSpecific(block.der, "EC");
  if (!key) return Error("tls: failed to parse private key");
  // PKCS #8 can wrap other kinds of key too, so the type is checked after decoding.
  int id = EVP_PKEY_get_base_id(key.get());
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
    const char* name = EVP_PKEY_get0_type_name(key.get());
    return Error(Sprintf("tls: unsupported private key type %s, want RSA, ECDSA or Ed25519",
                         {std::string(name != nullptr ? name : "unknown")}));
  }
  return Error();
}

Error buildPair(std::string_view certPem, const KeyBlock& keyBlock, CertificatePair& pair) {
  X509Ptr leaf;
  X509StackPtr extraChain;
  if (Error err = parseChain(certPem, leaf, extraChain)) return err;
  EvpPkeyPtr key;
  if (Error err = parsePrivateKey(keyBlock, key)) return err;
  // The key must belong to the leaf, so a bundle that lists an issuer first fails here.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return Error("tls: private key does not match public key");
  }
  pair = CertificatePair(std::move(leaf), std::move(extraChain), std::move(key));
  return Error();
}

}  // namespace

const std::string* PemBlock::header(std::string_view name) const {
  for (const auto& [headerName, value] : headers) {
    // Names match with letter case, and the first of several equal headers wins. The pointer
    // refers into headers and is valid only while they stay unchanged.
    if (headerName == name) return &value;
  }
  return nullptr;
}

bool DecodePem(std::string_view text, PemBlock& block, std::string_view& rest) {
  // A broken block does not end the search: it resumes right after that BEGIN mark, so a good
  // block further on is still found.
  for (size_t pos = text.find(kBegin); pos != std::string_view::npos;
       pos = text.find(kBegin, pos + kBegin.size())) {
    bool atLineStart = pos == 0 || text[pos - 1] == '\n';
    if (atLineStart && parsePemBlock(text.substr(pos), block, rest)) return true;
  }
  return false;
}

std::vector<X509*> CertificatePair::chain() const {
  // The result holds borrowed pointers, leaf first: callers must not free them or use them after
  // this pair is gone.
  std::vector<X509*> certs;
  if (empty()) return certs;
  certs.push_back(leaf_.get());
  for (int i = 0; i < sk_X509_num(extraChain_.get()); ++i) {
    certs.push_back(sk_X509_value(extraChain_.get(), i));
  }
  return certs;
}

Error X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase,
                  CertificatePair& pair) {
  pair = CertificatePair();
  ErrorQueueMark mark;
  KeyBlock keyBlock;
  // The key is read before the certificates, so a wrong pass phrase is reported ahead of any
  // certificate error.
  if (Error err = readKeyBlock(keyPem, passphrase, keyBlock)) return err;
  return buildPair(certPem, keyBlock, pair);
}

}  // namespace quorvelin
