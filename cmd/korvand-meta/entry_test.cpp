#include "cmd/korvand-meta/entry.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/korvand-meta/run/test_support.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_meta {
namespace {

using run::testing::HeldClose;
using run::testing::ScratchDir;
using run::testing::SharedOutput;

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
  Error run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    PrintConfigCommand command(in, out, err);
    command.Getenv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return command.Run(args);
  }
};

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
  EXPECT_TRUE(text.ends_with("  max-version = \"\"\n\n"));
  EXPECT_EQ(r.err.str(), "");
}

TEST(PrintConfig, Failures) {
  ScratchDir dir;
  ConfigRun missing;
  EXPECT_EQ(missing.run({"-config", dir.path("none")}).text(),
            "parse config: open " + dir.path("none") + ": No such file or directory");
  ConfigRun utf16;  // the text is decoded as it is, without the run command's byte-order-mark step
  EXPECT_TRUE(utf16.run({"-config", dir.write("u16.conf", std::string("\xFF\xFEx\0=\0\x31\0", 8))})
                  .text()
                  .starts_with("parse config: "));
  ConfigRun env;
  EXPECT_EQ(env.run({}, {{"ZOZORUVU_META_GOSSIP_FREQUENCY", "abc"}}).text(),
            "apply env config: failed to apply ZOZORUVU_META_GOSSIP_FREQUENCY to GossipFrequency using type "
            "toml.Duration and value 'abc'");
  ConfigRun help;
  EXPECT_TRUE(help.run({"-h"}).is(flag::ErrHelp));
  EXPECT_EQ(help.err.str(), std::string(kPrintConfigUsage) + "\n");
  EXPECT_EQ(help.out.str(), "");
}

// ---- signals and shutdown ----

// The entry running the run command with one part on a scratch node.
struct RunningEntry {
  ScratchDir dir;
  SharedOutput outBuf, errBuf;
  std::ostream out{&outBuf}, err{&errBuf};
  Main main;
  HeldClose held;
  bool holdClose = false;
  sync::SignalPtr closed;

  RunningEntry() {
    main.Stdout = &out;
    main.Stderr = &err;
    main.prepare = [this](run::Command& command) {
      closed = command.Closed;
      command.Getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
      command.Assembly = [this](run::Server&) -> Result<run::Assembly> {
        run::Assembly a;
        a.parts.push_back({"meta service", nullptr, [this]() -> Error {
                             if (holdClose) held.close();
                             return {};
                           }});
        return a;
      };
    };
  }
  Error run() {
    std::string config = dir.write("c.conf", "reporting-disabled = true\n[logging]\nsuppress-logo = true\n[meta]\n"
                                             "dir = \"" + dir.path("meta") + "\"\n");
    return main.Run({"run", "-config", config});
  }
  std::string log() { return errBuf.text(); }
};

TEST(Shutdown, SignalThenCleanClose) {
  RunningEntry e;
  std::thread signaller([&] {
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
  e.holdClose = true;
  std::thread signaller([&] {
    e.main.Listening->wait();
    ::kill(::getpid(), SIGINT);
    e.held.waitStarted();
    ::kill(::getpid(), SIGINT);
  });
  ASSERT_FALSE(e.run());
  signaller.join();
  EXPECT_TRUE(e.main.closeUnfinished);
  std::string log = e.log();
  EXPECT_NE(log.find("msg=\"second signal received, initializing hard shutdown\""), std::string::npos) << log;
  EXPECT_NE(log.find("lvl=error msg=\"Shutdown did not finish\""), std::string::npos) << log;
  EXPECT_NE(log.find("unclosed=\"meta service\""), std::string::npos) << log;
  EXPECT_EQ(log.find("server shutdown completed"), std::string::npos);
  e.held.release();
  e.closed->wait();
}

TEST(Shutdown, TimeLimitForcesTheExit) {
  RunningEntry e;
  e.holdClose = true;
  e.main.shutdownLimit = std::chrono::milliseconds(50);
  std::thread signaller([&] {
    e.main.Listening->wait();
    ::kill(::getpid(), SIGTERM);
  });
  ASSERT_FALSE(e.run());
  signaller.join();
  EXPECT_TRUE(e.main.closeUnfinished);
  EXPECT_NE(e.log().find("msg=\"time limit reached, initializing hard shutdown\""), std::string::npos) << e.log();
  e.held.release();
  e.closed->wait();
}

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
