// Runs the korvand-meta program itself and checks what an operator sees:
// the texts on both streams and the exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "services/meta/config.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace korvand::cmd::korvand_meta {
namespace {

using testsupport::ScratchDir;

// Runs the real binary as a child process, lets it finish and compares its exit status and both
// output streams with what is expected. Arguments and environment go in through runProgram, and an
// Outcome comes back that holds copies, so it outlives the capture files. Fixed texts are compared
// whole; where log lines come first, only the end or a fragment is checked. The call returns only
// when the child has ended, so each test must use arguments or a configuration that make the
// program stop by itself.
struct Outcome {
  // No exited process reports -1, so an Outcome that was never filled in matches neither success
  // nor failure.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with exactly `env` as its environment.
Outcome runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  ScratchDir capture;
  std::string outPath = capture.path("out"), errPath = capture.path("err");
  testsupport::ChildSpec spec;
  spec.argv = {KORVAND_META_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // The environment is an optional list. Engaging it even for an empty map keeps "no variables at
  // all" distinct from "nothing specified", so variables of the test's own process cannot change
  // the result.
  spec.env.emplace();
  for (const auto& [k, v] : env) spec.env->push_back(k + "=" + v);
  // Files rather than pipes: the child can write any amount without blocking while the parent does
  // nothing but wait for it.
  spec.out = testsupport::openOutputFile(outPath);
  spec.err = testsupport::openOutputFile(errPath);
  // The running child has descriptors of its own, so the parent can close its two right away
  // without cutting off the output.
  testsupport::ChildProcess child(spec);
  ::close(spec.out);
  ::close(spec.err);
  Outcome o;
  // Waiting comes before reading, otherwise the files could be read half written.
  o.status = child.wait();
  o.out = capture.read("out");
  o.err = capture.read("err");
  return o;
}

// Compared byte for byte, tabs and the closing blank line included. The flag error tests append
// "run: " directly after that blank line.
const std::string kRunUsage =
    "usage: korvand-meta [flags]\n"
    "\n"
    "Vornalite Meta is a raft-based meta service for Vornalite.\n"
    "\n"
    "Options:\n"
    "\t-config <path>       Set the path to the configuration file.\n"
    "\n"
    "\t-single-server       Start the server in single server mode.  This\n"
    "\t                     will trigger an election.  If you are starting\n"
    "\t                     multiple nodes to form a cluster, this option\n"
    "\t                     should not be used.\n"
    "\n"
    "\t-hostname <name>     Override the hostname, the 'hostname' configuration\n"
    "\t                     option will be overridden.\n"
    "\n"
    "\t-pidfile <path>      Write process ID to a file.\n"
    "\n"
    "\t-cpuprofile <path>   Write CPU profiling information to a file.\n"
    "\n"
    "\t-memprofile <path>   Write memory usage information to a file.\n"
    "\n";

const std::string kConfigUsage = "usage: config\n\n\tconfig displays the default configuration\n\n";

// Only these three values differ between the tests. The rest is spelled out, so a changed default,
// a new setting or a new order must be entered here too. The values are pasted in without
// escaping, so a directory containing a quote or backslash would not match.
std::string printedConfig(const std::string& dir, const std::string& hostname, const std::string& gossip) {
  return "reporting-disabled = false\n"
         "bind-address = \"\"\n"
         "hostname = \"" + hostname + "\"\n"
         "\n"
         "[meta]\n"
         "  dir = \"" + dir + "\"\n"
         "  retention-autocreate = true\n"
         "  logging-enabled = true\n"
         "  bind-address = \":8089\"\n"
         "  auth-enabled = false\n"
         "  ldap-allowed = false\n"
         "  http-bind-address = \":8091\"\n"
         "  https-enabled = false\n"
         "  https-certificate = \"\"\n"
         "  https-private-key = \"\"\n"
         "  https-insecure-tls = false\n"
         "  data-use-tls = false\n"
         "  data-insecure-tls = false\n"
         "  gossip-frequency = \"" + gossip + "\"\n"
         "  announcement-expiration = \"30s\"\n"
         "  election-timeout = \"1s\"\n"
         "  heartbeat-timeout = \"1s\"\n"
         "  leader-lease-timeout = \"500ms\"\n"
         "  consensus-timeout = \"30s\"\n"
         "  commit-timeout = \"50ms\"\n"
         "  cluster-tracing = false\n"
         "  pprof-enabled = true\n"
         "  lease-duration = \"1m0s\"\n"
         "  shared-secret = \"\"\n"
         "  internal-shared-secret = \"\"\n"
         "\n"
         "[logging]\n"
         "  format = \"auto\"\n"
         "  level = \"info\"\n"
         "  suppress-logo = false\n"
         "\n"
         "[tls]\n"
         "  min-version = \"\"\n"
         "  max-version = \"\"\n"
         "\n";
}

// ---- sub-commands ----

TEST(Program, HelpPrintsTheRunUsageAndSucceeds) {
  // Only the first element spells out its type; it fixes the element type for the braced ones
  // after it. All four forms print to the error stream although the status is 0.
  for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"-h"}, {"run", "--help"}, {"-help"}}) {
    Outcome o = runProgram(args);
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kRunUsage);
  }
}

TEST(Program, UnknownCommand) {
  Outcome o = runProgram({"frobnicate"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // The hint ends in three newlines, so two blank lines belong to the expected text.
  EXPECT_EQ(o.err, "unknown command \"frobnicate\"\nRun 'korvand-meta help' for usage\n\n\n");
}

// Unlike for the run command, a request for help counts as an error here: the usage is printed,
// then the error line, and the status is 1.
TEST(Program, HelpForConfigFails) {
  for (std::vector<std::string> args : {std::vector<std::string>{"help", "config"}, {"config", "-h"}}) {
    Outcome o = runProgram(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, kConfigUsage + "config: flag: help requested\n");
  }
}

// ---- flag errors ----

TEST(Program, FlagErrorsOfTheRunCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Three of the four cases leave out the word run: arguments that start with a dash go to that
  // command anyway, and the final line still carries its name.
  for (const Case& c : std::vector<Case>{
           {{"-nope"}, "flag provided but not defined: -nope"},
           {{"run", "-config"}, "flag needs an argument: -config"},
           {{"-single-server=maybe"}, "invalid boolean value \"maybe\" for -single-server: parse error"},
           {{"---config"}, "bad flag syntax: ---config"},
       }) {
    Outcome o = runProgram(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The message appears twice, once alone above the usage and once after "run: " below it. For
    // -nope the first line and the last both end in "flag provided but not defined: -nope".
    EXPECT_EQ(o.err, c.message + "\n" + kRunUsage + "run: " + c.message + "\n");
  }
}

TEST(Program, FlagErrorOfTheConfigCommand) {
  Outcome o = runProgram({"config", "-nope"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "flag provided but not defined: -nope\n" + kConfigUsage + "config: flag provided but not defined: -nope\n");
}

// ---- the config command ----

TEST(Program, ConfigPrintsTheDemonstrationConfiguration) {
  ScratchDir dir;
  // Neither the default locations nor the configuration variable are read.
  Outcome o = runProgram({"config"}, {{"HOME", dir.path()}, {"ZOZORUVU_META_CONFIG_PATH", "/nonexistent"},
                                      {"ZOZORUVU_HOSTNAME", "env-host"}});
  EXPECT_EQ(o.status, 0) << o.err;
  // Asked in the test's own process, whose HOME may differ from the scratch one given to the
  // child; the comparison relies on both arriving at the same directory.
  auto demoDir = services::meta::DemoDir();
  ASSERT_TRUE(demoDir);
  // The host name comes from the environment, which shows that variables are applied on top of the
  // demonstration values, while 5s is the untouched default.
  EXPECT_EQ(o.out, printedConfig(*demoDir, "env-host", "5s"));
  EXPECT_EQ(o.err, "");
}

TEST(Program, ConfigPrintsAFileOverTheDefaults) {
  ScratchDir dir;
  // Sets two values only, so everything else in the output must be a default. The duration of 90
  // seconds is printed back in the form it was written, 1m30s.
  std::string path = dir.write("c.conf", "[meta]\ndir = \"/var/lib/m\"\ngossip-frequency = \"1m30s\"\n");
  Outcome o = runProgram({"config", "-config", path});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, printedConfig("/var/lib/m", "", "1m30s"));
}

TEST(Program, ConfigFailures) {
  ScratchDir dir;
  Outcome missing = runProgram({"config", "-config", dir.path("none.conf")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "config: parse config: open " + dir.path("none.conf") + ": No such file or directory\n");

  // The variable is applied after the defaults are in place, and the error names the field and its
  // type rather than the key in the file.
  Outcome env = runProgram({"config"}, {{"HOME", dir.path()}, {"ZOZORUVU_META_PPROF_ENABLED", "maybe"}});
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.err,
            "config: apply env config: failed to apply ZOZORUVU_META_PPROF_ENABLED to PprofEnabled using type bool "
            "and value 'maybe'\n");
}

// ---- the run command ----

TEST(Program, RunFailsReadingAMissingFile) {
  ScratchDir dir;
  Outcome o = runProgram({"-config", dir.path("none.conf")}, {{"HOME", dir.path()}});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.starts_with("\n  ######  ####  ######  ####  #####"));
  // That is 482 bytes: the leading newline, 480 bytes of logo and one more byte. A fixed size
  // shows that nothing else reaches standard output, so log lines must go to the error stream.
  EXPECT_EQ(o.out.size(), 1 + 8 * 60 + 1u);
  // The file that holds the logging settings could not be read, so this complaint is logged first
  // and the real cause follows as the last line.
  EXPECT_NE(o.err.find("msg=\"Unable to configure logger\""), std::string::npos);
  EXPECT_TRUE(o.err.ends_with("run: parse config: open " + dir.path("none.conf") + ": No such file or directory\n"))
      << o.err;
}

TEST(Program, RunRefusesAConfigurationWithoutDirectory) {
  ScratchDir dir;
  // There is no meta directory in this file. With the logo suppressed standard output must stay
  // empty, and the JSON format decides how the log lines checked below begin.
  std::string path = dir.write("c.conf", "[logging]\nsuppress-logo = true\nformat = \"json\"\n");
  Outcome o = runProgram({"-config", path}, {{"HOME", dir.path()}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("{\"lvl\":\"info\""), std::string::npos) << o.err;
  // The config command fills in a demonstration directory, but run does not fall back on one and
  // stops instead.
  EXPECT_TRUE(o.err.ends_with("run: Meta.Dir must be specified. To generate a valid configuration file run `korvand "
                              "config > zozoruvu.generated.conf`\n"))
      << o.err;
}

TEST(Program, RunReportsABusyClusterPort) {
  ScratchDir dir;
  // Hold a listening port, so that the node cannot bind its cluster port.
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the system picks a free one at bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer before it writes the address, so it must be
  // set beforehand.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The port is stored in network byte order. On a little-endian machine port 8080 (0x1F90) reads
  // as 36895 (0x901F) until ntohs swaps the bytes.
  std::string port = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The HTTP address asks for port 0, so the cluster port is the only one that can clash.
  std::string path = dir.write("c.conf", "reporting-disabled = true\n[meta]\ndir = \"" + dir.path("meta") +
                                             "\"\nbind-address = \"" + port + "\"\nhttp-bind-address = \"127.0.0.1:0\"\n");
  Outcome o = runProgram({"run", "-config", path, "-pidfile", dir.path("run/pid")}, {{"HOME", dir.path()}});
  ::close(busy);
  EXPECT_EQ(o.status, 1);
  // The cluster listener is opened without the "open meta service: " prefix that later parts add.
  // Without TLS it puts its own "listen: " in front, hence the doubled word.
  EXPECT_TRUE(o.err.ends_with("run: open server: listen: listen tcp " + port + ": bind: Address already in use\n"))
      << o.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("meta")));
  // The start got far enough to create the directory, yet no node file may be left by a node that
  // never had its port.
  EXPECT_FALSE(std::filesystem::exists(dir.path("meta/node.json")));
  std::string pid = dir.read("run/pid");
  EXPECT_FALSE(pid.empty());
  // No character outside 0 to 9 was found, so the file holds the bare number without even a
  // newline.
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos);
}

// A start that fails after the cluster port is bound: the error is the
// last line, since what opened is not closed behind it.
TEST(Program, RunPrintsNothingAfterAFailedStart) {
  ScratchDir dir;
  // Authentication is on and no internal secret is given, so the cluster listener opens and the
  // next part, the HTTP listener, fails.
  std::string path = dir.write("c.conf", "reporting-disabled = true\n[logging]\nsuppress-logo = true\n[meta]\ndir = \"" +
                                             dir.path("meta") + "\"\nbind-address = \"127.0.0.1:0\"\n"
                                             "http-bind-address = \"127.0.0.1:0\"\nauth-enabled = true\n");
  Outcome o = runProgram({"run", "-config", path}, {{"HOME", dir.path()}});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("msg=\"Listening on TCP: 127.0.0.1:"), std::string::npos) << o.err;
  // The newline at the front of the expected text shows that the error starts a line of its own,
  // and ends_with that no log line follows it.
  EXPECT_TRUE(o.err.ends_with("\nrun: open server: open meta service: internal-shared-secret is blank and must be set "
                              "in config when auth is enabled\n"))
      << o.err;
}

TEST(Program, RunEndsWhenAProfileCannotBeCreated) {
  ScratchDir dir;
  // Nothing else is wrong with this configuration. If the profile error did not end the program,
  // the node would go on serving and the test would not return.
  std::string path = dir.write("c.conf", "reporting-disabled = true\n[logging]\nsuppress-logo = true\n[meta]\ndir = \"" +
                                             dir.path("meta") + "\"\nbind-address = \"127.0.0.1:0\"\n"
                                             "http-bind-address = \"127.0.0.1:0\"\n");
  for (const char* flag : {"-cpuprofile", "-memprofile"}) {
    // The parent directory does not exist, so creating the file fails for either flag.
    std::string profile = dir.path("missing/profile");
    Outcome o = runProgram({"run", "-config", path, flag, profile}, {{"HOME", dir.path()}});
    EXPECT_EQ(o.status, 1) << flag;
    // Drops the dash, since the message names the profile without it: -cpuprofile becomes
    // cpuprofile.
    std::string name = std::string(flag).substr(1);
    EXPECT_TRUE(o.err.ends_with(" " + name + ": open " + profile + ": No such file or directory\n")) << o.err;
  }
}

}  // namespace
}  // namespace korvand::cmd::korvand_meta
