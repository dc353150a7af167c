#include "cmd/korvand-meta/run/command.h"

#include <unistd.h>

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/korvand-meta/run/test_support.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_meta::run {
namespace {

using testing::ScratchDir;
using testing::SharedOutput;

meta::EnvLookup envFrom(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A command writing into captured streams, with no environment of its own.
struct CapturedCommand {
  SharedOutput outBuf, errBuf;
  std::ostream out{&outBuf}, err{&errBuf};
  Command command;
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
  std::filesystem::create_directories(home.path(".zozoruvu"));
  Options flagged;
  flagged.ConfigPath = "given.conf";
  EXPECT_EQ(flagged.GetConfigPath(envFrom({{"ZOZORUVU_META_CONFIG_PATH", "env.conf"}})), "given.conf");
  Options none;
  EXPECT_EQ(none.GetConfigPath(envFrom({{"ZOZORUVU_META_CONFIG_PATH", "missing/env.conf"}})), "missing/env.conf");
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
  Error err = c.run({"-config", dir.write("c.conf", "[logging]\nsuppress-logo = true\nformat = \"console\"\n")});
  EXPECT_TRUE(err);
  EXPECT_EQ(c.stdoutText(), "");
  EXPECT_NE(c.stderrText().find("Unable to configure logger"), std::string::npos);
}

TEST(Run, EnvironmentOverrideFailure) {
  CapturedCommand c;
  ScratchDir dir;
  c.env["ZOZORUVU_META_AUTH_ENABLED"] = "yes";
  Error err = c.run({"-config", dir.write("c.conf", "[meta]\ndir = \"" + dir.path("meta") + "\"\n")});
  EXPECT_EQ(err.text(),
            "apply env config: failed to apply ZOZORUVU_META_AUTH_ENABLED to AuthEnabled using type bool and value "
            "'yes'");
}

TEST(Run, PIDFileInAMissingDirectory) {
  CapturedCommand c;
  ScratchDir dir;
  Error err = c.run({"-pidfile", dir.path("a/b/pid"), "-config", dir.path("none.conf")});
  EXPECT_TRUE(err.text().starts_with("parse config:"));
  EXPECT_EQ(dir.read("a/b/pid"), std::to_string(::getpid()));
}

TEST(Run, PIDFileThatCannotBeWritten) {
  CapturedCommand c;
  ScratchDir dir;
  dir.write("file", "");
  Error err = c.run({"-pidfile", dir.path("file/pid")});
  EXPECT_TRUE(err.text().starts_with("write pid file: mkdir: ")) << err.text();
}

TEST(Run, WithoutTheAssemblyTheServerIsNotCreated) {
  CapturedCommand c;
  ScratchDir dir;
  Error err = c.run({"-config", dir.write("c.conf", "[meta]\ndir = \"" + dir.path("meta") + "\"\n")});
  EXPECT_EQ(err.text(), "create server: server assembly not built yet");
  EXPECT_FALSE(c.command.ServerLive->closed());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("meta")));
}

// A configuration whose meta directory is in the scratch directory; no usage
// report unless asked for.
std::string nodeConfig(const ScratchDir& dir, std::string extra = "reporting-disabled = true\n") {
  return dir.write("c.conf", extra + "[meta]\ndir = \"" + dir.path("meta") + "\"\n");
}

TEST(Run, FlagsAndEnvironmentReachTheServerConfiguration) {
  CapturedCommand c;
  ScratchDir dir;
  std::shared_ptr<meta::MetaConfig> seen;
  std::string topBind;
  c.command.Assembly = [&](Server& server) -> Result<Assembly> {
    seen = server.config().Meta;
    topBind = server.config().BindAddress;
    return Assembly{};
  };
  c.env["ZOZORUVU_META_BIND_ADDRESS"] = ":9999";
  ASSERT_FALSE(c.run({"-config", nodeConfig(dir, "reporting-disabled = true\nhostname = \"file-host\"\n"),
                      "-hostname", "flag-host", "-single-server"}));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->RemoteHostname, "flag-host");
  EXPECT_TRUE(seen->SingleServer);
  EXPECT_EQ(topBind, ":9999");
  EXPECT_EQ(c.command.server->TCPAddr(), "flag-host:9999");
  EXPECT_TRUE(c.command.ServerLive->closed());
  ASSERT_FALSE(c.command.Close());
  EXPECT_TRUE(c.command.Closed->closed());
}

TEST(Run, PartsOpenInOrderAndCloseInReverse) {
  CapturedCommand c;
  ScratchDir dir;
  std::vector<std::string> events;
  c.command.Assembly = [&](Server&) -> Result<Assembly> {
    Assembly a;
    for (std::string name : {"listener", "meta service", "meta client"}) {
      a.parts.push_back({name, [&events, name] {
                           events.push_back("open " + name);
                           return Error{};
                         },
                         [&events, name] {
                           events.push_back("close " + name);
                           return Error::message("failed");
                         }});
    }
    return a;
  };
  ASSERT_FALSE(c.run({"-config", nodeConfig(dir)}));
  EXPECT_EQ(c.command.unclosedParts(), (std::vector<std::string>{"meta client", "meta service", "listener"}));
  // Every part is closed however many fail; the first failure is the answer.
  EXPECT_EQ(c.command.Close().text(), "close meta client: failed");
  EXPECT_EQ(events, (std::vector<std::string>{"open listener", "open meta service", "open meta client",
                                              "close meta client", "close meta service", "close listener"}));
  EXPECT_TRUE(c.command.unclosedParts().empty());
}

TEST(Run, FailedOpenIsReported) {
  CapturedCommand c;
  ScratchDir dir;
  c.command.Assembly = [&](Server&) -> Result<Assembly> {
    Assembly a;
    a.parts.push_back({"listener", [] { return Error::message("listen: address in use"); }, nullptr});
    return a;
  };
  EXPECT_EQ(c.run({"-config", nodeConfig(dir)}).text(), "open server: listen: address in use");
}

TEST(Run, LoggingDisabledKeepsTheServerQuiet) {
  for (bool enabled : {true, false}) {
    CapturedCommand c;
    ScratchDir dir;
    std::vector<bool> handedOn;
    c.command.Assembly = [&](Server&) -> Result<Assembly> {
      Assembly a;
      a.withLogger = [&](const logger::Logger&) { handedOn.push_back(true); };
      return a;
    };
    std::string file = dir.write("c.conf", "reporting-disabled = true\n[meta]\ndir = \"" + dir.path("meta") +
                                               "\"\nlogging-enabled = " + (enabled ? "true" : "false") + "\n");
    ASSERT_FALSE(c.run({"-config", file}));
    EXPECT_EQ(handedOn.size(), enabled ? 1u : 0u);
    ASSERT_FALSE(c.command.Close());
  }
}

TEST(Run, ServerErrorsArePrintedAsStampedLines) {
  CapturedCommand c;
  ScratchDir dir;
  Server* created = nullptr;
  c.command.Assembly = [&](Server& server) -> Result<Assembly> {
    created = &server;
    return Assembly{};
  };
  ASSERT_FALSE(c.run({"-config", nodeConfig(dir)}));
  ASSERT_TRUE(created->forwardError(Error::message("raft: disk full")));
  ASSERT_TRUE(created->forwardError(Error::message("second")));
  ASSERT_FALSE(c.command.Close());
  std::string log = c.stderrText();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d raft: disk full\n)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d\d:\d\d:\d\d second\n)"))) << log;
  EXPECT_FALSE(created->forwardError(Error::message("after close")));
}

TEST(Run, CloseWithoutServerClosesClosed) {
  Command command;
  ASSERT_FALSE(command.Close());
  EXPECT_TRUE(command.Closed->closed());
}

}  // namespace
}  // namespace korvand::cmd::korvand_meta::run
