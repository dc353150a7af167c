// Main.Run with stand-in commands that record what they were handed: the
// settings the global options and a configuration file make, the words
// after the command name, and how the result becomes an exit status.
#include "cmd/korvand-ctl/entry.h"

#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/korvand-ctl/cli/cli.h"
#include "tests/support/scratch_dir.h"

namespace korvand::cmd::korvand_ctl {
namespace {

using meta::control::AuthType;

using testsupport::ScratchDir;

// Connects a Main to string streams, a map as its environment and a command that records its
// input. The streams are held by pointer and the lambdas capture this, so a harness must stay
// where it was built; moving it would leave them pointing at the old object.
struct Harness {
  std::istringstream in;
  std::ostringstream out, err;
  std::map<std::string, std::string> env;
  Main program;
  // What the stand-in was run with, if it ran.
  std::optional<config::Config> settings;
  std::vector<std::string> args;
  Error result;  // what the stand-in returns
  std::string printed;  // what the stand-in prints on standard output

  Harness() {
    program.Stdin = &in;
    program.Stdout = &out;
    program.Stderr = &err;
    // Being set, this replaces the process's environment, so variables of the machine running the
    // tests have no effect. A name missing from the map counts as unset.
    program.Getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    program.Commands = {
        {"stand-in", "A command of the test",
         [this](const config::Config& c, const Context& context, const std::vector<std::string>& words) {
           settings = c;
           args = words;
           context.Stdout << printed;
           // Read when the command runs, so a test sets result and printed before calling run.
           return result;
         }},
        {"other", "Another one", [](const config::Config&, const Context&, const std::vector<std::string>&) {
           // Records nothing: settings stay empty even when this command runs.
           return Error();
         }},
    };
  }

  // Runs and finishes as the program does; the exit status.
  int run(const std::vector<std::string>& argv) { return exitStatus(program.Run(argv), err); }
};

// What standard output gets. The option list itself goes to standard error, so tests look for it
// in err.
const std::string kUsage =
    "Usage: korvand-ctl [options] <command> [options] [<args>]\n"
    "\n"
    "Available commands are:\n"
    "   stand-in            A command of the test\n"
    "   other               Another one\n"
    "\n"
    "Options:\n";

// ---- the failure table ----

TEST(Run, CommandErrorsAreNamedAfterTheCommand) {
  Harness h;
  h.result = Error::message("it broke");
  EXPECT_EQ(h.run({"stand-in"}), 1);
  EXPECT_EQ(h.err.str(), "stand-in: it broke\n");
  EXPECT_EQ(h.out.str(), "");
}

// Run keeps the newline that belongs to the error's text and exitStatus adds its own, so two of
// them end the output.
TEST(Run, AnErrorEndingInANewlineLeavesAnEmptyLine) {
  Harness h;
  h.result = Error::message("unknown argument: x\n");
  Error err = h.program.Run({"stand-in", "a", "x"});
  EXPECT_EQ(err.text(), "stand-in: unknown argument: x\n");
  EXPECT_EQ(exitStatus(err, h.err), 1);
  EXPECT_EQ(h.err.str(), "stand-in: unknown argument: x\n\n");
}

TEST(Run, SuccessIsStatusZeroWithNothingAdded) {
  Harness h;
  h.printed = "done\n";
  EXPECT_EQ(h.run({"stand-in"}), 0);
  EXPECT_EQ(h.out.str(), "done\n");
  EXPECT_EQ(h.err.str(), "");
}

// The option follows the command's name, so the global parser leaves it alone and the status comes
// from the command's own result. The error gets no prefix and is not printed.
TEST(Run, ARejectedCommandOptionEndsWithTwoAndNoMoreOutput) {
  Harness h;
  h.result = cli::ErrBadOption;
  EXPECT_EQ(h.run({"stand-in", "-nope"}), 2);
  EXPECT_EQ(h.out.str() + h.err.str(), "");
}

TEST(Run, NoCommandOrAnUnknownOnePrintsTheUsage) {
  // No words at all, an unknown name, a known name in the wrong case, and options with no command
  // after them.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{}, {"nothing-such"}, {"Stand-in"}, {"-bind", "h:1"}}) {
    Harness h;
    EXPECT_EQ(h.run(argv), 1);
    EXPECT_EQ(h.out.str(), kUsage);
    // The list opens with -auth-type although -bind is defined first, so it does not follow the
    // order of definition.
    EXPECT_TRUE(h.err.str().starts_with("  -auth-type string\n")) << h.err.str();
    EXPECT_FALSE(h.settings);
  }
}

// Parsing fails before any command is looked up, so the status is 2 here against 1 for a missing
// or unknown command.
TEST(Run, HelpAndBadGlobalOptionsEndWithTwo) {
  // Each string is the message expected ahead of the option list; a request for help has none.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-h", "stand-in"}, ""},
      {{"--help"}, ""},
      {{"-nope", "stand-in"}, "flag provided but not defined: -nope\n"},
      {{"-bind"}, "flag needs an argument: -bind\n"},
      {{"-k=perhaps", "stand-in"}, "invalid boolean value \"perhaps\" for -k: parse error\n"},
  };
  for (const auto& [argv, message] : cases) {
    Harness h;
    EXPECT_EQ(h.run(argv), 2) << argv[0];
    EXPECT_EQ(h.out.str(), kUsage);
    EXPECT_TRUE(h.err.str().starts_with(message + "  -auth-type string\n")) << h.err.str();
    EXPECT_FALSE(h.settings);
  }
}

// ---- the global options ----

TEST(Run, GlobalOptionsMakeTheSettings) {
  // Gives every global option but -config. The secret is stored although basic authentication has
  // no use for it: Run copies the values without regard to the auth type.
  Harness h;
  ASSERT_EQ(h.run({"-bind", "h:1", "-bind-tls", "-k", "-auth-type", "basic", "-user", "u", "-pwd", "p", "-secret",
                   "s", "stand-in"}),
            0);
  ASSERT_TRUE(h.settings);
  EXPECT_EQ(h.settings->Addr, "h:1");
  EXPECT_TRUE(h.settings->UseTLS);
  EXPECT_TRUE(h.settings->SkipTLSVerification);
  // Stays empty even with TLS on, because only a configuration file fills it.
  EXPECT_FALSE(h.settings->TLS);
  EXPECT_EQ(h.settings->AuthType, AuthType::Basic);
  EXPECT_EQ(h.settings->Username, "u");
  EXPECT_EQ(h.settings->Password, "p");
  EXPECT_EQ(h.settings->SharedSecret, "s");
}

TEST(Run, DefaultsWithoutOptions) {
  Harness h;
  ASSERT_EQ(h.run({"stand-in"}), 0);
  EXPECT_EQ(h.settings->Addr, "localhost:8091");
  EXPECT_FALSE(h.settings->UseTLS || h.settings->SkipTLSVerification);
  EXPECT_EQ(h.settings->AuthType, AuthType::None);
  // Joining the three strings checks at once that each is empty.
  EXPECT_EQ(h.settings->Username + h.settings->Password + h.settings->SharedSecret, "");
}

TEST(Run, AuthTypeIsReadInAnyCase) {
  const std::pair<const char*, AuthType> cases[] = {
      {"jwt", AuthType::JWT}, {"JWT", AuthType::JWT}, {"Jwt", AuthType::JWT},   {"basic", AuthType::Basic},
      {"BASIC", AuthType::Basic}, {"none", AuthType::None}, {"NONE", AuthType::None},
  };
  for (auto [text, want] : cases) {
    Harness h;
    ASSERT_EQ(h.run({"-auth-type", text, "stand-in"}), 0) << text;
    EXPECT_EQ(h.settings->AuthType, want) << text;
  }
}

// The file does not exist, so reading it first would have produced a "parse config" error instead.
// "LDAP" must come back in capitals, which shows that the message uses the typed text and not the
// lower-cased copy. An empty type is refused too, not taken as "none".
TEST(Run, AnUnknownAuthTypeIsShownAsTypedBeforeAnyFileIsRead) {
  for (const char* text : {"ldap", "LDAP", ""}) {
    Harness h;
    EXPECT_EQ(h.run({"-config", "/nonexistent/meta.conf", "-auth-type", text, "stand-in"}), 1);
    EXPECT_EQ(h.out.str(), std::string("invalid -auth-type: ") + text + "\n" + kUsage);
    EXPECT_TRUE(h.err.str().starts_with("  -auth-type string\n")) << h.err.str();
    EXPECT_FALSE(h.settings);
  }
}

// Global parsing stops at the first word that is not an option, so the second -bind reaches the
// command as a plain word and the address stays "h:1".
TEST(Run, OptionsAfterTheCommandAreTheCommands) {
  Harness h;
  ASSERT_EQ(h.run({"-bind", "h:1", "stand-in", "-bind", "x", "word"}), 0);
  EXPECT_EQ(h.settings->Addr, "h:1");
  EXPECT_EQ(h.args, (std::vector<std::string>{"-bind", "x", "word"}));
}

// ---- -config ----

class ConfigFile : public ::testing::Test {
 protected:
  // Every call uses the same file name, so a test runs with one text before it writes the next.
  std::string file(std::string_view text) { return dir.write("meta.conf", text); }
  ScratchDir dir;
  Harness h;
};

// The two addresses differ so that a test can tell which one was taken. The dir entry is there
// because validation refuses a file without it.
const char* const kFile =
    "bind-address = \"top:1\"\n"
    "[meta]\n"
    "dir = \"/var/lib/meta\"\n"
    "http-bind-address = \"api:2\"\n"
    "shared-secret = \"from-file\"\n";

TEST_F(ConfigFile, AnEmptyBindTakesTheTopLevelBindAddress) {
  ASSERT_EQ(h.run({"-bind", "", "-config", file(kFile), "stand-in"}), 0) << h.err.str();
  // Not "api:2", the address in the [meta] table.
  EXPECT_EQ(h.settings->Addr, "top:1");
}

// A non-empty address wins over the file's.
TEST_F(ConfigFile, AGivenBindStays) {
  ASSERT_EQ(h.run({"-bind", "mine:3", "-config", file(kFile), "stand-in"}), 0);
  EXPECT_EQ(h.settings->Addr, "mine:3");
}

// The default "localhost:8091" stands in for an absent option, not for one given as empty.
TEST_F(ConfigFile, WithoutAFileAnEmptyBindStaysEmpty) {
  ASSERT_EQ(h.run({"-bind", "", "stand-in"}), 0);
  EXPECT_EQ(h.settings->Addr, "");
}

TEST_F(ConfigFile, TheFilesSharedSecretFillsOnlyAnEmptySecret) {
  ASSERT_EQ(h.run({"-config", file(kFile), "stand-in"}), 0);
  EXPECT_EQ(h.settings->SharedSecret, "from-file");
  // A second harness, so that the settings recorded by the first run cannot be mistaken for this
  // one's.
  Harness given;
  ASSERT_EQ(given.run({"-secret", "mine", "-config", file(kFile), "stand-in"}), 0);
  EXPECT_EQ(given.settings->SharedSecret, "mine");
}

// Neither value is given as an option, so both come from the file's configuration after the
// overrides have replaced "top:1" and "from-file".
TEST_F(ConfigFile, EnvironmentOverridesApply) {
  h.env = {{"ZOZORUVU_BIND_ADDRESS", "env:4"}, {"ZOZORUVU_META_SHARED_SECRET", "from-env"}};
  ASSERT_EQ(h.run({"-bind", "", "-config", file(kFile), "stand-in"}), 0) << h.err.str();
  EXPECT_EQ(h.settings->Addr, "env:4");
  EXPECT_EQ(h.settings->SharedSecret, "from-env");
}

// The file has no dir, so this passes only while the overrides are applied before Validate.
TEST_F(ConfigFile, AnEnvironmentDirSatisfiesValidation) {
  h.env = {{"ZOZORUVU_META_DIR", "/from/env"}};
  EXPECT_EQ(h.run({"-config", file("[meta]\n"), "stand-in"}), 0) << h.err.str();
}

TEST_F(ConfigFile, TheLoaderLineComesFirstOnStandardOutput) {
  h.printed = "command output\n";
  std::string path = file(kFile);
  ASSERT_EQ(h.run({"-config", path, "stand-in"}), 0);
  const std::string out = h.out.str();
  // The leading newline in the suffix shows that the log line was finished before the command
  // wrote anything.
  EXPECT_TRUE(out.ends_with("\ncommand output\n")) << out;
  const std::string firstLine = out.substr(0, out.find('\n'));
  EXPECT_NE(firstLine.find("msg=\"Loading configuration file\""), std::string::npos) << out;
  EXPECT_NE(firstLine.find("path=" + path), std::string::npos) << out;
  EXPECT_EQ(h.err.str(), "");
}

TEST_F(ConfigFile, TheTLSTableIsReadOnlyWhenCertificatesAreVerified) {
  const std::string good = std::string(kFile) + "[tls]\nmin-version = \"tls1.2\"\n";
  ASSERT_EQ(h.run({"-bind-tls", "-config", file(good), "stand-in"}), 0) << h.err.str();
  ASSERT_TRUE(h.settings->TLS);
  // The protocol number of TLS 1.2, the minimum version set in the file above.
  EXPECT_EQ(h.settings->TLS->minVersion, 0x0303);

  // This table fails as soon as it is parsed, so a status of 0 in the next two runs shows it was
  // skipped: once because of -k, once because TLS is off.
  const std::string bad = std::string(kFile) + "[tls]\nciphers = [\"NO_SUCH_SUITE\"]\n";
  Harness skipping;
  ASSERT_EQ(skipping.run({"-bind-tls", "-k", "-config", file(bad), "stand-in"}), 0) << skipping.err.str();
  EXPECT_FALSE(skipping.settings->TLS);
  Harness plain;
  ASSERT_EQ(plain.run({"-config", file(bad), "stand-in"}), 0) << plain.err.str();
  EXPECT_FALSE(plain.settings->TLS);

  // With verification on but no [tls] table, the run succeeds and the TLS settings stay empty.
  Harness empty;
  ASSERT_EQ(empty.run({"-bind-tls", "-config", file(kFile), "stand-in"}), 0);
  EXPECT_FALSE(empty.settings->TLS);
}

// The file's failures are printed as they are, without a command's name,
// and the command never runs.
TEST_F(ConfigFile, FailuresAreShownWithoutACommandPrefix) {
  // One row for each way applyConfigFile can fail, in the order of its steps: opening, parsing,
  // overrides, validation, TLS.
  struct Case {
    std::string text;  // the file; empty: no file at all
    std::map<std::string, std::string> env;
    std::vector<std::string> extra;
    std::string wantPrefix;
  };
  const std::string badTLS = std::string(kFile) + "[tls]\nciphers = [\"NO_SUCH_SUITE\"]\n";
  const Case cases[] = {
      {"", {}, {}, "parse config: open "},
      {"[meta\n", {}, {}, "parse config: "},
      {kFile, {{"ZOZORUVU_META_GOSSIP_FREQUENCY", "often"}}, {}, "apply env config: "},
      {"[meta]\nhttp-bind-address = \"api:2\"\n", {}, {}, "Meta.Dir must be specified\n"},
      {badTLS, {}, {"-bind-tls"}, "unknown cipher suite: \"NO_SUCH_SUITE\". available ciphers: "},
  };
  for (const Case& c : cases) {
    Harness run;
    run.env = c.env;
    std::vector<std::string> argv = c.extra;
    argv.insert(argv.end(), {"-config", c.text.empty() ? "/nonexistent/meta.conf" : file(c.text), "stand-in"});
    EXPECT_EQ(run.run(argv), 1);
    EXPECT_TRUE(run.err.str().starts_with(c.wantPrefix)) << run.err.str();
    EXPECT_TRUE(run.err.str().ends_with("\n"));
    // Run returns these errors before it picks a row, so there is no command name to put in front.
    EXPECT_EQ(run.err.str().find("stand-in"), std::string::npos) << run.err.str();
    EXPECT_FALSE(run.settings);
  }
}

// The file is checked before the lookup, so even an unknown command reports the missing directory
// and not the usage.
TEST_F(ConfigFile, AFileWithoutDirFailsEveryCommand) {
  std::string path = file("bind-address = \"top:1\"\n");
  for (const char* command : {"stand-in", "other", "nothing-such"}) {
    Harness run;
    EXPECT_EQ(run.run({"-config", path, command}), 1);
    EXPECT_EQ(run.err.str(), "Meta.Dir must be specified\n");
  }
}

// Version and branch must equal what the build defines, so they change together with it. The
// commit is checked by length alone, as its value differs from one revision to the next.
TEST(Build, TheRecordNamesTheRelease) {
  BuildRecord b = buildRecord();
  EXPECT_STREQ(b.version, "1.8.9-c1.8.9");
  EXPECT_STREQ(b.branch, "1.8");
  EXPECT_EQ(std::string(b.commit).size(), 40u) << b.commit;
}

}  // namespace
}  // namespace korvand::cmd::korvand_ctl
