// The meta node's configuration: the whole file (`Config`) with its `meta`
// table (`MetaConfig`), defaults, reading TOML over the defaults, overrides
// from environment variables, validation, and the HTTPS key pair. Both
// programs load it once at start-up, on one thread; afterwards it is only
// read, so nothing here locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "pkg/errors/errors.h"
#include "pkg/tlsconfig/tlsconfig.h"
#include "pkg/tomlw/tomlw.h"
#include "services/meta/config.h"
#include "toml/types.h"

struct ssl_ctx_st;

namespace korvand::meta {

// A certificate chain and its private key, loaded from PEM files. Immutable
// once loaded; shared between the TLS contexts built from it.
class KeyPair {
 public:
  // Loads the chain from `certFile` and the key from `keyFile`. Fails when a
  // file is unreadable, holds no PEM block of the right kind, or the key does
  // not belong to the first certificate.
  static Result<std::shared_ptr<const KeyPair>> load(const std::string& certFile, const std::string& keyFile);
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // Makes this the certificate `ctx` presents.
  Error use(ssl_ctx_st* ctx) const;

 private:
  KeyPair() = default;
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// TLS settings of the HTTPS side: the base settings of the `tls` table, the
// node's key pair and whether clients skip verifying their peer.
struct HTTPSConfig {
  tlsconfig::Settings base{};
  std::shared_ptr<const KeyPair> certificate;
  bool insecureSkipVerify = false;

  // A server context presents the key pair; a client context verifies the
  // peer against the system's roots unless `insecureSkipVerify`.
  Error configureServer(ssl_ctx_st* ctx) const;
  Error configureClient(ssl_ctx_st* ctx) const;
};

// The `meta` table. The base record's keys (`dir`, `retention-autocreate`,
// `logging-enabled`) stand directly in the table.
struct MetaConfig : services::meta::Config {
  std::string RemoteHostname{};  // in memory: set by the daemon from `hostname`
  std::string BindAddress = ":8089";
  bool AuthEnabled = false;
  bool LDAPAllowed = false;
  std::string HTTPBindAddress = ":8091";
  bool HTTPSEnabled = false;
  std::string HTTPSCertificate{};
  std::string HTTPSPrivateKey{};  // empty: the certificate file holds the key too
  bool HTTPSInsecureTLS = false;
  std::optional<tlsconfig::Settings> TLS{};  // in memory: set by the daemon from the `tls` table
  bool DataAPIUseTLS = false;
  bool DataAPIInsecureTLS = false;
  toml::Duration GossipFrequency{5'000'000'000};
  toml::Duration AnnouncementExpiration{30'000'000'000};
  toml::Duration ElectionTimeout{1'000'000'000};
  toml::Duration HeartbeatTimeout{1'000'000'000};
  toml::Duration LeaderLeaseTimeout{500'000'000};
  toml::Duration ConsensusTimeout{30'000'000'000};
  toml::Duration CommitTimeout{50'000'000};
  bool ClusterTracing = false;
  bool PprofEnabled = true;
  bool SingleServer = false;  // in memory: set by the daemon from -single-server
  // In memory: the largest metadata backup the restore endpoint accepts.
  uint64_t RestoreBodyLimit = uint64_t{1} << 30;
  toml::Duration LeaseDuration{60'000'000'000};
  std::string SharedSecret{};
  std::string InternalSharedSecret{};

  // "Meta.Dir must be specified"; "gossiping frequency %v is too low (minimum %v)".
  Error Validate() const;
  // No settings when HTTPS is off; otherwise the base settings with the
  // loaded key pair, or the key pair's load error.
  Result<std::optional<HTTPSConfig>> TLSConfig() const;
};

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct Config {
  std::shared_ptr<MetaConfig> Meta;  // shared with the meta service and client
  logger::Config Logging{};
  bool ReportingDisabled = false;
  std::string BindAddress{};
  std::string Hostname{};
  tlsconfig::Config TLS{};

  // Reads the file over this record; a UTF-8 or UTF-16 byte-order mark is
  // honoured. Keys absent from the file keep their values, unknown keys are
  // ignored.
  Error FromTomlFile(const std::string& path);
  Error FromToml(std::string_view text);
  Error Validate() const { return Meta->Validate(); }
  // Overrides single settings from ZOZORUVU_* variables (the process
  // environment when `lookup` is empty). Fields set before a failure keep
  // their new values.
  Error ApplyEnvOverrides(const EnvLookup& lookup = {});
  // The settings as the configuration prints them: the top-level keys, then
  // the tables meta, logging and tls, keys in field order, durations as
  // duration text. In-memory fields are left out, and so is an empty
  // cipher list.
  tomlw::Table ToToml() const;
};

MetaConfig NewMetaConfig();
Config NewConfig();
// NewConfig with `dir` under the user's home directory.
Result<Config> NewDemoConfig();

// The demonstration configuration for an empty path; otherwise the file
// read over the defaults. Logs which of the two it did.
Result<Config> ParseConfig(const std::string& path, const logger::Logger& log);

// The whole file, or "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> readConfigFile(const std::string& path);

// The bytes of a configuration file as UTF-8: a UTF-8 byte-order mark is
// dropped, UTF-16 text with a byte-order mark of either order is converted.
Result<std::string> decodeConfigText(std::string_view bytes);

}  // namespace korvand::meta
