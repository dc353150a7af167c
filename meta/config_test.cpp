/*
 * Checks the configuration from its defaults through files, printing, byte-order marks, validation
 * and overrides to loading key pairs. Most tests start from NewConfig and change it with TOML
 * text, a scratch file or a map standing in for the environment, so overrides never depend on the
 * variables of the process running the tests. An Error is true when something failed, so
 * ASSERT_FALSE around a call means that it succeeded. The key pair tests create their certificates
 * with the openssl command, which has to be installed.
 */
#include "meta/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace korvand::meta {
namespace {

namespace fs = std::filesystem;

using testsupport::ScratchDir;

// The lookup owns its map, so a temporary can be passed in. A missing name gives nullopt while an
// empty value comes back as empty text, which lets tests tell the two apart.
EnvLookup envFrom(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Config, DefaultsOfNewConfig) {
  Config c = NewConfig();
  const MetaConfig& m = *c.Meta;
  EXPECT_EQ(c.Logging.Format, "auto");
  EXPECT_EQ(c.Logging.Level, logger::Level::Info);
  EXPECT_FALSE(c.Logging.SuppressLogo);
  EXPECT_FALSE(c.ReportingDisabled);
  EXPECT_EQ(c.BindAddress, "");
  EXPECT_EQ(c.Hostname, "");
  EXPECT_TRUE(c.TLS.Ciphers.empty());
  // Empty on purpose: nothing sensible can be assumed, and Validate refuses the record until a
  // file or an override supplies it.
  EXPECT_EQ(m.Dir, "");
  EXPECT_TRUE(m.RetentionAutoCreate);
  EXPECT_TRUE(m.LoggingEnabled);
  EXPECT_EQ(m.BindAddress, ":8089");
  EXPECT_EQ(m.HTTPBindAddress, ":8091");
  // One assertion covers all the switches that start off; it fails if any of them is on but does
  // not say which.
  EXPECT_FALSE(m.AuthEnabled || m.LDAPAllowed || m.HTTPSEnabled || m.HTTPSInsecureTLS || m.DataAPIUseTLS ||
               m.DataAPIInsecureTLS || m.ClusterTracing || m.SingleServer);
  EXPECT_TRUE(m.PprofEnabled);
  EXPECT_EQ(m.GossipFrequency.String(), "5s");
  EXPECT_EQ(m.AnnouncementExpiration.String(), "30s");
  EXPECT_EQ(m.ElectionTimeout.String(), "1s");
  EXPECT_EQ(m.HeartbeatTimeout.String(), "1s");
  // The text form picks a unit to suit the value: 500'000'000 ns reads 500ms, while the 60 s lease
  // below reads 1m0s.
  EXPECT_EQ(m.LeaderLeaseTimeout.String(), "500ms");
  EXPECT_EQ(m.ConsensusTimeout.String(), "30s");
  EXPECT_EQ(m.CommitTimeout.String(), "50ms");
  EXPECT_EQ(m.LeaseDuration.String(), "1m0s");
  // Reading a file does not fill this field either; it stays unset until the daemon assigns it.
  EXPECT_FALSE(m.TLS.has_value());
}

TEST(Config, DemoConfigPutsDirUnderHome) {
  auto c = NewDemoConfig();
  ASSERT_TRUE(c) << c.error().text();
  // Only the ending is compared, because the part before it depends on the user running the test.
  EXPECT_TRUE(c->Meta->Dir.ends_with("/.zozoruvu/meta")) << c->Meta->Dir;
}

TEST(Config, FileSettingOnlyDirKeepsEveryOtherDefault) {
  Config c = NewConfig();
  // Holds an unknown key in a known table and a whole unknown table; neither may cause an error.
  ASSERT_FALSE(c.FromToml("[meta]\ndir = \"/var/lib/meta\"\nunknown-key = 3\n[other]\nx = 1\n"));
  Config defaults = NewConfig();
  defaults.Meta->Dir = "/var/lib/meta";
  EXPECT_EQ(c.Meta->GossipFrequency, defaults.Meta->GossipFrequency);
  EXPECT_EQ(c.Meta->HTTPBindAddress, ":8091");
  EXPECT_TRUE(c.Meta->PprofEnabled);
  EXPECT_EQ(c.Meta->Dir, "/var/lib/meta");
  // No error is expected: dir is now set and the default gossip frequency of 5s is above the
  // minimum.
  EXPECT_FALSE(c.Validate());
}

TEST(Config, FileReadsEveryKindOfValue) {
  Config c = NewConfig();
  // Covers each kind of target, namely switch, text, duration and level, plus the cipher array
  // that is read separately.
  ASSERT_FALSE(c.FromToml(R"(
reporting-disabled = true
bind-address = "h:1"
hostname = "meta-1"
[meta]
auth-enabled = true
gossip-frequency = "1m30s"
lease-duration = ""
shared-secret = "s3"
[logging]
format = "json"
level = "WARN"
suppress-logo = true
[tls]
ciphers = ["TLS_AES_128_GCM_SHA256"]
min-version = "tls1.2"
)"));
  EXPECT_TRUE(c.ReportingDisabled);
  EXPECT_EQ(c.BindAddress, "h:1");
  EXPECT_EQ(c.Hostname, "meta-1");
  EXPECT_TRUE(c.Meta->AuthEnabled);
  // 1m30s is 90 s, or 90 times 10^9 ns.
  EXPECT_EQ(c.Meta->GossipFrequency.nanoseconds, 90'000'000'000);
  EXPECT_EQ(c.Meta->LeaseDuration.String(), "1m0s");  // empty text keeps the default
  EXPECT_EQ(c.Meta->SharedSecret, "s3");
  EXPECT_EQ(c.Logging.Format, "json");
  // The file says WARN in capitals, so this also shows that the case of a level does not matter
  // here.
  EXPECT_EQ(c.Logging.Level, logger::Level::Warn);
  EXPECT_TRUE(c.Logging.SuppressLogo);
  EXPECT_EQ(c.TLS.Ciphers, std::vector<std::string>{"TLS_AES_128_GCM_SHA256"});
  EXPECT_EQ(c.TLS.MinVersion, "tls1.2");
}

// The printed form reads back as the same settings.
TEST(Config, PrintedFormReadsBack) {
  // The quotes inside hostname need escaping when printed, which makes the round trip a test of
  // the encoder too.
  Config c = NewConfig();
  ASSERT_FALSE(c.FromToml(R"(
hostname = "h \"q\""
[meta]
dir = "/d"
https-enabled = true
commit-timeout = "75ms"
[logging]
level = "error"
[tls]
ciphers = ["A", "B"]
max-version = "tls1.3"
)"));
  std::string printed = tomlw::encode(c.ToToml());
  // The match runs across the end of the top-level keys into the meta table, so it fixes the order
  // (hostname last, dir first), the blank line between them and the two-space indent.
  EXPECT_NE(printed.find("hostname = \"h \\\"q\\\"\"\n\n[meta]\n  dir = \"/d\"\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  commit-timeout = \"75ms\"\n"), std::string::npos);
  EXPECT_NE(printed.find("[logging]\n  format = \"auto\"\n  level = \"error\"\n"), std::string::npos);
  // An empty min-version is still printed; only an empty cipher list is left out.
  EXPECT_NE(printed.find("[tls]\n  ciphers = [\"A\", \"B\"]\n  min-version = \"\"\n"), std::string::npos);

  Config again = NewConfig();
  // A value that differs from the printed one, so the final comparison holds only if reading
  // really replaces it.
  again.Meta->Dir = "elsewhere";
  ASSERT_FALSE(again.FromToml(printed));
  // Comparing the second printout with the first covers every printed setting without listing the
  // fields.
  EXPECT_EQ(tomlw::encode(again.ToToml()), printed);
}

TEST(Config, PrintedFormLeavesOutInMemoryFieldsAndAnEmptyCipherList) {
  Config c = NewConfig();
  c.Meta->RemoteHostname = "remote";
  c.Meta->SingleServer = true;
  std::string printed = tomlw::encode(c.ToToml());
  // Searching for the word finds the field whether its key or its value slipped into the output.
  EXPECT_EQ(printed.find("remote"), std::string::npos);
  EXPECT_EQ(printed.find("single"), std::string::npos);
  EXPECT_EQ(printed.find("ciphers"), std::string::npos);
  // Also shows that tls is the last table and is printed even when nothing in it has been set.
  EXPECT_TRUE(printed.ends_with("[tls]\n  min-version = \"\"\n  max-version = \"\"\n"));
}

TEST(Config, FileErrors) {
  struct Case {
    const char* text;
    const char* contains;
  };
  // The two gossip cases fail at different points: the text "10" reaches the duration parser and
  // lacks a unit, while the bare 10 is stopped by the type check. The unclosed header fails in the
  // TOML parser, before any setting is looked at.
  const Case cases[] = {
      {"[meta]\nauth-enabled = 1\n", "meta.auth-enabled: incompatible types"},
      {"[meta]\ngossip-frequency = \"10\"\n", "time: missing unit in duration"},
      {"[meta]\ngossip-frequency = 10\n", "meta.gossip-frequency: incompatible types"},
      {"[logging]\nlevel = \"loud\"\n", "unrecognized level: \"loud\""},
      {"meta = 3\n", "meta: incompatible types"},
      {"[meta\n", "toml: line 1"},
  };
  for (const Case& c : cases) {
    Config config = NewConfig();
    Error err = config.FromToml(c.text);
    // Must be an assertion that stops the test, since the text of a missing error would say
    // nothing useful below.
    ASSERT_TRUE(err) << c.text;
    // A part is enough, because the full message also carries a line number and wording from the
    // parsers.
    EXPECT_NE(err.text().find(c.contains), std::string_view::npos) << err.text();
  }
}

TEST(Config, ByteOrderMarksAreHonoured) {
  // The accented letters take two bytes each in UTF-8 but a single unit in UTF-16, so swapped
  // bytes or an unconverted copy would show up in Dir.
  std::string utf8 = "[meta]\ndir = \"/d\u00e9j\u00e0\"\n";
  std::u16string utf16 = u"[meta]\ndir = \"/d\u00e9j\u00e0\"\n";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  // Bytes are split by hand so that the result does not depend on the byte order of the machine:
  // U+00E9 becomes E9 00 in le and 00 E9 in be.
  for (char16_t unit : utf16) {
    le.push_back(static_cast<char>(unit & 0xFF));
    le.push_back(static_cast<char>(unit >> 8));
    be.push_back(static_cast<char>(unit >> 8));
    be.push_back(static_cast<char>(unit & 0xFF));
  }
  ScratchDir dir;
  // The first entry has no mark and must pass through unchanged; the other three must decode to
  // the same text.
  for (const std::string& bytes : {utf8, "\xEF\xBB\xBF" + utf8, le, be}) {
    Config c = NewConfig();
    ASSERT_FALSE(c.FromTomlFile(dir.write("c.toml", bytes)));
    EXPECT_EQ(c.Meta->Dir, "/d\u00e9j\u00e0");
  }
}

TEST(Config, UnreadableFileIsAnError) {
  Config c = NewConfig();
  Error err = c.FromTomlFile("/nonexistent/korvand.conf");
  // The full text is compared, so neither reading nor decoding may add a prefix of its own.
  EXPECT_EQ(err.text(), "open /nonexistent/korvand.conf: No such file or directory");
}

// ParseConfig is what both programs load a file with, so it is checked
// here, where it lives, rather than through either program.
TEST(ParseConfig, FileIsReadOverTheDefaultsAndItsPathLogged) {
  ScratchDir dir;
  std::string path = dir.write("meta.conf", "bind-address = \"h:1\"\n[meta]\ndir = \"/d\"\n");
  // Shared with the logger, so the test can read what was written after ParseConfig returns.
  auto out = std::make_shared<logger::StringWriter>();
  auto c = ParseConfig(path, logger::Logger::make(logger::Encoding::Logfmt, logger::Level::Info, out));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->BindAddress, "h:1");
  EXPECT_EQ(c->Meta->Dir, "/d");
  // Absent from the file, so this value can only come from the defaults.
  EXPECT_EQ(c->Meta->HTTPBindAddress, ":8091");
  // In this format the message is quoted because it contains spaces, while the path is expected
  // bare.
  EXPECT_NE(out->str().find("msg=\"Loading configuration file\" path=" + path), std::string::npos) << out->str();
}

TEST(ParseConfig, EmptyPathGivesTheDemonstrationSettings) {
  auto out = std::make_shared<logger::StringWriter>();
  auto c = ParseConfig("", logger::Logger::make(logger::Encoding::Logfmt, logger::Level::Info, out));
  ASSERT_TRUE(c) << c.error().text();
  // The dir comes from NewDemoConfig, so an empty path yields settings that already satisfy the
  // rule that dir must be set.
  EXPECT_TRUE(c->Meta->Dir.ends_with("/.zozoruvu/meta")) << c->Meta->Dir;
  EXPECT_NE(out->str().find("msg=\"No configuration provided, using default settings\""), std::string::npos);
}

TEST(ParseConfig, FileErrorsComeBackUnwrapped) {
  // The log output plays no part here, so a logger that discards it is enough.
  auto c = ParseConfig("/nonexistent/korvand.conf", logger::Logger::nop());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "open /nonexistent/korvand.conf: No such file or directory");
}

TEST(Config, Validation) {
  struct Case {
    const char* dir;
    int64_t gossip;
    const char* want;
  };
  // The second case breaks both rules and expects the dir message, which fixes the order of the
  // checks. 249 ms and 250 ms sit on either side of the bound, and the latter must pass.
  const Case cases[] = {
      {"", 5'000'000'000, "Meta.Dir must be specified"},
      {"", 1, "Meta.Dir must be specified"},
      {"/d", 249'000'000, "gossiping frequency 249ms is too low (minimum 250ms)"},
      {"/d", 100'000'000, "gossiping frequency 100ms is too low (minimum 250ms)"},
      {"/d", 250'000'000, ""},
  };
  for (const Case& c : cases) {
    Config config = NewConfig();
    config.Meta->Dir = c.dir;
    // Set directly in nanoseconds, so duration parsing plays no part in this test.
    config.Meta->GossipFrequency = toml::Duration(c.gossip);
    // The text of a success is empty, which is why an empty want stands for valid settings.
    EXPECT_EQ(config.Validate().text(), c.want);
  }
}

// Every variable name the overrides answer to, with a value that changes the
// setting from its default.
TEST(EnvOverrides, EveryVariableName) {
  // Names are written out instead of being derived from the keys, so a renamed key makes this test
  // fail. Switches use varied spellings, such as T, 0, True and t, to exercise the parser as well.
  std::map<std::string, std::string> vars = {
      {"ZOZORUVU_REPORTING_DISABLED", "true"},
      {"ZOZORUVU_BIND_ADDRESS", "b:1"},
      {"ZOZORUVU_HOSTNAME", "h"},
      {"ZOZORUVU_LOGGING_FORMAT", "json"},
      {"ZOZORUVU_LOGGING_LEVEL", "debug"},
      {"ZOZORUVU_LOGGING_SUPPRESS_LOGO", "T"},
      {"ZOZORUVU_TLS_MIN_VERSION", "tls1.2"},
      {"ZOZORUVU_TLS_MAX_VERSION", "tls1.3"},
      {"ZOZORUVU_TLS_CIPHERS", "ignored"},
      {"ZOZORUVU_META_DIR", "/m"},
      {"ZOZORUVU_META_RETENTION_AUTOCREATE", "false"},
      {"ZOZORUVU_META_LOGGING_ENABLED", "0"},
      {"ZOZORUVU_META_BIND_ADDRESS", ":1"},
      {"ZOZORUVU_META_AUTH_ENABLED", "1"},
      {"ZOZORUVU_META_LDAP_ALLOWED", "True"},
      {"ZOZORUVU_META_HTTP_BIND_ADDRESS", ":2"},
      {"ZOZORUVU_META_HTTPS_ENABLED", "t"},
      {"ZOZORUVU_META_HTTPS_CERTIFICATE", "/c"},
      {"ZOZORUVU_META_HTTPS_PRIVATE_KEY", "/k"},
      {"ZOZORUVU_META_HTTPS_INSECURE_TLS", "TRUE"},
      {"ZOZORUVU_META_DATA_USE_TLS", "true"},
      {"ZOZORUVU_META_DATA_INSECURE_TLS", "true"},
      {"ZOZORUVU_META_GOSSIP_FREQUENCY", "10s"},
      {"ZOZORUVU_META_ANNOUNCEMENT_EXPIRATION", "1m"},
      {"ZOZORUVU_META_ELECTION_TIMEOUT", "2s"},
      {"ZOZORUVU_META_HEARTBEAT_TIMEOUT", "3s"},
      {"ZOZORUVU_META_LEADER_LEASE_TIMEOUT", "4s"},
      {"ZOZORUVU_META_CONSENSUS_TIMEOUT", "5s"},
      {"ZOZORUVU_META_COMMIT_TIMEOUT", "6s"},
      {"ZOZORUVU_META_CLUSTER_TRACING", "true"},
      {"ZOZORUVU_META_PPROF_ENABLED", "false"},
      {"ZOZORUVU_META_LEASE_DURATION", "1h30m"},
      {"ZOZORUVU_META_SHARED_SECRET", "s"},
      {"ZOZORUVU_META_INTERNAL_SHARED_SECRET", "i"},
  };
  Config c = NewConfig();
  ASSERT_FALSE(c.ApplyEnvOverrides(envFrom(vars)));
  const MetaConfig& m = *c.Meta;
  EXPECT_TRUE(c.ReportingDisabled);
  EXPECT_EQ(c.BindAddress, "b:1");
  EXPECT_EQ(c.Hostname, "h");
  EXPECT_EQ(c.Logging.Format, "json");
  EXPECT_EQ(c.Logging.Level, logger::Level::Debug);
  EXPECT_TRUE(c.Logging.SuppressLogo);
  EXPECT_EQ(c.TLS.MinVersion, "tls1.2");
  EXPECT_EQ(c.TLS.MaxVersion, "tls1.3");
  // The variable was set above, but no setting answers to that name, so it must be passed over
  // without an error.
  EXPECT_TRUE(c.TLS.Ciphers.empty());
  EXPECT_EQ(m.Dir, "/m");
  // These two and PprofEnabled are on by default, so their variables have to switch them off for
  // the change to be visible.
  EXPECT_FALSE(m.RetentionAutoCreate);
  EXPECT_FALSE(m.LoggingEnabled);
  EXPECT_EQ(m.BindAddress, ":1");
  EXPECT_TRUE(m.AuthEnabled && m.LDAPAllowed && m.HTTPSEnabled && m.HTTPSInsecureTLS && m.DataAPIUseTLS &&
              m.DataAPIInsecureTLS && m.ClusterTracing);
  EXPECT_EQ(m.HTTPBindAddress, ":2");
  EXPECT_EQ(m.HTTPSCertificate, "/c");
  EXPECT_EQ(m.HTTPSPrivateKey, "/k");
  EXPECT_EQ(m.GossipFrequency.String(), "10s");
  EXPECT_EQ(m.AnnouncementExpiration.String(), "1m0s");
  EXPECT_EQ(m.ElectionTimeout.String(), "2s");
  EXPECT_EQ(m.HeartbeatTimeout.String(), "3s");
  EXPECT_EQ(m.LeaderLeaseTimeout.String(), "4s");
  EXPECT_EQ(m.ConsensusTimeout.String(), "5s");
  EXPECT_EQ(m.CommitTimeout.String(), "6s");
  EXPECT_FALSE(m.PprofEnabled);
  // Given as 1h30m; the text form always writes the seconds once minutes or hours are present.
  EXPECT_EQ(m.LeaseDuration.String(), "1h30m0s");
  EXPECT_EQ(m.SharedSecret, "s");
  EXPECT_EQ(m.InternalSharedSecret, "i");
}

TEST(EnvOverrides, BadValuesNameVariableFieldTypeAndValue) {
  struct Case {
    const char* variable;
    const char* value;
    const char* want;
  };
  // One case for each target type that can refuse its text, with a top-level variable besides. The
  // field is named without its table, so the logging level appears simply as Level.
  const Case cases[] = {
      {"ZOZORUVU_META_GOSSIP_FREQUENCY", "abc",
       "failed to apply ZOZORUVU_META_GOSSIP_FREQUENCY to GossipFrequency using type toml.Duration and value 'abc'"},
      {"ZOZORUVU_META_AUTH_ENABLED", "yes",
       "failed to apply ZOZORUVU_META_AUTH_ENABLED to AuthEnabled using type bool and value 'yes'"},
      {"ZOZORUVU_REPORTING_DISABLED", "2",
       "failed to apply ZOZORUVU_REPORTING_DISABLED to ReportingDisabled using type bool and value '2'"},
      {"ZOZORUVU_LOGGING_LEVEL", "loud",
       "failed to apply ZOZORUVU_LOGGING_LEVEL to Level using type logger.Level and value 'loud'"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps a value from one from reaching the next.
    Config config = NewConfig();
    // The whole message is compared, so the parser's own reason must not appear in it.
    EXPECT_EQ(config.ApplyEnvOverrides(envFrom({{c.variable, c.value}})).text(), c.want);
  }
}

TEST(EnvOverrides, SettingsBeforeAFailureKeepTheirValues) {
  Config c = NewConfig();
  // The order comes from the settings list and not from the map: dir stands before auth-enabled,
  // so it is already stored when "yes" is refused.
  Error err = c.ApplyEnvOverrides(envFrom({{"ZOZORUVU_META_DIR", "/m"}, {"ZOZORUVU_META_AUTH_ENABLED", "yes"}}));
  EXPECT_TRUE(err);
  EXPECT_EQ(c.Meta->Dir, "/m");
}

TEST(EnvOverrides, EmptyVariableKeepsTheFileValue) {
  Config c = NewConfig();
  ASSERT_FALSE(c.FromToml("[meta]\ndir = \"/from-file\"\n"));
  // The empty variable exists in the map, unlike a missing one, and must be skipped all the same.
  ASSERT_FALSE(c.ApplyEnvOverrides(envFrom({{"ZOZORUVU_META_DIR", ""}})));
  EXPECT_EQ(c.Meta->Dir, "/from-file");
}

TEST(EnvOverrides, DirFromEnvironmentSatisfiesValidation) {
  Config c = NewConfig();
  // The file leaves dir out, so validation fails before the overrides and passes after them. A
  // caller therefore has to apply overrides before it validates.
  ASSERT_FALSE(c.FromToml("[meta]\nauth-enabled = false\n"));
  EXPECT_EQ(c.Validate().text(), "Meta.Dir must be specified");
  ASSERT_FALSE(c.ApplyEnvOverrides(envFrom({{"ZOZORUVU_META_DIR", "/env"}})));
  EXPECT_FALSE(c.Validate());
}

// ---- HTTPS key pair -------------------------------------------------------

class KeyPairTest : public ::testing::Test {
 protected:
  // Runs before each test and makes two unrelated self-signed pairs; the second serves the
  // mismatch case. The -nodes option leaves the keys unencrypted, so loading them needs no
  // passphrase.
  void SetUp() override {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost -keyout " +
                      (dir_.path() / "key.pem").string() + " -out " + (dir_.path() / "cert.pem").string() +
                      " >/dev/null 2>&1";
    // A failure here ends the set-up and skips the test body, so a missing openssl command shows
    // as this line and not as a puzzling load error.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string cmd2 = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=other -keyout " +
                       (dir_.path() / "other-key.pem").string() + " -out " + (dir_.path() / "other.pem").string() +
                       " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd2.c_str()), 0);
  }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }
  // gtest builds a new fixture for each test, so no files are shared between tests.
  ScratchDir dir_;
};

TEST_F(KeyPairTest, NothingWhenHTTPSIsOffEvenWithPaths) {
  MetaConfig m;
  // Loading this path would fail, so a success below proves that it was never opened.
  m.HTTPSCertificate = "/nonexistent";
  auto tls = m.TLSConfig();
  // The outer test says that nothing went wrong, the inner one that there are no HTTPS settings.
  ASSERT_TRUE(tls);
  EXPECT_FALSE(tls->has_value());
}

TEST_F(KeyPairTest, LoadsSeparateFilesOrOneCombinedFile) {
  std::ifstream cert(path("cert.pem")), key(path("key.pem"));
  std::stringstream combined;
  // The certificate block comes first and the key block after it, so each of the two reads has to
  // find its own kind in the mixed file.
  combined << cert.rdbuf() << key.rdbuf();
  std::string both = dir_.write("both.pem", combined.str());

  MetaConfig m;
  m.HTTPSEnabled = true;
  m.HTTPSInsecureTLS = true;
  // Assigned by hand in the daemon's place, to show that these settings end up in base.
  m.TLS = tlsconfig::Settings{{}, 0x0303, std::nullopt};
  m.HTTPSCertificate = path("cert.pem");
  m.HTTPSPrivateKey = path("key.pem");
  auto separate = m.TLSConfig();
  ASSERT_TRUE(separate) << separate.error().text();
  ASSERT_TRUE(separate->has_value());
  EXPECT_TRUE((*separate)->certificate);
  EXPECT_TRUE((*separate)->insecureSkipVerify);
  EXPECT_EQ((*separate)->base.minVersion, 0x0303);

  m.HTTPSCertificate = both;
  // An empty key path sends the loader back to the combined file for the key.
  m.HTTPSPrivateKey = "";
  auto single = m.TLSConfig();
  ASSERT_TRUE(single) << single.error().text();
  EXPECT_TRUE((*single)->certificate);
}

TEST_F(KeyPairTest, LoadFailures) {
  struct Case {
    std::string cert, key, want;
  };
  // In order: a missing certificate file, a key file offered as certificate, a certificate file
  // without the key that the empty path expects in it, and two readable files that do not belong
  // together. The second case gets past reading and fails only at parsing.
  std::vector<Case> cases = {
      {"/nonexistent.pem", "", "open /nonexistent.pem: No such file or directory"},
      {path("key.pem"), path("key.pem"), "tls: failed to find any PEM data in certificate input"},
      {path("cert.pem"), "", "tls: failed to find any PEM data in key input"},
      {path("cert.pem"), path("other-key.pem"), "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    MetaConfig m;
    m.HTTPSEnabled = true;
    m.HTTPSCertificate = c.cert;
    m.HTTPSPrivateKey = c.key;
    auto tls = m.TLSConfig();
    ASSERT_FALSE(tls) << c.cert;
    // Compared in full, which shows that TLSConfig passes the loader's error on unchanged.
    EXPECT_EQ(tls.error().text(), c.want);
  }
}

}  // namespace
}  // namespace korvand::meta
