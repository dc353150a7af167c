/*
 * Tests the name tables and their effect on real TLS connections. The first group compares parse
 * and validate with expected Settings or exact error texts. The second builds a server context
 * with a fresh self-signed certificate, restricts it through configure, and runs a handshake
 * against a client within one process over a pair of memory BIOs. What the two sides agreed on, or
 * that they failed to agree, shows whether the restriction took hold.
 */
#include "pkg/tlsconfig/tlsconfig.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include <gtest/gtest.h>

namespace korvand::tlsconfig {
namespace {

// Must list each table name in byte order, as the code sorts them: a shorter name precedes one
// that extends it, so "..._CBC_SHA" comes before "..._CBC_SHA256". A suite added to the table
// needs its place here as well.
const char* const allCiphers =
    "TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256, "
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256, "
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA, "
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305, "
    "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA, TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA, TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, "
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, "
    "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA, TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, "
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305, TLS_ECDHE_RSA_WITH_RC4_128_SHA, TLS_FALLBACK_SCSV, "
    "TLS_RSA_WITH_3DES_EDE_CBC_SHA, TLS_RSA_WITH_AES_128_CBC_SHA, TLS_RSA_WITH_AES_128_CBC_SHA256, "
    "TLS_RSA_WITH_AES_128_GCM_SHA256, TLS_RSA_WITH_AES_256_CBC_SHA, TLS_RSA_WITH_AES_256_GCM_SHA384, "
    "TLS_RSA_WITH_RC4_128_SHA";
const char* const allVersions = "SSL3.0, TLS1.0, TLS1.1, TLS1.2, TLS1.3";

// Parsing the table.

TEST(TLSParse, EmptyTableGivesNoSettings) {
  auto settings = parse(Config{});
  // The outer has_value says that parsing succeeded, the inner one that the table held something
  // to apply.
  ASSERT_TRUE(settings.has_value());
  EXPECT_FALSE(settings->has_value());
  EXPECT_TRUE(validate(Config{}).ok());
}

// Covers mixed letter case, both spellings of a version, one bound without the other, repeated
// suites, and the fallback signal, which parse keeps as 0x5600 although configure later leaves it
// out.
TEST(TLSParse, Accepted) {
  struct Case {
    Config config;
    Settings settings;
  } cases[] = {
      {{.MinVersion = "1.2"}, {.minVersion = 0x0303}},
      {{.MaxVersion = "tls1.3"}, {.maxVersion = 0x0304}},
      {{.MinVersion = "Ssl3.0", .MaxVersion = "TLS1.0"}, {.minVersion = 0x0300, .maxVersion = 0x0301}},
      {{.MinVersion = "1.3", .MaxVersion = "1.1"}, {.minVersion = 0x0304, .maxVersion = 0x0302}},  // not checked
      {{.Ciphers = {"tls_aes_128_gcm_sha256"}}, {.cipherSuites = {0x1301}}},
      {{.Ciphers = {"TLS_RSA_WITH_AES_128_CBC_SHA", "TLS_RSA_WITH_AES_128_CBC_SHA"}},
       {.cipherSuites = {0x002F, 0x002F}}},
      {{.Ciphers = {"TLS_FALLBACK_SCSV", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "TLS_RSA_WITH_RC4_128_SHA"},
        .MinVersion = "TLS1.1"},
       {.cipherSuites = {0x5600, 0xCCA9, 0x0005}, .minVersion = 0x0302}},
  };
  for (const auto& c : cases) {
    auto settings = parse(c.config);
    ASSERT_TRUE(settings.has_value()) << settings.error().text();
    ASSERT_TRUE(settings->has_value());
    // The first star unwraps the Result and the second the optional; the comparison then covers
    // the suites and both bounds, so an unexpected extra value fails too.
    EXPECT_EQ(**settings, c.settings);
  }
}

// The second case shows that one bad name fails the list even after a good one, and the last that
// a quote inside a name is escaped in the message. Both parse and validate must give the same
// text.
TEST(TLSParse, Errors) {
  struct Case {
    Config config;
    std::string error;
  } cases[] = {
      {{.Ciphers = {"RC4"}}, std::string("unknown cipher suite: \"RC4\". available ciphers: ") + allCiphers},
      {{.Ciphers = {"TLS_AES_128_GCM_SHA256", "tls_bogus"}},
       std::string("unknown cipher suite: \"tls_bogus\". available ciphers: ") + allCiphers},
      {{.MaxVersion = "1.4"}, std::string("unknown tls version: \"1.4\". available versions: ") + allVersions},
      {{.MinVersion = "TLS 1.2"},
       std::string("unknown tls version: \"TLS 1.2\". available versions: ") + allVersions},
      {{.MinVersion = "1.2", .MaxVersion = "say\"x"},
       std::string("unknown tls version: \"say\\\"x\". available versions: ") + allVersions},
  };
  for (const auto& c : cases) {
    auto settings = parse(c.config);
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().text(), c.error);
    EXPECT_EQ(validate(c.config).text(), c.error);
  }
}

// Applying settings to OpenSSL, checked by real handshakes in memory.

struct Deleter {
  // Overloads chosen by pointer type let one deleter serve the four OpenSSL types held in Owned.
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

// A server context with a throw-away P-256 certificate.
Owned<SSL_CTX> serverContext() {
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  Owned<X509> cert(X509_new());
  // X.509 versions count from zero, so 2 stands for version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one minute ago until one hour ahead, relative to the current time.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, and the key signs its own certificate.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes after the fields are filled in, because the signature covers them; a later
  // change would make it invalid.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  // The context takes its own references to the certificate and key, so the local owners may
  // release theirs on return.
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  return ctx;
}

struct Outcome {
  // False by default, so returning an empty Outcome reports a failed handshake.
  bool ok = false;
  std::string cipher;
  std::string version;
};

// Plays both ends by turns in one thread: each call to SSL_do_handshake goes as far as the bytes
// at hand allow, then the other side continues with what was written.
Outcome handshake(SSL_CTX* server, SSL_CTX* client) {
  Owned<SSL> s(SSL_new(server)), c(SSL_new(client));
  BIO *sb = nullptr, *cb = nullptr;
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  // SSL_set_bio hands the BIO over to the SSL object, which frees it. Passing the same BIO for
  // reading and writing uses up a single reference, so no separate BIO_free is needed.
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_bio(c.get(), cb, cb);
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());
  bool serverDone = false, clientDone = false;
  // The bound of 20 rounds turns a stalled exchange into a failure instead of an endless loop.
  for (int round = 0; round < 20 && !(serverDone && clientDone); ++round) {
    // The client goes first because it sends the opening message; the server would otherwise waste
    // its first turn.
    for (auto [ssl, done] : {std::pair{c.get(), &clientDone}, std::pair{s.get(), &serverDone}}) {
      if (*done) continue;
      int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else {
        int err = SSL_get_error(ssl, rc);
        // Wanting to read or write means that the peer has to move first. Other errors, such as a
        // refused version, end the attempt.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return {};
      }
    }
  }
  if (!(serverDone && clientDone)) return {};
  return {true, SSL_get_cipher_name(s.get()), SSL_get_version(s.get())};
}

// Settings of a table that must parse and give settings.
Settings settingsOf(const Config& config) {
  auto settings = parse(config);
  // EXPECT is used because ASSERT needs a function returning void; the empty Settings below let
  // the test go on after a failure has been recorded.
  EXPECT_TRUE(settings.has_value() && settings->has_value());
  return settings.has_value() ? settings->value_or(Settings{}) : Settings{};
}

// OpenSSL clients do not verify the server's certificate unless told to, so the self-signed one is
// accepted.
Owned<SSL_CTX> clientContext() { return Owned<SSL_CTX>(SSL_CTX_new(TLS_client_method())); }

TEST(TLSConfigure, OlderSuiteAndMaximumVersion) {
  auto server = serverContext();
  // The maximum of 1.2 keeps the connection off TLS 1.3, whose suites come from a separate list,
  // so the named older suite has to be chosen.
  auto settings = settingsOf({.Ciphers = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"}, .MaxVersion = "1.2"});
  ASSERT_TRUE(configure(server.get(), settings).ok());
  auto client = clientContext();
  Outcome got = handshake(server.get(), client.get());
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");
  EXPECT_EQ(got.version, "TLSv1.2");
}

TEST(TLSConfigure, OnlyModernSuitesRefuseOlderVersions) {
  auto server = serverContext();
  auto settings = settingsOf({.Ciphers = {"TLS_AES_256_GCM_SHA384"}});
  ASSERT_TRUE(configure(server.get(), settings).ok());
  auto client = clientContext();
  Outcome got = handshake(server.get(), client.get());
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.cipher, "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(got.version, "TLSv1.3");
  auto oldClient = clientContext();
  SSL_CTX_set_max_proto_version(oldClient.get(), TLS1_2_VERSION);
  // The table names no minimum version; the refusal comes from configure raising it to TLS 1.3.
  EXPECT_FALSE(handshake(server.get(), oldClient.get()).ok);
}

// With no suites configured, the cipher steps of configure are skipped and the version bound acts
// alone.
TEST(TLSConfigure, MinimumVersionRefusesOlderClients) {
  auto server = serverContext();
  ASSERT_TRUE(configure(server.get(), settingsOf({.MinVersion = "tls1.3"})).ok());
  auto oldClient = clientContext();
  SSL_CTX_set_max_proto_version(oldClient.get(), TLS1_2_VERSION);
  EXPECT_FALSE(handshake(server.get(), oldClient.get()).ok);
  auto client = clientContext();
  EXPECT_EQ(handshake(server.get(), client.get()).version, "TLSv1.3");
}

TEST(TLSConfigure, UnavailableSuitesAreNamed) {
  auto server = serverContext();
  // OpenSSL does not offer the RC4 suite, and the signal has no OpenSSL name at all. The message
  // still lists both by table name, in configured order.
  Error err = configure(server.get(), settingsOf({.Ciphers = {"TLS_RSA_WITH_RC4_128_SHA", "TLS_FALLBACK_SCSV"}}));
  EXPECT_EQ(err.text(),
            "none of the configured cipher suites is available: TLS_RSA_WITH_RC4_128_SHA, TLS_FALLBACK_SCSV");
  // One usable suite among unavailable ones is enough.
  auto mixed = settingsOf({.Ciphers = {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
                       .MaxVersion = "1.2"});
  ASSERT_TRUE(configure(server.get(), mixed).ok());
  auto client = clientContext();
  EXPECT_EQ(handshake(server.get(), client.get()).cipher, "ECDHE-ECDSA-AES128-GCM-SHA256");
}

TEST(TLSNames, IdentifierToName) {
  EXPECT_EQ(cipherSuiteName(0xC02B), "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
  // 0x1234 is not in the table, so the name is empty rather than an error.
  EXPECT_EQ(cipherSuiteName(0x1234), "");
}

}  // namespace
}  // namespace korvand::tlsconfig
