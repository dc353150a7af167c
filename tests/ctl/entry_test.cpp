// The entry's failure table, seen as an operator sees it: the exact texts
// on each stream and the exit status of the korvand-ctl binary.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/ctl/testing/runner.h"
#include "tests/daemon/testing/meta_process.h"

namespace korvand::ctl_test {
namespace {

// Expected on standard output. The text stops right after "Options:" because the list itself goes
// to the other stream. The tests compare it whole, so adding, renaming or reordering a command in
// the binary means editing this table too.
const std::string kUsage =
    "Usage: korvand-ctl [options] <command> [options] [<args>]\n"
    "\n"
    "Available commands are:\n"
    "   add-data            Add a data node\n"
    "   add-meta            Add a meta node\n"
    "   backup              Backup a cluster\n"
    "   copy-shard          Copy a shard between data nodes\n"
    "   copy-shard-status   Show all active copy shard tasks\n"
    "   join                Join a meta or data node\n"
    "   kill-copy-shard     Abort an in-progress shard copy\n"
    "   ldap                Various LDAP operations\n"
    "   leave               Remove a meta or data node\n"
    "   remove-data         Remove a data node\n"
    "   remove-meta         Remove a meta node\n"
    "   remove-shard        Remove a shard from a data node\n"
    "   restore             Restore a backup of a cluster\n"
    "   show                Show cluster members\n"
    "   show-shards         Shows the shards in a cluster\n"
    "   update-data         Update a data node\n"
    "   token               Generates a signed JWT token\n"
    "   truncate-shards     Truncate current shards\n"
    "   entropy             Various entropy operations\n"
    "\n"
    "Options:\n";

// Expected on standard error. Whenever an option is malformed or undefined, one line naming the
// fault comes before this list, which is why the cases below build their text as that line plus
// this constant.
const std::string kOptionList =
    "  -auth-type string\n"
    "    \tType of authentication to use (none, basic, jwt) (default \"none\")\n"
    "  -bind string\n"
    "    \tBind HTTP address of a meta node (default \"localhost:8091\")\n"
    "  -bind-tls\n"
    "    \tUse TLS\n"
    "  -config string\n"
    "    \tConfig file path\n"
    "  -k\tSkip certficate verification (ignored without -bind-tls)\n"
    "  -pwd string\n"
    "    \tPassword for basic authentication (ignored without -auth-type basic)\n"
    "  -secret string\n"
    "    \tJWT shared secret (ignored without -auth-type jwt)\n"
    "  -user string\n"
    "    \tUser name (ignored without -auth-type basic | jwt)\n";

// The token command's own help is split the same way: these lines on standard output,
// kTokenOptions on standard error.
const std::string kTokenUsage =
    "Usage: korvand-ctl -auth-type jwt -secret <shared secret> token [options]\n"
    "    Generates a signed JWT token\n"
    "\n";
const std::string kTokenOptions =
    "  -exp duration\n"
    "    \ttoken will expire after this duration (default 1m0s)\n";

// A scratch directory with the files a test writes into it.
class ScratchDir {
 public:
  // Returns the full path, ready to pass to -config. The temporary stream is closed at the end of
  // its statement, so the text is on disk before the binary starts. Writing the same name again
  // replaces the earlier contents, which the table of config cases relies on.
  std::string write(const std::string& name, std::string_view text) const {
    std::string p = (scratch_.path() / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  testsupport::ScratchDir scratch_;
};

// Runs the binary with empty standard input; `env` carries the variables that a case wants to set.
Outcome ctl(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return runCtl({std::move(args), "", std::move(env)});
}

TEST(GlobalUsage, IsExactOnStandardOutputWithTheOptionListOnStandardError) {
  Outcome o = ctl({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, kUsage);
  EXPECT_EQ(o.err, kOptionList);
}

// The exit status separates two kinds of failure: 1 when the options parse but no usable command
// or authentication type results, 2 when the option parser itself stops, a help request included.
// For example, "-bind h:1" parses and then finds no command, so it ends with 1, while "-bind"
// alone lacks its value and ends with 2.
TEST(FailureTable, UsageCases) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      // No command, or a name outside the table (names keep their case).
      {{"nothing-such"}, 1, kUsage, kOptionList},
      {{"Token"}, 1, kUsage, kOptionList},
      {{"-bind", "h:1"}, 1, kUsage, kOptionList},
      // Help requests print the usage alone.
      {{"-h"}, 2, kUsage, kOptionList},
      {{"-help", "token"}, 2, kUsage, kOptionList},
      {{"--h"}, 2, kUsage, kOptionList},
      // Malformed and undefined global options.
      {{"-nope", "token"}, 2, kUsage, "flag provided but not defined: -nope\n" + kOptionList},
      {{"-bind"}, 2, kUsage, "flag needs an argument: -bind\n" + kOptionList},
      {{"-bind-tls=yes"}, 2, kUsage, "invalid boolean value \"yes\" for -bind-tls: parse error\n" + kOptionList},
      {{"-=x"}, 2, kUsage, "bad flag syntax: -=x\n" + kOptionList},
      // The value of -auth-type is shown as typed; the usage follows.
      {{"-auth-type", "ldap", "token"}, 1, "invalid -auth-type: ldap\n" + kUsage, kOptionList},
      {{"-auth-type=LDAP"}, 1, "invalid -auth-type: LDAP\n" + kUsage, kOptionList},
      // Options after the command are the command's own.
      {{"token", "-bind", "x"}, 2, kTokenUsage, "flag provided but not defined: -bind\n" + kTokenOptions},
      {{"token", "-h"}, 2, kTokenUsage, kTokenOptions},
      {{"token", "-exp", "soon"}, 2, kTokenUsage, "invalid value \"soon\" for flag -exp: parse error\n" + kTokenOptions},
  };
  for (const Case& c : cases) {
    Outcome o = ctl(c.args);
    const std::string name = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(o.status, c.status) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
  }
}

// The file exists and would load, so the missing loader line shows that the type is checked before
// the file is opened. The second run makes the same point with a path that does not exist: had it
// been opened, standard error would hold a "parse config: open" line instead of the bare option
// list.
TEST(FailureTable, AnUnknownAuthTypeReadsNoFile) {
  ScratchDir dir;
  std::string path = dir.write("meta.conf", "[meta]\ndir = \"/d\"\n");
  Outcome o = ctl({"-config", path, "-auth-type", "ldap", "token"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "invalid -auth-type: ldap\n" + kUsage);
  EXPECT_EQ(o.out.find("Loading configuration file"), std::string::npos);
  Outcome missing = ctl({"-config", "/nonexistent/meta.conf", "-auth-type", "ldap"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, kOptionList);
}

// A signed JWT is three parts joined by dots, header, payload and signature, so exactly two dots
// in the output mean that one whole token was printed.
TEST(FailureTable, JWTInCapitalsIsAccepted) {
  Outcome o = ctl({"-auth-type", "JWT", "-secret", "s", "token"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '.'), 2) << o.out;
  EXPECT_EQ(o.err, "");
}

// The file's failures carry no command name; the command never runs, so
// nothing of it shows.
TEST(FailureTable, ConfigFileFailuresHaveNoCommandPrefix) {
  ScratchDir dir;
  const std::string good = "[meta]\ndir = \"/d\"\nshared-secret = \"s\"\n";
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::vector<std::string> before;
    std::string err;  // a prefix when it ends without a newline
  };
  // One case for each stage of loading: opening the file, parsing it, applying the environment,
  // and checking the result. The third case uses a file that is good in itself, so its failure can
  // come from the variable alone; the fourth parses but lacks the directory.
  const Case cases[] = {
      {"", {}, {}, "parse config: open /nonexistent/meta.conf: No such file or directory\n"},
      {"[meta\n", {}, {}, "parse config: "},
      {good, {{"ZOZORUVU_META_GOSSIP_FREQUENCY", "often"}}, {}, "apply env config: "},
      {"[meta]\nshared-secret = \"s\"\n", {}, {}, "Meta.Dir must be specified\n"},
  };
  for (const Case& c : cases) {
    // An empty text stands for a missing file, not for an empty one: it selects a path that does
    // not exist, and nothing is written.
    std::string path = c.file.empty() ? "/nonexistent/meta.conf" : dir.write("meta.conf", c.file);
    std::vector<std::string> args = c.before;
    args.insert(args.end(), {"-auth-type", "jwt", "-config", path, "token"});
    Outcome o = ctl(args, c.env);
    EXPECT_EQ(o.status, 1) << c.err;
    // An expected text with a newline at its end is compared whole. Without one, such as "parse
    // config: ", just the start is compared, which leaves the parser's own wording free to change.
    if (c.err.ends_with('\n')) {
      EXPECT_EQ(o.err, c.err);
    } else {
      EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    }
    // Exactly one line, so that a match on the prefix alone cannot hide a usage text or a second
    // message after it.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(o.err.find("token:"), std::string::npos) << o.err;
    // Nothing but the loader's line reaches standard output.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
  }
}

// The directory and the secret are both present, so the version is the one thing left to fail on.
TEST(FailureTable, ABadTLSTableNamesTheVersion) {
  ScratchDir dir;
  std::string path =
      dir.write("meta.conf", "[meta]\ndir = \"/d\"\nshared-secret = \"s\"\n[tls]\nmin-version = \"ssl3\"\n");
  Outcome bad = ctl({"-bind-tls", "-auth-type", "jwt", "-config", path, "token"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("unknown tls version: \"ssl3\". available versions: ")) << bad.err;
  // A JWT starts with "eyJ", the base64 form of the opening {" of its JSON header, so its absence
  // shows that no token was printed.
  EXPECT_EQ(bad.out.find("eyJ"), std::string::npos);
  // Without verification the table is never read.
  Outcome skipped = ctl({"-bind-tls", "-k", "-auth-type", "jwt", "-config", path, "token"});
  EXPECT_EQ(skipped.status, 0) << skipped.err;
}

// The commands are given without their arguments on purpose. Bare "entropy" would otherwise print
// its usage, and "show" would need a meta node, so the identical message from all four shows that
// the file is checked before the command looks at anything of its own.
TEST(FailureTable, AFileWithoutDirFailsEveryCommand) {
  ScratchDir dir;
  std::string path = dir.write("meta.conf", "bind-address = \"h:1\"\n[meta]\nshared-secret = \"s\"\n");
  for (const char* command : {"token", "show", "add-data", "entropy"}) {
    Outcome o = ctl({"-auth-type", "jwt", "-config", path, command});
    EXPECT_EQ(o.status, 1) << command;
    EXPECT_EQ(o.err, "Meta.Dir must be specified\n") << command;
  }
}

}  // namespace
}  // namespace korvand::ctl_test
