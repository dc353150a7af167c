/*
 * Drives the command inside the test process, with captured output and a map standing in for the
 * environment. One group of tests stops Run at a chosen step by breaking its input, then checks
 * the error and what the earlier steps already left behind: the banner, the log, the PID file or
 * the meta directory. Others open a real single node on loopback, with its usage report off, to
 * check the merged settings, the order of the parts, the logging and the forwarding of errors.
 */
#include "cmd/korvand-meta/run/command.h"

#include <unistd.h>

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/korvand-meta/run/testing/node_config.h"
#include "cmd/korvand-meta/run/testing/shared_output.h"
#include "pkg/flag/flag.h"
#include "pkg/iopool/iopool.h"
#include "tests/support/network.h"
#include "tests/support/scratch_dir.h"

namespace korvand::cmd::korvand_meta::run {
namespace {

using testing::SharedOutput;
using testsupport::ScratchDir;

// The map moves into the lookup, which thus owns its variables. A name that is absent gives
// nullopt, while one mapped to "" counts as set, and the tests need both cases.
meta::EnvLookup envFrom(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A command writing into captured streams, with no environment of its own.
struct CapturedCommand {
  // Declared before `command` so that they are destroyed after it: its destructor may still join a
  // monitor thread that writes to these streams.
  SharedOutput outBuf, errBuf;
  std::ostream out{&outBuf}, err{&errBuf};
  Command command;
  // A home that does not exist keeps a configuration file of whoever runs the tests from being
  // found.
  std::map<std::string, std::string> env{{"HOME", "/nonexistent-home"}};

  CapturedCommand() {
    command.Stdout = &out;
    command.Stderr = &err;
    command.buildInfo = BuildInfo{"1.2.3", "abc", "main", "unknown"};
  }
  Error run(std::vector<std::string> args) {
    command.Getenv = envFrom(env);
    return command.Run(args);
  }
  std::string stdoutText() { return outBuf.text(); }
  std::string stderrText() { return errBuf.text(); }
};

// ---- flags ----

TEST(RunFlags, EveryOption) {
  CapturedCommand c;
  // Covers one and two dashes, and values both after `=` and as the next argument. "extra" is not
  // a flag and ends the parsing, so the unknown "-ignored" after it is no error.
  auto options = c.command.ParseFlags({"-config", "c.conf", "--single-server", "-pidfile=p", "-hostname", "h",
                                       "-cpuprofile", "cpu", "-memprofile", "mem", "extra", "-ignored"});
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->ConfigPath, "c.conf");
  EXPECT_TRUE(options->SingleServer);
  EXPECT_EQ(options->PIDFile, "p");
  EXPECT_EQ(options->Hostname, "h");
  EXPECT_EQ(options->CPUProfile, "cpu");
  EXPECT_EQ(options->MemProfile, "mem");
  EXPECT_EQ(c.stderrText(), "");
}

TEST(RunFlags, HelpAndErrorsPrintTheUsage) {
  for (const char* help : {"-h", "-help", "--help"}) {
    CapturedCommand c;
    Error err = c.run({help});
    EXPECT_TRUE(err.is(flag::ErrHelp));
    EXPECT_EQ(c.stderrText(), std::string(kUsage) + "\n");
    EXPECT_EQ(c.stdoutText(), "");  // no banner before the flags are read
  }
  CapturedCommand c;
  Error err = c.run({"-single-server=maybe"});
  EXPECT_EQ(err.text(), "invalid boolean value \"maybe\" for -single-server: parse error");
  EXPECT_EQ(c.stderrText(), err.str() + "\n" + kUsage + "\n");
}

// ---- configuration search ----

TEST(ConfigPath, FlagThenEnvironmentThenDefaultLocations) {
  ScratchDir home;
  // Only the directory exists at first; the file is written further down, so the first HOME lookup
  // has to go past this location.
  std::filesystem::create_directories(home.path(".zozoruvu"));
  Options flagged;
  flagged.ConfigPath = "given.conf";
  EXPECT_EQ(flagged.GetConfigPath(envFrom({{"ZOZORUVU_META_CONFIG_PATH", "env.conf"}})), "given.conf");
  Options none;
  EXPECT_EQ(none.GetConfigPath(envFrom({{"ZOZORUVU_META_CONFIG_PATH", "missing/env.conf"}})), "missing/env.conf");
  // The machine running the test may have the system-wide file, so the expected value is worked
  // out in place.
  EXPECT_EQ(none.GetConfigPath(envFrom({{"HOME", home.path()}})), std::filesystem::exists("/etc/zozoruvu/zozoruvu-meta.conf")
                                                                        ? "/etc/zozoruvu/zozoruvu-meta.conf"
                                                                        : "");
  home.write(".zozoruvu/zozoruvu-meta.conf", "");
  EXPECT_EQ(none.GetConfigPath(envFrom({{"HOME", home.path()}, {"ZOZORUVU_META_CONFIG_PATH", ""}})),
            home.path(".zozoruvu/zozoruvu-meta.conf"));
}

// ---- the steps of Run ----

TEST(Run, MissingFileFailsAfterTheBannerAndTheLoggerError) {
  CapturedCommand c;
  ScratchDir dir;
  std::string path = dir.path("missing.conf");
  // The path is read twice. The silent first read fails and is logged as the logger error, with
  // the banner still shown; the second logs its own line, and its failure is what Run returns.
  Error err = c.run({"-config", path});
  EXPECT_EQ(err.text(), "parse config: open " + path + ": No such file or directory");
  EXPECT_TRUE(c.stdoutText().starts_with("\n  ######  ####  ######"));
  std::string log = c.stderrText();
  EXPECT_NE(log.find("msg=\"ZozoruVU Meta starting\""), std::string::npos) << log;
  EXPECT_NE(log.find("version=1.2.3 branch=main commit=abc tags=unknown"), std::string::npos) << log;
  EXPECT_NE(log.find("lvl=error msg=\"Unable to configure logger\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"Loading configuration file\""), std::string::npos);
}

TEST(Run, EnvironmentNamesAMissingFile) {
  CapturedCommand c;
  c.env["ZOZORUVU_META_CONFIG_PATH"] = "/nonexistent/meta.conf";
  Error err = c.run({});
  EXPECT_EQ(err.text(), "parse config: open /nonexistent/meta.conf: No such file or directory");
}

TEST(Run, ValidationFailureSaysHowToGenerateAConfiguration) {
  CapturedCommand c;
  ScratchDir dir;
  Error err = c.run({"-config", dir.write("c.conf", "[logging]\nsuppress-logo = true\n")});
  EXPECT_EQ(err.text(),
            "Meta.Dir must be specified. To generate a valid configuration file run `korvand config > "
            "zozoruvu.generated.conf`");
  EXPECT_EQ(c.stdoutText(), "");  // suppressed logo
}

TEST(Run, RefusedLogFormatStillSuppressesTheLogo) {
  CapturedCommand c;
  ScratchDir dir;
  // The file itself can be read and only the logger refuses the format, so the fallback logger
  // reports it.
  Error err = c.run({"-config", dir.write("c.conf", "[logging]\nsuppress-logo = true\nformat = \"console\"\n")});
  EXPECT_TRUE(err);
  EXPECT_EQ(c.stdoutText(), "");
  EXPECT_NE(c.stderrText().find("Unable to configure logger"), std::string::npos);
}

TEST(Run, EnvironmentOverrideFailure) {
  CapturedCommand c;
  ScratchDir dir;
  // "yes" is not an accepted bool here; the override fails before anything is validated or
  // created.
  c.env["ZOZORUVU_META_AUTH_ENABLED"] = "yes";
  Error err = c.run({"-config", dir.write("c.conf", "[meta]\ndir = \"" + dir.path("meta") + "\"\n")});
  EXPECT_EQ(err.text(),
            "apply env config: failed to apply ZOZORUVU_META_AUTH_ENABLED to AuthEnabled using type bool and value "
            "'yes'");
}

TEST(Run, PIDFileInAMissingDirectory) {
  CapturedCommand c;
  ScratchDir dir;
  // The PID file is written before the configuration is parsed for real, so it is there although
  // Run fails. The comparison is exact: no newline follows the number.
  Error err = c.run({"-pidfile", dir.path("a/b/pid"), "-config", dir.path("none.conf")});
  EXPECT_TRUE(err.text().starts_with("parse config:"));
  EXPECT_EQ(dir.read("a/b/pid"), std::to_string(::getpid()));
}

TEST(Run, PIDFileThatCannotBeWritten) {
  CapturedCommand c;
  ScratchDir dir;
  // A regular file where a parent directory is needed makes create_directories fail. No
  // configuration is given, since Run returns before the read whose failure would stop it.
  dir.write("file", "");
  Error err = c.run({"-pidfile", dir.path("file/pid")});
  EXPECT_TRUE(err.text().starts_with("write pid file: mkdir: ")) << err.text();
}

TEST(Run, AServerThatCannotBeCreatedIsNotLive) {
  CapturedCommand c;
  ScratchDir dir;
  // NewServer makes the meta directory before it looks at the TLS settings, so the refused version
  // leaves the directory behind, while ServerLive, closed only after NewServer succeeds, stays
  // open.
  Error err = c.run({"-config", dir.write("c.conf", "[meta]\ndir = \"" + dir.path("meta") +
                                                        "\"\n[tls]\nmin-version = \"tls0.9\"\n")});
  EXPECT_TRUE(err.text().starts_with("create server: tls configuration: ")) << err.text();
  EXPECT_FALSE(c.command.ServerLive->closed());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("meta")));
}

// A single node on loopback, written into the scratch directory.
std::string nodeConfig(const ScratchDir& dir, const std::string& head = "reporting-disabled = true\n",
                       const std::string& meta = "") {
  return dir.write("c.conf", testing::loopbackNodeConfig(dir.path("meta"), head, meta));
}

TEST(Run, FlagsAndEnvironmentReachTheServerConfiguration) {
  CapturedCommand c;
  ScratchDir dir;
  c.env["ZOZORUVU_META_HTTP_BIND_ADDRESS"] = "127.0.0.2:0";
  ASSERT_FALSE(c.run({"-config", nodeConfig(dir, "reporting-disabled = true\nhostname = \"file-host\"\n"),
                      "-hostname", "flag-host", "-single-server"}));
  const meta::Config& config = c.command.server->config();
  EXPECT_EQ(config.Hostname, "flag-host");
  EXPECT_EQ(config.Meta->RemoteHostname, "flag-host");
  EXPECT_TRUE(config.Meta->SingleServer);
  EXPECT_EQ(config.Meta->HTTPBindAddress, "127.0.0.2:0");
  EXPECT_EQ(config.BindAddress, "127.0.0.1:0") << "an empty top-level bind-address takes the [meta] one";
  EXPECT_EQ(c.command.server->remoteAddr(":8089"), "flag-host:8089");
  EXPECT_NE(c.stderrText().find("addr=127.0.0.2:"), std::string::npos) << c.stderrText();
  EXPECT_TRUE(c.command.ServerLive->closed());
  ASSERT_FALSE(c.command.Close());
  EXPECT_TRUE(c.command.Closed->closed());
}

TEST(Run, PartsOpenInOrderAndCloseInReverse) {
  CapturedCommand c;
  ScratchDir dir;
  EXPECT_TRUE(c.command.unclosedParts().empty());  // no server yet
  ASSERT_FALSE(c.run({"-config", nodeConfig(dir), "-single-server"}));
  // Latest opened first, as Close takes them down. With reporting disabled no "usage report" entry
  // follows the seven parts.
  EXPECT_EQ(c.command.unclosedParts(), (std::vector<std::string>{"meta client", "HTTP server", "meta handler",
                                                                 "meta store", "RPC pool", "HTTP listener",
                                                                 "cluster listener"}));
  ASSERT_FALSE(c.command.Close());
  EXPECT_TRUE(c.command.unclosedParts().empty());
}

TEST(Run, FailedOpenIsReported) {
  CapturedCommand c;
  ScratchDir dir;
  iopool::IoPool io{1};
  // Holds a loopback port for the whole test, so the cluster listener, the first part opened,
  // finds it taken. That part is not marked as one of the meta service, so the error has no "open
  // meta service: " in it.
  auto held = testsupport::loopbackAcceptor(io.executor());
  std::string busy = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  c.env["ZOZORUVU_META_BIND_ADDRESS"] = busy;
  EXPECT_EQ(c.run({"-config", nodeConfig(dir), "-single-server"}).text(),
            "open server: listen: listen tcp " + busy + ": bind: Address already in use");
}

// With [meta] logging-enabled off, neither the server nor the meta service
// logs anything.
TEST(Run, LoggingDisabledKeepsTheServerQuiet) {
  // The enabled round shows that the patterns match real output; without it a misspelt pattern
  // would pass the disabled round unseen.
  for (bool enabled : {true, false}) {
    CapturedCommand c;
    ScratchDir dir;
    std::string file = nodeConfig(dir, "reporting-disabled = true\n",
                                  std::string("logging-enabled = ") + (enabled ? "true" : "false") + "\n");
    ASSERT_FALSE(c.run({"-config", file, "-single-server"}));
    ASSERT_FALSE(c.command.Close());
    std::string log = c.stderrText();
    EXPECT_NE(log.find("msg=\"ZozoruVU Meta starting\""), std::string::npos) << log;
    // The word boundary in the last pattern keeps service=meta from matching service=metastore,
    // which has its own entry.
    for (const char* line : {"msg=\"Listening on TCP: 127\\.0\\.0\\.1:", "msg=\"Starting meta service\"",
                             "service=metastore", "service=meta\\b"}) {
      EXPECT_EQ(std::regex_search(log, std::regex(line)), enabled) << line << "\n" << log;
    }
  }
}

TEST(Run, ServerErrorsArePrintedAsStampedLines) {
  CapturedCommand c;
  ScratchDir dir;
  ASSERT_FALSE(c.run({"-config", nodeConfig(dir), "-single-server"}));
  Server& server = *c.command.server;
  ASSERT_TRUE(server.forwardError(Error::message("raft: disk full")));
  ASSERT_TRUE(server.forwardError(Error::message("second")));
  // Close joins the monitor thread, so no line is still being written when the log is read.
  ASSERT_FALSE(c.command.Close());
  std::string log = c.stderrText();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d raft: disk full\n)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d\d:\d\d:\d\d second\n)"))) << log;
  // Close has closed the server's closing signal, so the error is turned away instead of waiting
  // for a taker. The reference is still valid, as Close does not destroy the Server.
  EXPECT_FALSE(server.forwardError(Error::message("after close")));
}

TEST(Run, CloseWithoutServerClosesClosed) {
  Command command;
  // Without Run there is neither a monitor to join nor a server to close, yet Closed still closes,
  // so whoever waits on it is released.
  ASSERT_FALSE(command.Close());
  EXPECT_TRUE(command.Closed->closed());
}

}  // namespace
}  // namespace korvand::cmd::korvand_meta::run
