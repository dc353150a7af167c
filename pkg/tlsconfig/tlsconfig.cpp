/*
 * Turns cipher-suite and protocol-version names into numbers and puts those numbers into effect on
 * an OpenSSL context. Two constant tables drive it: parse looks up the upper-cased names and
 * yields Settings, and configure later maps the identifiers back to OpenSSL's own names through
 * findSuite. OpenSSL keeps the TLS 1.3 suites in a list apart from the older ones, so configure
 * splits them and applies each list by its own call. The version bounds come last, because the
 * minimum depends on whether an older suite proved usable.
 */
#include "pkg/tlsconfig/tlsconfig.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/strconv/strconv.h"

namespace korvand::tlsconfig {
namespace {

struct CipherSuite {
  std::string_view name;
  uint16_t id;
  std::string_view openssl;  // OpenSSL's name; empty for the fallback signal
};

// Names must be upper case, since parse compares them with upper-cased input. The row order
// carries no preference: the printed list is sorted, and configure keeps the order of the
// settings. The array size must equal the number of rows, because a larger one would add blank
// entries that an empty cipher name matches.
constexpr std::array<CipherSuite, 26> cipherSuites = {{
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005, "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A, "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C, "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007, "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011, "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_AES_128_GCM_SHA256", 0x1301, "TLS_AES_128_GCM_SHA256"},
    {"TLS_AES_256_GCM_SHA384", 0x1302, "TLS_AES_256_GCM_SHA384"},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {"TLS_FALLBACK_SCSV", 0x5600, ""},
}};

struct Version {
  std::string_view name;
  uint16_t number;
};

// The long name stands before its short form because versionName returns the first match: 0x0303
// gives "TLS1.2", not "1.2".
constexpr std::array<Version, 9> versions = {{
    {"SSL3.0", 0x0300},
    {"TLS1.0", 0x0301},
    {"1.0", 0x0301},
    {"TLS1.1", 0x0302},
    {"1.1", 0x0302},
    {"TLS1.2", 0x0303},
    {"1.2", 0x0303},
    {"TLS1.3", 0x0304},
    {"1.3", 0x0304},
}};

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

const std::string& availableCiphers() {
  static const std::string list = [] {
    std::vector<std::string_view> names;
    for (const auto& suite : cipherSuites) names.push_back(suite.name);
    std::sort(names.begin(), names.end());
    return fmt::format("{}", fmt::join(names, ", "));
  }();
  return list;
}

const std::string& availableVersions() {
  static const std::string list = [] {
    std::vector<std::string_view> names;
    for (const auto& version : versions) {
      // Short forms such as "1.2" begin with '1' and are left out, so the message lists each
      // version once.
      if (version.name[0] != '1') names.push_back(version.name);
    }
    std::sort(names.begin(), names.end());
    return fmt::format("{}", fmt::join(names, ", "));
  }();
  return list;
}

Result<uint16_t> parseVersion(std::string_view text) {
  std::string key = upper(text);
  for (const auto& version : versions) {
    // Upper-casing turns "tls1.2" into "TLS1.2" and leaves "1.2" as it is, so both give 0x0303.
    if (version.name == key) return version.number;
  }
  return fail(errorf("unknown tls version: {}. available versions: {}", strconv::quote(text), availableVersions()));
}

// The result points into the constant table and needs no release; null means the identifier is not
// listed.
const CipherSuite* findSuite(uint16_t id) {
  for (const auto& suite : cipherSuites) {
    if (suite.id == id) return &suite;
  }
  return nullptr;
}

// Covers the three TLS 1.3 rows of the table; a new TLS 1.3 suite outside 0x1301 to 0x1303 would
// be put in the older list.
bool isTLS13(uint16_t id) { return id >= 0x1301 && id <= 0x1303; }

std::string opensslError() {
  // Takes the oldest queued error, then empties this thread's queue so that leftovers do not show
  // up in a later message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string_view versionName(uint16_t number) {
  for (const auto& version : versions) {
    if (version.number == number) return version.name;
  }
  return "";
}

}  // namespace

std::string_view cipherSuiteName(uint16_t id) {
  const CipherSuite* suite = findSuite(id);
  return suite ? suite->name : std::string_view();
}

Result<std::optional<Settings>> parse(const Config& config) {
  std::optional<Settings> settings;
  if (!config.Ciphers.empty()) {
    // Settings come into being with the first non-empty entry, so an empty table yields an empty
    // optional rather than a Settings without values.
    settings.emplace();
    for (const std::string& name : config.Ciphers) {
      std::string key = upper(name);
      auto it = std::find_if(cipherSuites.begin(), cipherSuites.end(),
                             [&](const CipherSuite& suite) { return suite.name == key; });
      if (it == cipherSuites.end()) {
        // The message quotes the name as the user wrote it, not the upper-cased key.
        return fail(errorf("unknown cipher suite: {}. available ciphers: {}", strconv::quote(name),
                           availableCiphers()));
      }
      settings->cipherSuites.push_back(it->id);
    }
  }
  if (!config.MinVersion.empty()) {
    auto version = parseVersion(config.MinVersion);
    if (!version) return fail(version.error());
    if (!settings) settings.emplace();
    settings->minVersion = *version;
  }
  if (!config.MaxVersion.empty()) {
    auto version = parseVersion(config.MaxVersion);
    if (!version) return fail(version.error());
    if (!settings) settings.emplace();
    settings->maxVersion = *version;
  }
  return settings;
}

// Runs the full parse and drops its result, so validation accepts and rejects exactly what parse
// does.
Error validate(const Config& config) {
  auto settings = parse(config);
  return settings ? Error() : settings.error();
}

Error configure(ssl_ctx_st* ctx, const Settings& settings) {
  // Errors left by earlier OpenSSL calls on this thread would otherwise be reported as the cause
  // of a failure here.
  ERR_clear_error();
  std::vector<std::string_view> modern, legacy;
  for (uint16_t id : settings.cipherSuites) {
    const CipherSuite* suite = findSuite(id);
    // The fallback signal is no suite to offer; it is left out.
    if (suite == nullptr || suite->openssl.empty()) continue;
    (isTLS13(id) ? modern : legacy).push_back(suite->openssl);
  }
  // OpenSSL drops the names it cannot offer and fails only when none is left.
  bool legacyUsable = false;
  if (!legacy.empty()) {
    std::string list = fmt::format("{}", fmt::join(legacy, ":"));
    // A result other than 1 is not yet an error, since a TLS 1.3 suite may still be usable; the
    // queue is cleared because legacyUsable now carries the outcome.
    legacyUsable = SSL_CTX_set_cipher_list(ctx, list.c_str()) == 1;
    ERR_clear_error();
  }
  // With RC4 as the one configured suite, modern is empty and legacyUsable is false, so the call
  // fails before any version bound is touched. An empty suite list skips this check.
  if (!settings.cipherSuites.empty() && modern.empty() && !legacyUsable) {
    std::vector<std::string_view> names;
    for (uint16_t id : settings.cipherSuites) names.push_back(cipherSuiteName(id));
    return errorf("none of the configured cipher suites is available: {}", fmt::join(names, ", "));
  }
  if (!modern.empty()) {
    std::string list = fmt::format("{}", fmt::join(modern, ":"));
    if (SSL_CTX_set_ciphersuites(ctx, list.c_str()) != 1) {
      return errorf("set TLS 1.3 cipher suites: {}", opensslError());
    }
  }
  std::optional<uint16_t> minVersion = settings.minVersion;
  if (!settings.cipherSuites.empty() && !legacyUsable) {
    // Without a usable older suite the minimum rises to TLS 1.3. A configured 1.1 becomes
    // max(0x0302, 0x0304) = 0x0304, and an unset minimum counts as 0. With no suites configured,
    // the minimum stays as given.
    minVersion = std::max<uint16_t>(minVersion.value_or(0), TLS1_3_VERSION);
  }
  // An error from here on comes after the cipher lists may have been changed, so a context that
  // failed is partly configured.
  if (minVersion && SSL_CTX_set_min_proto_version(ctx, *minVersion) != 1) {
    return errorf("tls version {} is not available: {}", versionName(*minVersion), opensslError());
  }
  if (settings.maxVersion && SSL_CTX_set_max_proto_version(ctx, *settings.maxVersion) != 1) {
    return errorf("tls version {} is not available: {}", versionName(*settings.maxVersion), opensslError());
  }
  return Error();
}

}  // namespace korvand::tlsconfig
