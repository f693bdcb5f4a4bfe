#include "config/keypair.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certs.h"

namespace quorvelin {
namespace {

const char kPasswordIncorrect[] = "x509: decryption password incorrect";
const char kUnparsableKey[] = "tls: failed to parse private key";

struct CipherDeleter {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct LibCtxDeleter {
  void operator()(OSSL_LIB_CTX* ctx) const { OSSL_LIB_CTX_free(ctx); }
};
struct ProviderDeleter {
  void operator()(OSSL_PROVIDER* provider) const { OSSL_PROVIDER_unload(provider); }
};
struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, LibCtxDeleter>;
using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, ProviderDeleter>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

class KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test's own context for the single-DES writer, apart from the code under test.
    legacyContext_.reset(OSSL_LIB_CTX_new());
    defaultProvider_.reset(OSSL_PROVIDER_load(legacyContext_.get(), "default"));
    legacyProvider_.reset(OSSL_PROVIDER_load(legacyContext_.get(), "legacy"));
    rsa_ = makeIdentity("RSA", {"RSA test"});
    ec_ = makeIdentity("EC", {"EC test"});
    ed25519_ = makeIdentity("ED25519", {"ED25519 test"});
    ed448_ = makeIdentity("ED448", {"ED448 test"});
    otherRsaKey_ = generateKey("RSA");
  }

  static void TearDownTestSuite() {
    rsa_ = {};
    ec_ = {};
    ed25519_ = {};
    ed448_ = {};
    otherRsaKey_.reset();
    legacyProvider_.reset();
    defaultProvider_.reset();
    legacyContext_.reset();
  }

  static CipherPtr cipher(const std::string& name) {
    CipherPtr found(EVP_CIPHER_fetch(legacyContext_.get(), name.c_str(), nullptr));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  // Encrypts plain, whose fill bytes the caller chooses, the way OpenSSL's traditional key
  // writer does, with a fixed IV so that every outcome is repeatable.
  static std::string legacyPem(const std::string& cipherName, const std::string& passphrase,
                               const Bytes& plain) {
    CipherPtr evpCipher = cipher(cipherName);
    Bytes iv(static_cast<size_t>(EVP_CIPHER_get_iv_length(evpCipher.get())));
    std::string hexIv;
    for (size_t i = 0; i < iv.size(); ++i) {
      iv[i] = static_cast<unsigned char>(i * 37 + 11);
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02X", iv[i]);
      hexIv += digits;
    }
    unsigned char key[EVP_MAX_KEY_LENGTH];
    EXPECT_GT(EVP_BytesToKey(evpCipher.get(), EVP_md5(), iv.data(),
                             reinterpret_cast<const unsigned char*>(passphrase.data()),
                             static_cast<int>(passphrase.size()), 1, key, nullptr),
              0);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    Bytes encrypted(plain.size() + 32);
    int written = 0;
    int finalWritten = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), evpCipher.get(), key, iv.data(), nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), encrypted.data(), &written, plain.data(),
                                static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), encrypted.data() + written, &finalWritten), 1);
    encrypted.resize(static_cast<size_t>(written + finalWritten));
    return pemText("RSA PRIVATE KEY",
                   {"Proc-Type: 4,ENCRYPTED", "DEK-Info: " + cipherName + "," + hexIv}, encrypted);
  }

  static void expectPairOf(const CertificatePair& pair, const Identity& identity) {
    ASSERT_FALSE(pair.empty());
    EXPECT_EQ(X509_cmp(pair.leaf(), identity.cert.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(pair.key(), identity.key.get()), 1);
    EXPECT_EQ(sk_X509_num(pair.extraChain()), 0);
  }

  static inline LibCtxPtr legacyContext_;
  static inline ProviderPtr defaultProvider_;
  static inline ProviderPtr legacyProvider_;
  static inline Identity rsa_;
  static inline Identity ec_;
  static inline Identity ed25519_;
  static inline Identity ed448_;
  static inline EvpPkeyPtr otherRsaKey_;
};

// First in the file, so that with a filter on this suite the first single-DES decryption of the
// process, which loads the legacy provider, happens on many threads at once.
TEST_F(KeyPairTest, ServesManyThreadsAtOnce) {
  const std::string desKey = traditionalPem(rsa_.key.get(), cipher("DES-CBC").get(), "secret");
  const std::string aesKey = traditionalPem(ec_.key.get(), cipher("AES-256-CBC").get(), "secret");
  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        bool des = (t + round) % 2 == 0;
        CertificatePair pair;
        Error err =
            X509KeyPair(des ? rsa_.certPem : ec_.certPem, des ? desKey : aesKey, "secret", pair);
        if (err || pair.empty()) errors[t].push_back(err.text());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(errors[t].empty()) << "thread " << t << ": " << errors[t].front();
  }
}

TEST_F(KeyPairTest, BuildsPairFromEachKeyForm) {
  struct Case {
    std::string name;
    const Identity& identity;
    std::string keyPem;
  };
  const std::string rsaPkcs8 = pkcs8Pem(rsa_.key.get());
  const Case cases[] = {
      {"PKCS #1 RSA", rsa_, traditionalPem(rsa_.key.get())},
      {"PKCS #8 RSA", rsa_, rsaPkcs8},
      {"SEC 1 EC", ec_, traditionalPem(ec_.key.get())},
      {"PKCS #8 EC", ec_, pkcs8Pem(ec_.key.get())},
      {"PKCS #8 Ed25519", ed25519_, pkcs8Pem(ed25519_.key.get())},
      {"text before the key skipped, blocks after it ignored", rsa_,
       "key of the test server\n" + rsaPkcs8 + "trailing words\n" + traditionalPem(ec_.key.get())},
      {"CRLF line ends", rsa_, replaceAll(rsaPkcs8, "\n", "\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificatePair pair;
    Error err = X509KeyPair(c.identity.certPem, c.keyPem, "", pair);
    EXPECT_FALSE(err) << err.text();
    expectPairOf(pair, c.identity);
  }
}

TEST_F(KeyPairTest, DecryptsLegacyKeysWrittenByOpenSSL) {
  struct Case {
    std::string cipher;
    const Identity& identity;
    std::string passphrase;
  };
  const Case cases[] = {
      {"DES-CBC", rsa_, "secret"},     {"DES-EDE3-CBC", rsa_, "secret"},
      {"AES-128-CBC", rsa_, "secret"}, {"AES-192-CBC", rsa_, "secret"},
      {"AES-256-CBC", rsa_, "secret"}, {"DES-CBC", ec_, "secret"},
      {"DES-EDE3-CBC", ec_, "secret"}, {"AES-128-CBC", ec_, "secret"},
      {"AES-192-CBC", ec_, "secret"},  {"AES-256-CBC", ec_, "secret"},
      {"AES-128-CBC", rsa_, ""},       {"AES-256-CBC", ec_, " two words "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher + " pass phrase \"" + c.passphrase + "\"");
    std::string keyPem = traditionalPem(c.identity.key.get(), cipher(c.cipher).get(), c.passphrase);
    ASSERT_NE(keyPem.find("DEK-Info: " + c.cipher + ","), std::string::npos) << keyPem;
    CertificatePair pair;
    Error err = X509KeyPair(c.identity.certPem, keyPem, c.passphrase, pair);
    EXPECT_FALSE(err) << err.text();
    expectPairOf(pair, c.identity);
  }
}

TEST_F(KeyPairTest, UsesPassPhraseUnchanged) {
  std::string keyPem = traditionalPem(rsa_.key.get(), cipher("AES-128-CBC").get(), " secret ");
  CertificatePair pair;
  EXPECT_TRUE(X509KeyPair(rsa_.certPem, keyPem, "secret", pair));
  EXPECT_TRUE(pair.empty());
}

TEST_F(KeyPairTest, WrongPassPhraseIsReportedExactly) {
  // Not a key: with the right pass phrase decryption passes and parsing fails.
  Bytes plain(40, 'k');
  for (const char* name :
       {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"}) {
    size_t blockSize = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher(name).get()));
    Bytes filled = plain;
    size_t fill = blockSize - plain.size() % blockSize;
    filled.insert(filled.end(), fill, static_cast<unsigned char>(fill));
    std::string keyPem = legacyPem(name, "right", filled);
    for (const char* passphrase : {"wrong", ""}) {
      SCOPED_TRACE(std::string(name) + " pass phrase \"" + passphrase + "\"");
      CertificatePair pair;
      EXPECT_EQ(X509KeyPair(rsa_.certPem, keyPem, passphrase, pair).text(), kPasswordIncorrect);
      EXPECT_TRUE(pair.empty());
    }
    CertificatePair pair;
    EXPECT_EQ(X509KeyPair(rsa_.certPem, keyPem, "right", pair).text(), kUnparsableKey) << name;
  }
}

// The right pass phrase throughout; the plain text is no key, so fill that passes the test
// ends in the parse error.
TEST_F(KeyPairTest, ChecksFillBytes) {
  struct Case {
    std::string name;
    std::string cipher;
    Bytes tail;
    std::string expected;
  };
  const Case cases[] = {
      {"one fill byte",
       "AES-128-CBC",
       {'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 1},
       kUnparsableKey},
      {"a whole AES block of fill", "AES-128-CBC", Bytes(16, 16), kUnparsableKey},
      {"a whole DES block of fill", "DES-CBC", Bytes(8, 8), kUnparsableKey},
      {"fill byte zero", "AES-128-CBC", Bytes(16, 0), kPasswordIncorrect},
      {"fill longer than an AES block", "AES-128-CBC", Bytes(32, 17), kPasswordIncorrect},
      {"fill longer than a DES block", "DES-EDE3-CBC", Bytes(16, 9), kPasswordIncorrect},
      {"fill bytes that differ",
       "AES-256-CBC",
       {'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 2, 3, 3},
       kPasswordIncorrect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain(16 + c.tail.size(), 'k');
    std::copy(c.tail.begin(), c.tail.end(), plain.begin() + 16);
    CertificatePair pair;
    EXPECT_EQ(X509KeyPair(rsa_.certPem, legacyPem(c.cipher, "right", plain), "right", pair).text(),
              c.expected);
    EXPECT_TRUE(pair.empty());
  }
}

// A wrong pass phrase sometimes leaves valid fill bytes by chance; the garbage then fails to
// parse, which must not read as a wrong pass phrase.
TEST_F(KeyPairTest, ChanceFillOfWrongPassPhraseFailsAsUnparsableKey) {
  Bytes plain = pkcs8Der(rsa_.key.get());
  size_t fill = 16 - plain.size() % 16;
  plain.insert(plain.end(), fill, static_cast<unsigned char>(fill));
  std::string keyPem = legacyPem("AES-128-CBC", "right", plain);

  CertificatePair pair;
  Error err = X509KeyPair(rsa_.certPem, keyPem, "right", pair);
  EXPECT_FALSE(err) << err.text();
  expectPairOf(pair, rsa_);

  std::string otherError;
  for (int guess = 0; guess < 100000 && otherError.empty(); ++guess) {
    err = X509KeyPair(rsa_.certPem, keyPem, "guess-" + std::to_string(guess), pair);
    ASSERT_TRUE(err);
    if (err.text() != kPasswordIncorrect) otherError = err.text();
  }
  EXPECT_EQ(otherError, kUnparsableKey);
  EXPECT_TRUE(pair.empty());
}

TEST_F(KeyPairTest, ReportsMalformedEncryptionHeaders) {
  struct Case {
    std::string dekInfo;
    size_t bodySize;
    std::string expected;
  };
  const std::string iv8 = "0011223344556677";
  const std::string iv16 = "00112233445566778899AABBCCDDEEFF";
  const Case cases[] = {
      {"AES-128-CBC", 32,
       "x509: malformed DEK-Info header \"AES-128-CBC\": want a cipher name and a hexadecimal IV "
       "separated by a comma"},
      {"AES-128-CBC," + iv16 + ",00", 32,
       "x509: malformed DEK-Info header \"AES-128-CBC," + iv16 +
           ",00\": want a cipher name and a hexadecimal IV separated by a comma"},
      {"BF-CBC," + iv8, 32, "x509: unsupported cipher \"BF-CBC\" in DEK-Info header"},
      {"AES-128-CBC,00112233445566778899AABBCCDDEEFG", 32,
       "x509: malformed IV \"00112233445566778899AABBCCDDEEFG\" in DEK-Info header: not "
       "hexadecimal"},
      {"AES-128-CBC," + iv8, 32, "x509: IV in DEK-Info header has 8 bytes, AES-128-CBC needs 16"},
      {"DES-CBC," + iv16, 32, "x509: IV in DEK-Info header has 16 bytes, DES-CBC needs 8"},
      {"AES-256-CBC," + iv16, 20,
       "x509: encrypted key data of 20 bytes is not a multiple of the AES-256-CBC block size (16 "
       "bytes)"},
      {"DES-EDE3-CBC," + iv8, 12,
       "x509: encrypted key data of 12 bytes is not a multiple of the DES-EDE3-CBC block size (8 "
       "bytes)"},
      {"AES-128-CBC," + iv16, 0, "x509: encrypted key data is empty"},
      {"", 32,
       "x509: malformed DEK-Info header \"\": want a cipher name and a hexadecimal IV separated "
       "by a comma"},
      {",", 32, "x509: unsupported cipher \"\" in DEK-Info header"},
      {"AES-128-CBC,", 32, "x509: IV in DEK-Info header has 0 bytes, AES-128-CBC needs 16"},
      {"AES-128-CBC,0", 32, "x509: malformed IV \"0\" in DEK-Info header: not hexadecimal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dekInfo);
    std::string keyPem =
        pemText("RSA PRIVATE KEY", {"Proc-Type: 4,ENCRYPTED", "DEK-Info: " + c.dekInfo},
                Bytes(c.bodySize, 0x5a));
    CertificatePair pair;
    EXPECT_EQ(X509KeyPair(rsa_.certPem, keyPem, "secret", pair).text(), c.expected);
    EXPECT_TRUE(pair.empty());
  }
}

// What `openssl genpkey -aes256` writes: read with its pass phrase like the legacy form, and a
// wrong one reads as the legacy form's, so that the prompt asks again.
TEST_F(KeyPairTest, EncryptedPkcs8KeyNeedsItsPassPhrase) {
  const std::string sealed = encryptedPkcs8Pem(rsa_.key.get(), "secret");
  struct Case {
    std::string name;
    std::string keyPem;
    std::string passphrase;
    std::string expected;
  };
  const Case cases[] = {
      {"right pass phrase", sealed, "secret", ""},
      {"wrong pass phrase", sealed, "Secret", "x509: decryption password incorrect"},
      {"no pass phrase", sealed, "", "x509: decryption password incorrect"},
      {"broken body", pemText("ENCRYPTED PRIVATE KEY", {}, {1, 2, 3}), "secret",
       "x509: failed to parse encrypted private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificatePair pair;
    EXPECT_EQ(X509KeyPair(rsa_.certPem, c.keyPem, c.passphrase, pair).text(), c.expected);
    EXPECT_EQ(pair.empty(), !c.expected.empty());
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(KeyPairTest, ReportsUnusableInput) {
  struct Case {
    std::string name;
    std::string certPem;
    std::string keyPem;
    std::string expected;
  };
  const std::string rsaKey = pkcs8Pem(rsa_.key.get());
  const std::string brokenCert = pemText("CERTIFICATE", {}, Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
  Bytes trailing = pkcs8Der(rsa_.key.get());
  trailing.push_back(0);
  std::string headerOnly = traditionalPem(rsa_.key.get(), cipher("AES-128-CBC").get(), "secret");
  size_t dekInfo = headerOnly.find("DEK-Info:");
  headerOnly.erase(dekInfo, headerOnly.find('\n', dekInfo) + 1 - dekInfo);

  const Case cases[] = {
      {"key text without PEM data", rsa_.certPem, "not a key",
       "tls: failed to find any PEM data in key input"},
      {"empty key text", rsa_.certPem, "", "tls: failed to find any PEM data in key input"},
      {"certificate text without PEM data", "not a certificate", rsaKey,
       "tls: failed to find any PEM data in certificate input"},
      {"files swapped", rsaKey, rsa_.certPem,
       "tls: found no CERTIFICATE block in certificate input, only: \"PRIVATE KEY\""},
      {"key text holds a certificate", rsa_.certPem, rsa_.certPem,
       "tls: found no PRIVATE KEY block in key input, only: \"CERTIFICATE\""},
      {"EC PARAMETERS before the key", ec_.certPem,
       parametersPem(ec_.key.get()) + traditionalPem(ec_.key.get()),
       "tls: found no PRIVATE KEY block in key input, only: \"EC PARAMETERS\""},
      {"public key in place of the private key", rsa_.certPem, publicKeyPem(rsa_.key.get()),
       "tls: found no PRIVATE KEY block in key input, only: \"PUBLIC KEY\""},
      {"key block of garbage", rsa_.certPem, pemText("PRIVATE KEY", {}, Bytes{1, 2, 3}),
       kUnparsableKey},
      {"key block without body", rsa_.certPem, pemText("PRIVATE KEY", {}, {}), kUnparsableKey},
      {"key text of a bare BEGIN line", rsa_.certPem, "-----BEGIN \n",
       "tls: failed to find any PEM data in key input"},
      {"certificate text of a bare BEGIN line", "-----BEGIN ", rsaKey,
       "tls: failed to find any PEM data in certificate input"},
      {"certificate block without body", pemText("CERTIFICATE", {}, {}), rsaKey,
       "tls: failed to parse certificate 1 of the certificate input"},
      {"encrypted key without DEK-Info", rsa_.certPem, headerOnly, kUnparsableKey},
      {"bytes after the key", rsa_.certPem, pemText("PRIVATE KEY", {}, trailing), kUnparsableKey},
      {"broken certificate", brokenCert, rsaKey,
       "tls: failed to parse certificate 1 of the certificate input"},
      {"broken second certificate", rsa_.certPem + brokenCert, rsaKey,
       "tls: failed to parse certificate 2 of the certificate input"},
      {"key of another certificate", rsa_.certPem, pkcs8Pem(otherRsaKey_.get()),
       "tls: private key does not match public key"},
      {"key of another type", ec_.certPem, rsaKey, "tls: private key does not match public key"},
      {"Ed448 key", ed448_.certPem, pkcs8Pem(ed448_.key.get()),
       "tls: unsupported private key type ED448, want RSA, ECDSA or Ed25519"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificatePair pair;
    ASSERT_FALSE(X509KeyPair(rsa_.certPem, rsaKey, "", pair));
    EXPECT_EQ(X509KeyPair(c.certPem, c.keyPem, "secret", pair).text(), c.expected);
    EXPECT_TRUE(pair.empty());
    // Left on the thread's queue, it would be taken for the failure of a later TLS call.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(KeyPairTest, CarriesWholeChainLeafFirst) {
  EvpPkeyPtr rootKey = generateKey("EC");
  EvpPkeyPtr upperKey = generateKey("EC");
  EvpPkeyPtr lowerKey = generateKey("EC");
  X509Ptr root = makeCertificate(rootKey.get(), {"root"});
  X509Ptr upper = makeCertificate(upperKey.get(), {"upper"}, root.get(), rootKey.get());
  X509Ptr lower = makeCertificate(lowerKey.get(), {"lower"}, upper.get(), upperKey.get());
  X509Ptr leaf = makeCertificate(ec_.key.get(), {"leaf"}, lower.get(), lowerKey.get());
  std::string certPem = certificatePem(leaf.get()) + parametersPem(ec_.key.get()) +
                        certificatePem(lower.get()) + certificatePem(upper.get());

  CertificatePair pair;
  Error err = X509KeyPair(certPem, traditionalPem(ec_.key.get()), "", pair);
  ASSERT_FALSE(err) << err.text();
  std::vector<X509*> chain = pair.chain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(X509_cmp(chain[0], leaf.get()), 0);
  EXPECT_EQ(X509_cmp(chain[1], lower.get()), 0);
  EXPECT_EQ(X509_cmp(chain[2], upper.get()), 0);
  EXPECT_EQ(pair.leaf(), chain[0]);

  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_use_cert_and_key(ctx.get(), pair.leaf(), pair.key(), pair.extraChain(), 1), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
  STACK_OF(X509)* installed = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx.get(), &installed), 1);
  EXPECT_EQ(sk_X509_num(installed), 2);
}

TEST(DecodePem, ReadsTypeHeadersBodyAndRest) {
  const std::string text =
      "notes before\n"
      "-----BEGIN RSA PRIVATE KEY-----\r\n"
      "Proc-Type: 4,ENCRYPTED\r\n"
      "DEK-Info:AES-128-CBC,00FF\r\n"
      "\r\n"
      "aGVs\r\n"
      " bG8=\r\n"
      "-----END RSA PRIVATE KEY-----\r\n"
      "-----BEGIN CERTIFICATE-----\n"
      "-----END CERTIFICATE-----\n";
  PemBlock block;
  std::string_view rest;
  ASSERT_TRUE(DecodePem(text, block, rest));
  EXPECT_EQ(block.type, "RSA PRIVATE KEY");
  ASSERT_EQ(block.headers.size(), 2u);
  ASSERT_NE(block.header("Proc-Type"), nullptr);
  EXPECT_EQ(*block.header("Proc-Type"), "4,ENCRYPTED");
  ASSERT_NE(block.header("DEK-Info"), nullptr);
  EXPECT_EQ(*block.header("DEK-Info"), "AES-128-CBC,00FF");
  EXPECT_EQ(block.header("dek-info"), nullptr);
  EXPECT_EQ(std::string(block.bytes.begin(), block.bytes.end()), "hello");

  ASSERT_TRUE(DecodePem(rest, block, rest));
  EXPECT_EQ(block.type, "CERTIFICATE");
  EXPECT_TRUE(block.headers.empty());
  EXPECT_TRUE(block.bytes.empty());
  EXPECT_EQ(rest, "");
  EXPECT_FALSE(DecodePem(rest, block, rest));
}

TEST(DecodePem, PassesOverMalformedBlocks) {
  const std::string good = "-----BEGIN GOOD-----\nb2s=\n-----END GOOD-----\n";
  const std::string malformed[] = {
      "-----BEGIN BAD-----\nb2s=\n-----END OTHER-----\n",
      "-----BEGIN BAD-----\nb2s*\n-----END BAD-----\n",
      "-----BEGIN BAD-----\nb2s\n-----END BAD-----\n",
      "-----BEGIN BAD-----\nb2s=b2s=\n-----END BAD-----\n",
      "-----BEGIN BAD-----\nb2s=\n",
      "-----BEGIN BAD\nb2s=\n-----END BAD-----\n",
      "x-----BEGIN BAD-----\nb2s=\n-----END BAD-----\n",
      "-----BEGIN \nb2s=\n-----END -----\n",
      "-----BEGIN \t \r\nb2s=\n-----END BAD-----\n",
      "-----BEGIN ----\nb2s=\n-----END ----\n",
      "-----BEGIN BAD-----\nb2s=\n-----END \n",
      "-----BEGIN BAD-----\nb2s=\n-----END BAD\n",
      "-----BEGIN BAD-----\nb2s=\n-----END\n",
      "-----BEGIN BAD-----\nb2s=\n-----END BAD----- b2s=\n",
  };
  for (const std::string& bad : malformed) {
    SCOPED_TRACE(bad);
    PemBlock block;
    std::string_view rest;
    ASSERT_TRUE(DecodePem(bad + good, block, rest));
    EXPECT_EQ(block.type, "GOOD");
    EXPECT_EQ(std::string(block.bytes.begin(), block.bytes.end()), "ok");
    EXPECT_FALSE(DecodePem(bad, block, rest));
  }
}

// A BEGIN line of nothing but the word and blanks is no block, also at the very end of the text.
TEST(DecodePem, BareBeginLineIsNoBlock) {
  const std::string texts[] = {
      "-----BEGIN ",
      "-----BEGIN \t\r",
      "-----BEGIN \n",
      "notes\n-----BEGIN  \r\n",
      "-----BEGIN \n-----BEGIN \n-----END \n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    PemBlock block;
    std::string_view rest = "untouched";
    EXPECT_FALSE(DecodePem(text, block, rest));
    EXPECT_EQ(rest, "untouched");
  }
}

// About 4 MB each, with no END line or one at the end only; a decoder that read on from every
// BEGIN line to the next END line would never finish.
TEST(DecodePem, ManyBeginLines) {
  struct Case {
    std::string line;
    std::string type;
  };
  const Case cases[] = {
      {"-----BEGIN A-----\n", "A"},
      {"-----BEGIN A: b-----\n", "A: b"},
      {"-----BEGIN A-----\nb2s=\n", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text;
    while (text.size() < 4'000'000) text += c.line;
    PemBlock block;
    std::string_view rest;
    EXPECT_FALSE(DecodePem(text, block, rest));
    const std::string ended = text + "-----END " + c.type + "-----\n";
    ASSERT_TRUE(DecodePem(ended, block, rest));
    EXPECT_EQ(block.type, c.type);
    EXPECT_EQ(rest, "");
  }
}

}  // namespace
}  // namespace quorvelin
