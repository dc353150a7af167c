/*
 * Tests argument parsing, the build identity, the printed configuration and the whole shutdown
 * path. The shutdown tests run a real node in this process: Main::Run blocks the test thread while
 * a second thread waits for Listening and then sends real signals to the process. A held
 * connection keeps the close from finishing, which makes the forced exits repeatable. Those tests
 * must drop the connection and wait for the close before their fixture goes away.
 */
#include "cmd/korvand-meta/entry.h"

#include <signal.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/korvand-meta/run/testing/accepted.h"
#include "cmd/korvand-meta/run/testing/node_config.h"
#include "cmd/korvand-meta/run/testing/shared_output.h"
#include "pkg/flag/flag.h"
#include "tests/support/network.h"
#include "tests/support/scratch_dir.h"

namespace korvand::cmd::korvand_meta {
namespace {

using run::testing::SharedOutput;
using testsupport::ScratchDir;

TEST(ParseCommandName, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::vector<std::string> rest;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "", {}},
           {{"run", "-config", "x"}, "run", {"-config", "x"}},
           {{"-config", "x"}, "", {"-config", "x"}},
           {{"-h"}, "", {"--help"}},
           {{"help"}, "", {"--help"}},
           {{"help", "config"}, "config", {"-h"}},
           {{"help", "config", "more"}, "config", {"-h", "more"}},
           {{"-h", "config"}, "config", {"-h"}},
           {{"config", "-config", "f"}, "config", {"-config", "f"}},
           {{"frobnicate", "x"}, "frobnicate", {"x"}},
       }) {
    CommandLine line = ParseCommandName(c.args);
    EXPECT_EQ(line.name, c.name);
    EXPECT_EQ(line.args, c.rest);
  }
}

// Version and branch must match what the build defines for this test. The commit is only checked
// for not being empty, which orUnknown ensures whatever the build passes.
TEST(BuildIdentity, EmptyValuesReadUnknown) {
  run::BuildInfo info = buildIdentity();
  EXPECT_EQ(info.Version, "1.8.9-c1.8.9");
  EXPECT_EQ(info.Branch, "1.8");
  EXPECT_EQ(info.Tags, "unknown");
  EXPECT_FALSE(info.Commit.empty());
}

// ---- config ----

struct ConfigRun {
  std::istringstream in;
  std::ostringstream out, err;
  // The streams collect output over the life of the object, so each case uses a fresh ConfigRun.
  Error run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    PrintConfigCommand command(in, out, err);
    // The lookup answers from the map alone, so variables set in the process running the tests
    // cannot change the result.
    command.Getenv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return command.Run(args);
  }
};

// Each source sets something the others do not: the file gives the host name, directory and gossip
// frequency, the environment turns authentication on, and the defaults supply the rest.
TEST(PrintConfig, FileOverDefaultsWithEnvironment) {
  ScratchDir dir;
  ConfigRun r;
  std::string path = dir.write("c.conf", "hostname = \"h1\"\n[meta]\ndir = \"/m\"\ngossip-frequency = \"2s\"\n");
  ASSERT_FALSE(r.run({"-config", path}, {{"ZOZORUVU_META_AUTH_ENABLED", "true"}}));
  std::string text = r.out.str();
  EXPECT_TRUE(text.starts_with("reporting-disabled = false\nbind-address = \"\"\nhostname = \"h1\"\n\n[meta]\n"
                               "  dir = \"/m\"\n"));
  EXPECT_NE(text.find("  auth-enabled = true\n"), std::string::npos);
  EXPECT_NE(text.find("  gossip-frequency = \"2s\"\n"), std::string::npos);
  // One line end closes the last TOML line and the second is the one Run adds after the encoded
  // text.
  EXPECT_TRUE(text.ends_with("  max-version = \"\"\n\n"));
  EXPECT_EQ(r.err.str(), "");
}

TEST(PrintConfig, Failures) {
  ScratchDir dir;
  ConfigRun missing;
  EXPECT_EQ(missing.run({"-config", dir.path("none")}).text(),
            "parse config: open " + dir.path("none") + ": No such file or directory");
  ConfigRun utf16;  // the text is decoded as it is, without the run command's byte-order-mark step
  // The length is given because the text holds NUL bytes; without it the string would stop at the
  // first one, after three bytes.
  EXPECT_TRUE(utf16.run({"-config", dir.write("u16.conf", std::string("\xFF\xFEx\0=\0\x31\0", 8))})
                  .text()
                  .starts_with("parse config: "));
  ConfigRun env;
  EXPECT_EQ(env.run({}, {{"ZOZORUVU_META_GOSSIP_FREQUENCY", "abc"}}).text(),
            "apply env config: failed to apply ZOZORUVU_META_GOSSIP_FREQUENCY to GossipFrequency using type "
            "toml.Duration and value 'abc'");
  ConfigRun help;
  // Unlike the run command, "config" passes ErrHelp on to its caller. The usage goes to the error
  // stream and standard output stays empty.
  EXPECT_TRUE(help.run({"-h"}).is(flag::ErrHelp));
  EXPECT_EQ(help.err.str(), std::string(kPrintConfigUsage) + "\n");
  EXPECT_EQ(help.out.str(), "");
}

// ---- signals and shutdown ----

// The entry running the run command on a real single node.
struct RunningEntry {
  // The declaration order matters: the streams use the buffers, and main comes after both so that
  // it is destroyed first. Its destructor may still be waiting for the closing thread, which can
  // log to them.
  ScratchDir dir;
  SharedOutput outBuf, errBuf;
  std::ostream out{&outBuf}, err{&errBuf};
  Main main;
  run::Command* command = nullptr;
  sync::SignalPtr closed;

  RunningEntry() {
    main.Stdout = &out;
    main.Stderr = &err;
    // The run command exists only inside Main::Run, so this hook is where the test gets hold of it
    // and of its Closed signal. The empty environment keeps outside variables from changing the
    // node.
    main.prepare = [this](run::Command& c) {
      command = &c;
      closed = c.Closed;
      c.Getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    };
  }
  Error run() {
    std::string config = dir.write(
        "c.conf", run::testing::loopbackNodeConfig(dir.path("meta"),
                                                   "reporting-disabled = true\n[logging]\nsuppress-logo = true\n"));
    return main.Run({"run", "-config", config, "-single-server"});
  }
  std::string log() { return errBuf.text(); }
  // Once the node runs: a connection to its cluster port that never sends
  // its header byte, which holds up the close of the cluster listener until
  // it goes.
  std::unique_ptr<testsupport::RawClient> holdClose() {
    // Once this returns, the hook has set the command and the start-up log holds the cluster
    // address read below.
    main.Listening->wait();
    std::string address = run::testing::loggedClusterAddress(log());
    auto held = std::make_unique<testsupport::RawClient>(address);
    // An EXPECT, because ASSERT returns without a value and cannot be used in a function that has
    // one to return.
    EXPECT_TRUE(run::testing::waitUntilAccepted(address)) << "the cluster port never took the connection";
    return held;
  }
  // Waits until only the cluster listener is left to close.
  bool closingClusterListener() {
    // Compares the whole list, so it stays false while any other part is still open, and gives up
    // after nine seconds.
    return testsupport::waitUntil(
        [&] { return command->unclosedParts() == std::vector<std::string>{"cluster listener"}; },
        std::chrono::seconds(9));
  }
};

TEST(Shutdown, SignalThenCleanClose) {
  RunningEntry e;
  std::thread signaller([&] {
    // Before Listening is closed, SIGTERM would have its default effect and end the test process.
    e.main.Listening->wait();
    ::kill(::getpid(), SIGTERM);
  });
  ASSERT_FALSE(e.run());
  signaller.join();
  EXPECT_FALSE(e.main.closeUnfinished);
  EXPECT_TRUE(e.closed->closed());
  std::string log = e.log();
  for (const char* line : {"Listening for signals", "Signal received, initializing clean shutdown...",
                           "Waiting for clean shutdown...", "server shutdown completed"}) {
    EXPECT_NE(log.find(std::string("msg=\"") + line + "\""), std::string::npos) << line << "\n" << log;
  }
}

TEST(Shutdown, SecondSignalForcesTheExitAndNamesWhatStayedOpen) {
  RunningEntry e;
  std::unique_ptr<testsupport::RawClient> held;
  std::thread signaller([&] {
    // Written on this thread and used by the test only after the join, so it needs no lock.
    held = e.holdClose();
    ::kill(::getpid(), SIGINT);
    // The wait between the signals has two purposes. Two pending SIGINTs can merge into one, and
    // the log line checked below must name the cluster listener alone.
    EXPECT_TRUE(e.closingClusterListener());
    ::kill(::getpid(), SIGINT);
  });
  ASSERT_FALSE(e.run());
  signaller.join();
  EXPECT_TRUE(e.main.closeUnfinished);
  std::string log = e.log();
  EXPECT_NE(log.find("msg=\"second signal received, initializing hard shutdown\""), std::string::npos) << log;
  EXPECT_NE(log.find("lvl=error msg=\"Shutdown did not finish\""), std::string::npos) << log;
  EXPECT_NE(log.find("unclosed=\"cluster listener\"\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("server shutdown completed"), std::string::npos);
  // Dropping the connection lets the close finish. Waiting for Closed afterwards keeps the fixture
  // alive until the node is down.
  held->close();
  e.closed->wait();
}

TEST(Shutdown, TimeLimitForcesTheExit) {
  RunningEntry e;
  // Far shorter than the default of 30 seconds. The held connection outlasts it, so one signal is
  // enough to reach the timeout.
  e.main.shutdownLimit = std::chrono::milliseconds(50);
  std::unique_ptr<testsupport::RawClient> held;
  std::thread signaller([&] {
    held = e.holdClose();
    ::kill(::getpid(), SIGTERM);
  });
  ASSERT_FALSE(e.run());
  signaller.join();
  EXPECT_TRUE(e.main.closeUnfinished);
  EXPECT_NE(e.log().find("msg=\"time limit reached, initializing hard shutdown\""), std::string::npos) << e.log();
  EXPECT_NE(e.log().find("msg=\"Shutdown did not finish\""), std::string::npos) << e.log();
  held->close();
  e.closed->wait();
}

// Without a command name the arguments go to the run command, hence the "run: " prefix. The
// failure returns before signals are caught, so Listening stays open.
TEST(Shutdown, FailedStartIsRunError) {
  Main main;
  std::ostringstream out, err;
  main.Stdout = &out;
  main.Stderr = &err;
  EXPECT_EQ(main.Run({"-config", "/nonexistent/c.conf"}).text(),
            "run: parse config: open /nonexistent/c.conf: No such file or directory");
  EXPECT_FALSE(main.Listening->closed());
}

}  // namespace
}  // namespace korvand::cmd::korvand_meta
