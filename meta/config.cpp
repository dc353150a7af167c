/*
 * Builds the meta node's settings in layers: the record's defaults, TOML text read over them, then
 * environment variables when the caller asks for those. Lists of settings pair a key with a
 * pointer into the record, and the same lists drive reading, printing and overriding, so an entry
 * added to a list takes part in all three. The pointers are only good while that record lives, so
 * the lists are rebuilt for each use. The rest loads a PEM certificate chain and its key through
 * OpenSSL and applies them to TLS contexts.
 */
#include "meta/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <variant>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <toml++/toml.h>

#include "pkg/file/file.h"
#include "pkg/strconv/strconv.h"
#include "pkg/strconv/utf8.h"
#include "pkg/timeutil/duration.h"
#include "toml/node_errors.h"

namespace korvand::meta {
namespace {

// In nanoseconds, so 250 ms. The bound itself is accepted, because Validate compares with
// less-than.
constexpr int64_t kMinGossipFrequency = 250'000'000;

// One setting of a table: its TOML key, its field name (as the override
// errors name it) and where its value lives.
using Target = std::variant<bool*, std::string*, toml::Duration*, logger::Level*>;
struct Setting {
  // Also the source of the environment variable's name. Both views refer to string literals, so
  // they outlive the list.
  std::string_view key;
  std::string_view name;
  // Not owned. The pointer type held here selects how the value is parsed, printed and named in
  // errors.
  Target target;
};

// The in-memory fields (RemoteHostname, TLS, SingleServer) are left out: they
// are never read from a file and the daemon sets them after the overrides.
std::vector<Setting> metaSettings(MetaConfig& m) {
  // List order matters: it is the order keys are printed in and the order values are applied in,
  // so a bad value leaves the entries before it changed and those after it untouched. Key and
  // field name are both spelled out because one does not follow from the other, as with
  // data-use-tls and DataAPIUseTLS.
  return {
      {"dir", "Dir", &m.Dir},
      {"retention-autocreate", "RetentionAutoCreate", &m.RetentionAutoCreate},
      {"logging-enabled", "LoggingEnabled", &m.LoggingEnabled},
      {"bind-address", "BindAddress", &m.BindAddress},
      {"auth-enabled", "AuthEnabled", &m.AuthEnabled},
      {"ldap-allowed", "LDAPAllowed", &m.LDAPAllowed},
      {"http-bind-address", "HTTPBindAddress", &m.HTTPBindAddress},
      {"https-enabled", "HTTPSEnabled", &m.HTTPSEnabled},
      {"https-certificate", "HTTPSCertificate", &m.HTTPSCertificate},
      {"https-private-key", "HTTPSPrivateKey", &m.HTTPSPrivateKey},
      {"https-insecure-tls", "HTTPSInsecureTLS", &m.HTTPSInsecureTLS},
      {"data-use-tls", "DataAPIUseTLS", &m.DataAPIUseTLS},
      {"data-insecure-tls", "DataAPIInsecureTLS", &m.DataAPIInsecureTLS},
      {"gossip-frequency", "GossipFrequency", &m.GossipFrequency},
      {"announcement-expiration", "AnnouncementExpiration", &m.AnnouncementExpiration},
      {"election-timeout", "ElectionTimeout", &m.ElectionTimeout},
      {"heartbeat-timeout", "HeartbeatTimeout", &m.HeartbeatTimeout},
      {"leader-lease-timeout", "LeaderLeaseTimeout", &m.LeaderLeaseTimeout},
      {"consensus-timeout", "ConsensusTimeout", &m.ConsensusTimeout},
      {"commit-timeout", "CommitTimeout", &m.CommitTimeout},
      {"cluster-tracing", "ClusterTracing", &m.ClusterTracing},
      {"pprof-enabled", "PprofEnabled", &m.PprofEnabled},
      {"lease-duration", "LeaseDuration", &m.LeaseDuration},
      {"shared-secret", "SharedSecret", &m.SharedSecret},
      {"internal-shared-secret", "InternalSharedSecret", &m.InternalSharedSecret},
  };
}

std::vector<Setting> loggingSettings(logger::Config& l) {
  return {{"format", "Format", &l.Format}, {"level", "Level", &l.Level}, {"suppress-logo", "SuppressLogo", &l.SuppressLogo}};
}

std::vector<Setting> topSettings(Config& c) {
  // This bind-address is a different field from the one in the meta table. The prefix keeps them
  // apart: ZOZORUVU_BIND_ADDRESS against ZOZORUVU_META_BIND_ADDRESS.
  return {{"reporting-disabled", "ReportingDisabled", &c.ReportingDisabled},
          {"bind-address", "BindAddress", &c.BindAddress},
          {"hostname", "Hostname", &c.Hostname}};
}

// `ciphers` is a list of texts: read from files, never overridden.
std::vector<Setting> tlsSettings(tlsconfig::Config& t) {
  // Versions are plain text here, so neither a file nor an override has their spelling checked at
  // this stage.
  return {{"min-version", "MinVersion", &t.MinVersion}, {"max-version", "MaxVersion", &t.MaxVersion}};
}

// These names are part of the override error text, which is compared word for word in tests, so
// they must not follow C++ spellings.
std::string_view typeName(const Target& target) {
  struct Visitor {
    std::string_view operator()(bool*) const { return "bool"; }
    std::string_view operator()(std::string*) const { return "string"; }
    std::string_view operator()(toml::Duration*) const { return "toml.Duration"; }
    std::string_view operator()(logger::Level*) const { return "logger.Level"; }
  };
  // A pointer type added to Target without a matching overload fails to compile here and in the
  // other visitors.
  return std::visit(Visitor{}, target);
}

// Sets the field from text as the environment gives it.
Error setFromText(const Target& target, std::string_view text) {
  struct Visitor {
    std::string_view text;
    Error operator()(bool* b) const {
      // The field is written only after the text has parsed, so a refused value leaves the old one
      // in place.
      auto v = strconv::parseBool(text);
      if (!v) return v.error();
      *b = *v;
      return {};
    }
    Error operator()(std::string* s) const {
      *s = std::string(text);
      return {};
    }
    Error operator()(toml::Duration* d) const { return d->UnmarshalText(text); }
    Error operator()(logger::Level* l) const {
      auto v = logger::parseLevel(text);
      if (!v) return v.error();
      *l = *v;
      return {};
    }
  };
  return std::visit(Visitor{text}, target);
}

// ---- TOML ----------------------------------------------------------------

void writeTable(tomlw::Table& table, const std::vector<Setting>& settings) {
  struct Visitor {
    tomlw::Table& table;
    std::string key;
    void operator()(bool* b) const { table.set(key, *b); }
    void operator()(std::string* s) const { table.set(key, *s); }
    // Written as text because readSetting takes durations only from strings: 75 ms is printed as
    // "75ms" and reads back unchanged.
    void operator()(toml::Duration* d) const { table.set(key, d->MarshalText()); }
    void operator()(logger::Level* l) const { table.set(key, std::string(logger::toString(*l))); }
  };
  for (const Setting& setting : settings) std::visit(Visitor{table, std::string(setting.key)}, setting.target);
}


// Stores one node in its field after a strict check of the TOML type. The path, such as
// meta.auth-enabled, serves only the error text.
Error readSetting(const ::toml::node& node, const Setting& setting, std::string_view path) {
  struct Visitor {
    const ::toml::node& node;
    std::string_view path;
    Error operator()(bool* b) const {
      auto v = node.value<bool>();
      // toml++ lets value<bool>() convert an integer, so it is the is_boolean test that makes
      // auth-enabled = 1 an error.
      if (!node.is_boolean() || !v) return toml::typeError(node, path, "boolean");
      *b = *v;
      return {};
    }
    Error operator()(std::string* s) const {
      // Passing this test also means value() below holds a string, which makes dereferencing it
      // valid.
      if (!node.is_string()) return toml::typeError(node, path, "string");
      *s = *node.value<std::string>();
      return {};
    }
    Error operator()(toml::Duration* d) const {
      // A bare number has no unit, so gossip-frequency = 10 is a type error. The text "10" gets
      // past this line and fails in UnmarshalText instead.
      if (!node.is_string()) return toml::typeError(node, path, "duration text");
      if (Error err = d->UnmarshalText(*node.value<std::string>())) {
        // The duration parser sees only the text, so the line number and path are added here.
        return errorf("toml: line {}: {}: {}", node.source().begin.line, path, err);
      }
      return {};
    }
    Error operator()(logger::Level* l) const {
      if (!node.is_string()) return toml::typeError(node, path, "level text");
      auto v = logger::parseLevel(*node.value<std::string>());
      if (!v) return errorf("toml: line {}: {}: {}", node.source().begin.line, path, v.error());
      *l = *v;
      return {};
    }
  };
  return std::visit(Visitor{node, path}, setting.target);
}

Error readTable(const ::toml::table& table, const std::vector<Setting>& settings, std::string_view prefix) {
  // Walks the settings and not the table, which is why unknown keys in a file go unnoticed. The
  // first error ends the walk.
  for (const Setting& setting : settings) {
    const ::toml::node* node = table.get(setting.key);
    if (node == nullptr) continue;
    // Top-level keys stand alone, as in hostname; with a prefix the result is meta.dir.
    std::string path = prefix.empty() ? std::string(setting.key) : fmt::format("{}.{}", prefix, setting.key);
    if (Error err = readSetting(*node, setting, path)) return err;
  }
  return {};
}

// The named sub-table, nullptr when absent, or a type error.
Result<const ::toml::table*> subTable(const ::toml::table& root, std::string_view key) {
  const ::toml::node* node = root.get(key);
  // Absence counts as success with a null pointer, so callers test the Result first and then the
  // pointer inside it.
  if (node == nullptr) return nullptr;
  if (!node->is_table()) return fail(toml::typeError(*node, key, "table"));
  return node->as_table();
}

Error readCiphers(const ::toml::table& table, std::vector<std::string>& out) {
  const ::toml::node* node = table.get("ciphers");
  if (node == nullptr) return {};
  if (!node->is_array()) return toml::typeError(*node, "tls.ciphers", "array of strings");
  // Collected apart and moved over only once the whole array has proved to be strings, so an error
  // leaves the old list intact. A list in the file replaces the old one; an empty array clears it.
  std::vector<std::string> ciphers;
  for (const ::toml::node& item : *node->as_array()) {
    if (!item.is_string()) return toml::typeError(item, "tls.ciphers", "string");
    ciphers.push_back(*item.value<std::string>());
  }
  out = std::move(ciphers);
  return {};
}

// ---- UTF-16 --------------------------------------------------------------

// Unpaired surrogates and a trailing odd byte become U+FFFD.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  // Joins the bytes at i and i + 1, so the caller must keep both in range. Bytes E9 00 in
  // little-endian order give hi 00 and lo E9, that is U+00E9. Going through unsigned char keeps
  // bytes from 0x80 up from being sign-extended.
  auto unit = [&](size_t i) -> char16_t {
    auto hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
    auto lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
    return static_cast<char16_t>((hi << 8) | lo);
  };
  std::string out;
  // Only a hint: a two-byte unit can need three bytes in UTF-8, and the string then grows.
  out.reserve(bytes.size());
  size_t i = 0;
  // Written as i + 1 because size() - 1 would wrap round on empty input.
  for (; i + 1 < bytes.size(); i += 2) {
    char16_t u = unit(i);
    // A high surrogate needs a whole second unit, bytes i + 2 and i + 3, before it can be paired.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      char16_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        strconv::appendRune(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        // Steps over the low half; the loop's own step covers the high one.
        i += 2;
        continue;
      }
    }
    // A high half without a partner and a low half on its own both end here. The unit after an
    // unmatched high half is not consumed, so it is read normally in the next round.
    strconv::appendRune(out, (u >= 0xD800 && u < 0xE000) ? char32_t{0xFFFD} : char32_t{u});
  }
  // With an odd length the loop stops with i on the last byte.
  if (i < bytes.size()) strconv::appendRune(out, 0xFFFD);
  return out;
}

// ---- key pairs -----------------------------------------------------------

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the string in place without copying it, so data must outlive the returned pointer.
BioPtr memoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace


struct KeyPair::Handles {
  std::vector<X509*> chain;  // leaf first
  // Stays null until a key has been read. EVP_PKEY_free ignores null, so a load that fails halfway
  // can still be cleaned up.
  EVP_PKEY* key = nullptr;
  ~Handles() {
    for (X509* cert : chain) X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Defined here because unique_ptr can delete Handles only where that type is complete.
KeyPair::~KeyPair() = default;

Result<std::shared_ptr<const KeyPair>> KeyPair::load(const std::string& certFile, const std::string& keyFile) {
  // Both files are read before either is parsed, so an unreadable key file is reported ahead of a
  // certificate file without certificates.
  auto certPEM = file::ReadFile(certFile);
  if (!certPEM) return fail(certPEM.error());
  auto keyPEM = file::ReadFile(keyFile);
  if (!keyPEM) return fail(keyPEM.error());

  // make_shared cannot reach the private constructor. From here on the pair owns what is read, so
  // each early return frees it.
  std::shared_ptr<KeyPair> pair(new KeyPair());
  pair->handles_ = std::make_unique<Handles>();
  BioPtr certBio = memoryBio(*certPEM);
  // Each call takes the next certificate and passes over other PEM blocks, so a file that also
  // holds the key works.
  while (X509* cert = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    pair->handles_->chain.push_back(cert);
  }
  // The read that ends the loop fails by design and leaves an entry in the thread's OpenSSL error
  // queue, where a later TLS call could mistake it for its own.
  ERR_clear_error();
  if (pair->handles_->chain.empty()) return fail(Error::message("tls: failed to find any PEM data in certificate input"));

  BioPtr keyBio = memoryBio(*keyPEM);
  pair->handles_->key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (pair->handles_->key == nullptr) return fail(Error::message("tls: failed to find any PEM data in key input"));
  // The key is compared with the first certificate only, so a file that puts an intermediate
  // before the leaf is refused here.
  if (X509_check_private_key(pair->handles_->chain.front(), pair->handles_->key) != 1) {
    ERR_clear_error();
    return fail(Error::message("tls: private key does not match public key"));
  }
  return std::shared_ptr<const KeyPair>(std::move(pair));
}

Error KeyPair::use(ssl_ctx_st* ctx) const {
  // Both calls take their own references, so the context may outlive this pair.
  if (SSL_CTX_use_certificate(ctx, handles_->chain.front()) != 1 || SSL_CTX_use_PrivateKey(ctx, handles_->key) != 1) {
    ERR_clear_error();
    return Error::message("tls: cannot use the key pair");
  }
  // Without this, a second use on the same context would append the intermediates again.
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < handles_->chain.size(); ++i) {
    // The add1 form takes a new reference. The add0 form would hand over the one that Handles
    // still frees.
    if (SSL_CTX_add1_chain_cert(ctx, handles_->chain[i]) != 1) {
      ERR_clear_error();
      return Error::message("tls: cannot use the certificate chain");
    }
  }
  return {};
}

Error HTTPSConfig::configureServer(ssl_ctx_st* ctx) const {
  if (Error err = tlsconfig::configure(ctx, base)) return err;
  // A default HTTPSConfig has no certificate; the context is then left without a key pair and no
  // error is raised.
  if (certificate) return certificate->use(ctx);
  return {};
}

Error HTTPSConfig::configureClient(ssl_ctx_st* ctx) const {
  if (Error err = tlsconfig::configure(ctx, base)) return err;
  if (insecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    // Peer verification needs roots to check against, and a new context has none loaded.
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return {};
}

Error MetaConfig::Validate() const {
  // Dir has no default and is checked first, so settings straight from NewConfig fail here, and
  // this message wins when both rules are broken.
  if (Dir.empty()) return Error::message("Meta.Dir must be specified");
  if (GossipFrequency.nanoseconds < kMinGossipFrequency) {
    return errorf("gossiping frequency {} is too low (minimum {})", GossipFrequency.String(),
                  timeutil::formatDuration(kMinGossipFrequency));
  }
  return {};
}

Result<std::optional<HTTPSConfig>> MetaConfig::TLSConfig() const {
  // Returns before the paths are looked at, so leftover certificate paths do not matter while
  // HTTPS is off.
  if (!HTTPSEnabled) return std::optional<HTTPSConfig>{};
  HTTPSConfig config;
  // FromToml does not fill this field. While it is unset, base keeps its default settings.
  if (TLS) config.base = *TLS;
  // With one combined file the same path is read twice, once for certificates and once for the
  // key.
  auto pair = KeyPair::load(HTTPSCertificate, HTTPSPrivateKey.empty() ? HTTPSCertificate : HTTPSPrivateKey);
  if (!pair) return fail(pair.error());
  config.certificate = *pair;
  config.insecureSkipVerify = HTTPSInsecureTLS;
  return std::optional<HTTPSConfig>(std::move(config));
}

MetaConfig NewMetaConfig() { return MetaConfig{}; }

Config NewConfig() {
  Config config;
  // FromToml and Validate dereference Meta, so it has to exist before either is called. Copies of
  // the Config share this one record.
  config.Meta = std::make_shared<MetaConfig>(NewMetaConfig());
  return config;
}

Result<Config> NewDemoConfig() {
  Config config = NewConfig();
  auto dir = services::meta::DemoDir();
  if (!dir) return fail(dir.error());
  config.Meta->Dir = *dir;
  return config;
}

Result<Config> ParseConfig(const std::string& path, const logger::Logger& log) {
  if (path.empty()) {
    log.info("No configuration provided, using default settings");
    return NewDemoConfig();
  }
  // Logged before reading, so the path is in the log even when the read fails.
  log.info("Loading configuration file", {logger::String("path", path)});
  Config config = NewConfig();
  // Overrides and validation are not part of this step; they are separate calls on the returned
  // record.
  if (Error err = config.FromTomlFile(path)) return fail(err);
  return config;
}

Result<std::string> decodeConfigText(std::string_view bytes) {
  // substr shortens itself to the text's length, so input shorter than the mark compares unequal
  // instead of being read past its end.
  auto startsWith = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (startsWith("\xFF\xFE")) return utf16ToUtf8(bytes.substr(2), false);
  if (startsWith("\xFE\xFF")) return utf16ToUtf8(bytes.substr(2), true);
  if (startsWith("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  return std::string(bytes);
}

Result<std::string> readConfigFile(const std::string& path) { return file::ReadFile(path); }

Error Config::FromTomlFile(const std::string& path) {
  auto bytes = file::ReadFile(path);
  if (!bytes) return bytes.error();
  auto text = decodeConfigText(*bytes);
  if (!text) return text.error();
  return FromToml(*text);
}

Error Config::FromToml(std::string_view text) {
  ::toml::table root;
  // toml++ reports syntax errors by throwing, and they become ordinary errors here. Parsing
  // finishes before any field is written, so bad syntax changes nothing, whereas a bad value found
  // later leaves earlier fields already set.
  try {
    root = ::toml::parse(text);
  } catch (const ::toml::parse_error& err) {
    return errorf("toml: line {}: {}", err.source().begin.line, err.description());
  }
  if (Error err = readTable(root, topSettings(*this), "")) return err;
  auto meta = subTable(root, "meta");
  if (!meta) return meta.error();
  if (*meta != nullptr) {
    // The first star opens the Result, the second follows the table pointer.
    if (Error err = readTable(**meta, metaSettings(*Meta), "meta")) return err;
  }
  auto logging = subTable(root, "logging");
  if (!logging) return logging.error();
  if (*logging != nullptr) {
    if (Error err = readTable(**logging, loggingSettings(Logging), "logging")) return err;
  }
  auto tls = subTable(root, "tls");
  if (!tls) return tls.error();
  if (*tls != nullptr) {
    if (Error err = readCiphers(**tls, TLS.Ciphers)) return err;
    if (Error err = readTable(**tls, tlsSettings(TLS), "tls")) return err;
  }
  return {};
}

tomlw::Table Config::ToToml() const {
  // The setting lists point into the record for reading and writing alike;
  // here they are only read.
  Config& self = const_cast<Config&>(*this);
  tomlw::Table root;
  // In TOML a key that follows a table header belongs to that table, so the top-level keys go in
  // first.
  writeTable(root, topSettings(self));
  if (Meta) writeTable(root.table("meta"), metaSettings(*Meta));
  writeTable(root.table("logging"), loggingSettings(self.Logging));
  tomlw::Table& tls = root.table("tls");
  // Set by hand, since the list of tls settings has no entry for it, and before the versions so
  // that it is printed first.
  if (!TLS.Ciphers.empty()) tls.set("ciphers", TLS.Ciphers);
  writeTable(tls, tlsSettings(self.TLS));
  return root;
}

Error Config::ApplyEnvOverrides(const EnvLookup& lookup) {
  // An empty lookup falls back to the process environment, with getenv's null turned into nullopt.
  EnvLookup get = lookup ? lookup : [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  auto apply = [&](const std::vector<Setting>& settings, std::string_view prefix) -> Error {
    for (const Setting& setting : settings) {
      // For example, ZOZORUVU_META and gossip-frequency become ZOZORUVU_META_GOSSIP_FREQUENCY.
      std::string variable = fmt::format("{}_{}", prefix, setting.key);
      for (char& c : variable) {
        if (c == '-') c = '_';
        // toupper is undefined for negative values, which a plain char can hold, hence the cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      auto value = get(variable);
      // An empty variable counts as unset, so an override cannot blank out a text set by the file.
      if (!value || value->empty()) continue;
      // The parser's own reason is dropped; the message names the variable, field, type and value
      // instead.
      if (setFromText(setting.target, *value)) {
        return errorf("failed to apply {} to {} using type {} and value '{}'", variable, setting.name,
                      typeName(setting.target), *value);
      }
    }
    return {};
  };
  // Declaration order of the record: the meta table, logging, the top-level
  // keys, then tls.
  if (Meta) {
    if (Error err = apply(metaSettings(*Meta), "ZOZORUVU_META")) return err;
  }
  if (Error err = apply(loggingSettings(Logging), "ZOZORUVU_LOGGING")) return err;
  if (Error err = apply(topSettings(*this), "ZOZORUVU")) return err;
  return apply(tlsSettings(TLS), "ZOZORUVU_TLS");
}

}  // namespace korvand::meta
