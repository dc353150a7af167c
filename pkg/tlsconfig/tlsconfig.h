// The `tls` table: which cipher suites may be negotiated and the lowest and
// highest protocol versions, by name. `parse` turns it into Settings (none
// when the table is empty, so the TLS layer's defaults stay); `configure`
// applies Settings to an OpenSSL context. Names are matched regardless of
// letter case. The name tables are constant; everything here is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace korvand::tlsconfig {

struct Config {
  std::vector<std::string> Ciphers{};  // in order of preference; empty: the default
  std::string MinVersion{};            // empty: the default
  std::string MaxVersion{};            // empty: the default
};

struct Settings {
  std::vector<uint16_t> cipherSuites{};  // IANA identifiers, repeats kept
  std::optional<uint16_t> minVersion{};  // protocol version numbers (0x0303 = TLS 1.2)
  std::optional<uint16_t> maxVersion{};
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Fails on the first unknown cipher or version name, listing the known ones.
Result<std::optional<Settings>> parse(const Config& config);
Error validate(const Config& config);

// The table name of a cipher-suite identifier, or empty.
std::string_view cipherSuiteName(uint16_t id);

// Restricts `ctx` to the settings. Suites this OpenSSL cannot offer (RC4,
// SSL 3.0-era 3DES) are skipped; settings naming only such suites fail with
// an error that names them. TLS 1.3 suites are set apart from the older ones;
// when only TLS 1.3 suites are named, older versions are refused, since they
// would have no suite to agree on.
Error configure(ssl_ctx_st* ctx, const Settings& settings);

}  // namespace korvand::tlsconfig
