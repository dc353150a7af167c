// The ldap command family through the binary: against a real meta node with
// LDAP allowed and a real directory server, against one without LDAP, and
// against a scripted stub for the answers a real node gives only in a race
// (a warm already running) and to show which requests were sent.
#include <fmt/format.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "cmd/korvand-ctl/ldap/ldap.h"
#include "meta/data.h"
#include "meta/ldap/config.h"
#include "tests/ctl/testing/runner.h"
#include "tests/daemon/testing/meta_process.h"
#include "tests/fakes/http_stub.h"
#include "tests/ldap/testing/slapd.h"

namespace korvand::ctl_test {
namespace {

using namespace std::chrono_literals;
using daemon_test::MetaProcess;
using tests::fakes::HttpStub;
using tests::fakes::StubAnswer;

// Commands run through ctlAt, which aims the tool at one address and hands back exit status,
// standard output and standard error for comparison with expected texts. The tests on LDAPNode
// share one directory server and one meta node, so a stored configuration or a finished cache warm
// outlives the test that made it; each of them therefore stores its own configuration before
// relying on it. What the node really holds is read from its metadata snapshot, not from the tool.
// LDAPStub gives each test a fresh recorder, so request counts start at zero.
const std::map<std::string, std::string> kEnv{{"TZ", "UTC"}};

// The address goes in front of the command words because -bind is an option of the tool itself,
// not of the ldap command: {"ldap", "get-config"} runs as "-bind ADDR ldap get-config". `input`
// becomes the standard input, which commands given "-" as a path read.
Outcome ctlAt(const std::string& addr, std::vector<std::string> args, std::string input = "") {
  args.insert(args.begin(), {"-bind", addr});
  return runCtl({args, std::move(input), kEnv});
}

// The tool's global option list, as every usage of the tool shows it.
const std::string& globalOptions() {
  // The function-local static runs the tool once, on the first call, and later calls reuse the
  // text. It is taken from standard error, where the tool prints this list.
  static const std::string list = runCtl({{"-h"}, "", kEnv}).err;
  return list;
}

// Ends at the "Options:" heading because the list that follows goes to standard error, while this
// part goes to standard output. The usage cases therefore compare the two streams separately, this
// text against one and globalOptions() against the other.
const std::string kLDAPUsage =
    "Usage: korvand-ctl [options] ldap <command> [options] [<args>]\n\n"
    "Available commands are:\n"
    "   get-config    Get the LDAP config for the entire cluster\n"
    "   set-config    Set the LDAP config for the entire cluster\n"
    "   sample-config Print out a sample LDAP config\n"
    "   verify        Attempt to authenticate using LDAP, and emit a verbose log\n\n"
    "   purge-cache Clear the cache on all data nodes\n"
    "   warm-cache  Download group membership from configured LDAP server and preload cache on data nodes\n\n"
    "Options:\n\n";
const std::string kGetConfigUsage =
    "Usage: korvand-ctl ldap get-config\n"
    "    Prints the LDAP config of the cluster to stdout\n";
const std::string kSetConfigUsage =
    "Usage: korvand-ctl ldap set-config CONFIG_TOML_PATH\n"
    "    Uploads the given LDAP config to the cluster.\n\n"
    "Arguments:\n"
    "    CONFIG_TOML_PATH: path to LDAP config on disk.\n"
    "                      Use - to read from stdin.\n";
const std::string kVerifyUsage =
    "Usage: korvand-ctl ldap verify [-ldap-config LDAP_CONFIG_PATH] [USERNAME PASSWORD]\n"
    "    Emits a verbose log of attempting to connect to LDAP with the given config and credentials.\n\n"
    "Options:\n"
    "    -ldap-config: path to LDAP config on disk. Use - to read from stdin.\n"
    "                  If not provided, uses the config stored on the server.\n"
    "Arguments:\n"
    "    USERNAME, PASSWORD: credentials to use in authentication attempt.\n";
const std::string kPurgeCacheUsage =
    "Usage: korvand-ctl ldap purge-cache\n"
    "    Instructs all data nodes in the cluster to clear their cached LDAP users and roles.\n";
// The usage shows -cancel and -status as alternatives, yet giving both is accepted: the tool then
// acts on -status alone, as StatusWinsOverCancel checks.
const std::string kWarmCacheUsage =
    "Usage: korvand-ctl ldap warm-cache [-cancel | -status]\n"
    "    Downloads LDAP group membership and loads the cache on all data nodes with that information.\n\n"
    "    If -cancel is provided, it cancels an in-progress cache warm.\n"
    "    If -status is provided, it prints whether a cache warm is running, or the status of the last run.\n"
    "    Otherwise, it requests a cache warm.\n";

// The directory's settings as an operator would write them, comments and
// uneven spacing included, so that only a byte-for-byte copy matches.
std::string directoryConfig(const tests::ldap::Slapd& slapd, const std::string& note) {
  const meta::ldap::LDAPServerConfig s = slapd.server();
  // The note lands in a leading TOML comment, so two texts built for the same directory still
  // differ, and a comparison with the stored text tells which upload the node kept.
  std::string text = "# " + note + "\nenabled = true\n\n[[servers]]\n";
  // The three spaces after "port" matter beyond the byte comparison: the verify test searches for
  // exactly "port   = N" to swap the port, and std::string::replace throws when that search finds
  // nothing.
  text += fmt::format("  host = \"{}\"\n  port   = {}\n  security = \"none\"\n", s.Host, s.Port);
  text += fmt::format("  bind-dn = \"{}\"\n  bind-password = \"{}\"\n", s.BindDN, s.BindPassword);
  // The first entry of each list is taken unchecked, so the directory's settings must have at
  // least one search base, group search base and admin group.
  text += fmt::format("  search-base-dns = [ \"{}\" ]\n  search-filter = \"{}\"\n", s.SearchBaseDNs[0], s.SearchFilter);
  text += fmt::format("  group-search-base-dns = [\"{}\"]\n", s.GroupSearchBaseDNs[0]);
  text += fmt::format("  group-membership-search-filter = \"{}\"\n", s.GroupMembershipSearchFilter);
  text += fmt::format("  group-attribute = \"{}\"\n  group-search-filter = \"{}\"\n", s.GroupAttribute,
                      s.GroupSearchFilter);
  text += fmt::format("  group-member-attribute = \"{}\"\n  admin-groups = [\"{}\"]\n", s.GroupMemberAttribute,
                      s.AdminGroups[0]);
  // The mappings come last because in TOML a key belongs to the table header above it: a server
  // setting written after one of these headers would become part of the mapping instead of the
  // server.
  for (const auto& m : s.GroupMappings) {
    text += fmt::format("  [[servers.group-mappings]]\n    group = \"{}\"\n    role = \"{}\"\n", m.Group, m.Role);
  }
  return text;
}

// The configuration text the node's replicated metadata holds.
std::string storedText(MetaProcess& node) {
  // Reads the metadata itself because get-config shows passwords redacted, which would hide a
  // difference in the stored bytes.
  daemon_test::Answer snapshot = node.get("/?index=0");
  EXPECT_EQ(snapshot.status, 200) << snapshot.error;
  meta::Data data;
  // UnmarshalBinary's result is true in a condition when decoding failed, hence EXPECT_FALSE.
  // These checks are EXPECT and not ASSERT because a fatal assertion can be used only in a
  // function returning void.
  EXPECT_FALSE(data.UnmarshalBinary(snapshot.body));
  return data.LDAPConfigTOML;
}

// Splits at line ends and leaves them out. Empty lines inside the text are kept, but a final line
// end adds no empty entry: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a line end runs to the end of the text; `at` then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Starting a directory server and a meta node is done once for the whole suite, not per test.
// Tests must not count on a pristine node, and a test that leaves lasting state can affect the
// ones after it.
class LDAPNode : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scratch directory comes first because the node's own directory lies inside it.
    scratch_ = new testsupport::ScratchDir;
    slapd_ = new tests::ldap::Slapd;
    node_ = new MetaProcess(scratch_->path() / "ldap", KORVAND_META_BINARY, "ldap-allowed = true\n");
    node_->start(/*singleServer=*/true);
    // The outcome is kept instead of asserted here, so that SetUp can fail each test with the
    // node's standard error as the reason.
    ready_ = node_->waitForPing(60s);
  }
  static void TearDownTestSuite() {
    // The node goes before the directories and the server it was using, the reverse of the order
    // in which they were made.
    delete node_;
    delete slapd_;
    delete scratch_;
  }
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs commands against
  // a directory or node that never came up.
  void SetUp() override {
    ASSERT_TRUE(slapd_->ok()) << slapd_->error();
    ASSERT_TRUE(ready_) << node_->stderrText();
  }
  std::string write(const std::string& name, const std::string& text) {
    std::filesystem::path path = scratch_->path() / name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is handed to the tool. Writing the same name again replaces the
    // old content.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  Outcome ctl(std::vector<std::string> args, std::string input = "") {
    return ctlAt(node_->httpAddr(), std::move(args), std::move(input));
  }

  // Static because googletest builds a new fixture object for every test; these must outlive each
  // of them. They are set between SetUpTestSuite and TearDownTestSuite.
  static testsupport::ScratchDir* scratch_;
  static tests::ldap::Slapd* slapd_;
  static MetaProcess* node_;
  static bool ready_;
};
testsupport::ScratchDir* LDAPNode::scratch_ = nullptr;
tests::ldap::Slapd* LDAPNode::slapd_ = nullptr;
MetaProcess* LDAPNode::node_ = nullptr;
bool LDAPNode::ready_ = false;

TEST_F(LDAPNode, SetConfigStoresTheTextByteForByteAndGetConfigShowsItRedacted) {
  const std::string fromFile = directoryConfig(*slapd_, "from a file");
  const std::string path = write("ldap.toml", fromFile);
  Outcome set = ctl({"ldap", "set-config", path});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err, "");
  EXPECT_EQ(storedText(*node_), fromFile);

  // Standard input, with a line of its own that has no final line end.
  const std::string piped = directoryConfig(*slapd_, "piped in") + "# the last line  ";
  Outcome setPiped = ctl({"ldap", "set-config", "-"}, piped);
  EXPECT_EQ(setPiped.status, 0) << setPiped.err;
  EXPECT_EQ(setPiped.out, "");
  // The piped text ends in two spaces and no line end, so equality here shows that nothing was
  // trimmed or appended on the way in.
  EXPECT_EQ(storedText(*node_), piped);

  Outcome got = ctl({"ldap", "get-config"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  // The tool adds one line end of its own after the text. The expected text is redacted from what
  // was piped, so everything but the passwords must come back unchanged, comments and spacing
  // included.
  EXPECT_EQ(got.out, meta::ldap::RedactBindPasswords(piped).value() + "\n");
  EXPECT_EQ(got.out.find(tests::ldap::kServicePassword), std::string::npos);
  EXPECT_NE(got.out.find("bind-password = \"[REDACTED]\""), std::string::npos) << got.out;

  // Edited and posted back as it was read, the placeholder would become the
  // password: the node refuses it and keeps what it had.
  const std::string edited = write("edited.toml", got.out);
  Outcome refused = ctl({"ldap", "set-config", edited});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // Only the end is compared: set-config is retried until its deadline, and each failed attempt
  // logs a line before this final message, which carries the node's refusal.
  EXPECT_TRUE(refused.err.ends_with(
      "ldap: set-config: operation timed out with error: server 0: bind-password is \"[REDACTED]\", the placeholder "
      "shown in place of a stored password: give the real password\n"))
      << refused.err;
  EXPECT_EQ(storedText(*node_), piped);
}

TEST_F(LDAPNode, VerifyWithTheStoredConfigurationAndWithOneGiven) {
  const std::string stored = directoryConfig(*slapd_, "stored");
  ASSERT_EQ(ctl({"ldap", "set-config", "-"}, stored).status, 0);

  Outcome withStored = ctl({"ldap", "verify", "alice", "alice-pw"});
  EXPECT_EQ(withStored.status, 0) << withStored.err;
  EXPECT_EQ(withStored.err, "");
  std::vector<std::string> got = lines(withStored.out);
  // A fatal check, because the next line indexes into the vector.
  ASSERT_GE(got.size(), 3u) << withStored.out;
  EXPECT_EQ(got[0], "No LDAP config provided. Using previously set config.");
  EXPECT_NE(withStored.out.find("\" and provided password successful!\n"), std::string::npos) << withStored.out;
  EXPECT_NE(withStored.out.find("as admin due to membership in LDAP group \"admins\""), std::string::npos);
  // The report's own last line end, then the tool's.
  EXPECT_TRUE(withStored.out.ends_with(".\n\n")) << withStored.out;
  EXPECT_NE(withStored.out.find("uid=alice," + std::string(tests::ldap::kPeople)), std::string::npos);
  // The verbose report may name the user's entry but must not echo the password that was given.
  EXPECT_EQ(withStored.out.find("alice-pw"), std::string::npos);

  // A given configuration is tried, not stored: this one names a port where
  // nothing listens, so the dial fails while the stored one would log in.
  std::string broken = stored;
  const std::string port = fmt::format("port   = {}", slapd_->port());
  // With a directory on port 10389 and a closed port 45001, "port   = 10389" becomes "port =
  // 45001". Everything else stays as stored, so the port alone explains the different result.
  broken.replace(broken.find(port), port.size(), fmt::format("port = {}", tests::ldap::closedPort()));
  for (bool piped : {false, true}) {
    Outcome given = piped ? ctl({"ldap", "verify", "-ldap-config", "-", "alice", "alice-pw"}, broken)
                          : ctl({"ldap", "verify", "-ldap-config", write("broken.toml", broken), "alice", "alice-pw"});
    // A failed dial still exits with 0: the command succeeded in fetching a report, and the
    // failure is told inside it. A script cannot learn from the exit status whether the login
    // worked.
    EXPECT_EQ(given.status, 0) << given.err;
    got = lines(given.out);
    ASSERT_GE(got.size(), 2u) << given.out;
    EXPECT_EQ(got[0], "Using provided LDAP config.") << piped;
    EXPECT_NE(given.out.find("Error dialing: "), std::string::npos) << given.out;
    EXPECT_EQ(given.out.find("successful!"), std::string::npos) << given.out;
  }
  EXPECT_EQ(storedText(*node_), stored);

  // No credentials: the configuration is tried without a login.
  Outcome anonymous = ctl({"ldap", "verify"});
  EXPECT_EQ(anonymous.status, 0) << anonymous.err;
  EXPECT_TRUE(anonymous.out.starts_with("No LDAP config provided. Using previously set config.\n")) << anonymous.out;
  EXPECT_EQ(anonymous.out.find("successful!"), std::string::npos) << anonymous.out;

  // A file that cannot be read is the tool's failure; nothing is sent.
  Outcome missing = ctl({"ldap", "verify", "-ldap-config", "/nonexistent/ldap.toml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "ldap: verify: open /nonexistent/ldap.toml: No such file or directory\n");
}

TEST_F(LDAPNode, PurgeAndWarmTheCaches) {
  ASSERT_EQ(ctl({"ldap", "set-config", "-"}, directoryConfig(*slapd_, "warm")).status, 0);
  Outcome purged = ctl({"ldap", "purge-cache"});
  EXPECT_EQ(purged.status, 0) << purged.err;
  EXPECT_EQ(purged.out, "LDAP cache purged successfully.\n");
  EXPECT_EQ(purged.err, "");

  // Holds only while no warm has been started on the shared node. Another test of this fixture
  // that starts one could run first and break this expectation.
  Outcome never = ctl({"ldap", "warm-cache", "-status"});
  EXPECT_EQ(never.status, 0) << never.err;
  EXPECT_EQ(never.out, "LDAP cache warm status: cache has not been warmed during this meta node's lifecycle\n");

  Outcome started = ctl({"ldap", "warm-cache"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "LDAP cache warm task initialized successfully.\n");
  EXPECT_EQ(started.err, "");

  // The cluster has no data node, so the warm ends as soon as the directory
  // has answered.
  std::string status;
  // Starting a warm returns before the work is done, so the status is polled for up to 20 seconds.
  // `status` is captured by reference, which leaves the last answer for the failure message and
  // for the checks below.
  EXPECT_TRUE(daemon_test::waitUntil(
      [&] {
        status = ctl({"ldap", "warm-cache", "-status"}).out;
        return status.starts_with("LDAP cache warm status: cache last warmed at ");
      },
      20s))
      << status;
  EXPECT_TRUE(status.ends_with("Z\n")) << status;

  Outcome canceled = ctl({"ldap", "warm-cache", "-cancel"});
  EXPECT_EQ(canceled.status, 0) << canceled.err;
  // Canceling with no warm running is reported as a success too.
  EXPECT_EQ(canceled.out, "LDAP cache warm task canceled.\n");
  // Nothing ran, so nothing was canceled: the status stands.
  Outcome both = ctl({"ldap", "warm-cache", "-cancel", "-status"});
  EXPECT_EQ(both.status, 0) << both.err;
  // The whole line is compared, time included, so a warm run in between would show as a different
  // time.
  EXPECT_EQ(both.out, status);
}

TEST(LDAPNotAllowed, EveryCallNamesTheMissingSetting) {
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path() / "plain", KORVAND_META_BINARY);
  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();
  // The sample serves as a readable file to upload, so that the refusal comes from the node and
  // not from the tool failing to open the path.
  const std::string config = scratch.write("ldap.toml", std::string(cmd::korvand_ctl::ldap::sampleConfig()));

  // `call` is the middle of the expected message. For get-config the full line is "ldap:
  // get-config: operation timed out with error: GetLDAPConfig: meta server has not configured
  // meta.ldap-allowed = true".
  struct Case {
    std::vector<std::string> args;
    std::string call;
    bool retried;  // retried until the default 10 s deadline
  };
  const Case cases[] = {
      {{"set-config", config}, "set-config: operation timed out with error: SetLDAPConfig", true},
      {{"get-config"}, "get-config: operation timed out with error: GetLDAPConfig", true},
      {{"purge-cache"}, "purge-cache: operation timed out with error: LDAPCachePurge", true},
      {{"verify", "alice", "alice-pw"}, "verify: LDAPVerify", false},
      {{"warm-cache"}, "warm-cache: StartLDAPCacheWarm", false},
      {{"warm-cache", "-cancel"}, "warm-cache: CancelLDAPCacheWarm", false},
      {{"warm-cache", "-status"}, "warm-cache: LDAPCacheWarmStatus", false},
  };
  // The retried calls each take the whole deadline: run them side by side.
  std::vector<std::future<Outcome>> runs;
  for (const Case& c : cases) {
    std::vector<std::string> args{"ldap"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // `args` is captured by value because the loop's copy is gone while the command still runs.
    // The node can be captured by reference: futures from std::async wait in their destructors,
    // and `runs` is destroyed before `node`.
    runs.push_back(std::async(std::launch::async, [&node, args] { return ctlAt(node.httpAddr(), args); }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Results are collected in the order of the cases, whichever run ends first, so index i
    // matches the case and its result.
    Outcome o = runs[i].get();
    EXPECT_EQ(o.status, 1) << c.call;
    EXPECT_EQ(o.out, "") << c.call;
    const std::string last = "ldap: " + c.call + ": meta server has not configured meta.ldap-allowed = true\n";
    // A retried call has log lines ahead of the final message, so its end is compared. For the
    // others the message must be all of standard error, which shows that no failed attempt was
    // logged before it.
    if (c.retried) {
      EXPECT_TRUE(o.err.ends_with(last)) << o.err;
      EXPECT_NE(o.err.find("Meta client error"), std::string::npos) << "each failed attempt is logged: " << o.err;
    } else {
      EXPECT_EQ(o.err, last);
    }
  }
}

// The stub records what reaches it; it answers the warm calls as a node
// whose warm is already running.
class LDAPStub : public testing::Test {
 protected:
  LDAPStub() {
    // One script serves all methods on this path: GET is the status query, and any other method
    // gets 204, which the tool treats as a failure when it asked for a warm to start.
    stub_.script("/ldap/v1/cache-warm", [](const tests::fakes::StubRequest& r) {
      if (r.method == "GET") return StubAnswer::json(200, R"({"status":"running"})");
      return StubAnswer::of(204);
    });
  }
  Outcome ctl(std::vector<std::string> args, std::string input = "") {
    return ctlAt(stub_.address(), std::move(args), std::move(input));
  }
  HttpStub stub_;
};

TEST_F(LDAPStub, AWarmAlreadyRunningFailsWithTheStatusLine) {
  Outcome o = ctl({"ldap", "warm-cache"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // Although 204 is in HTTP's success range, the tool takes it as "not started" and prints the
  // status line as the error.
  EXPECT_EQ(o.err, "ldap: warm-cache: 204 No Content\n");
  // Exactly one request also shows that the tool does not retry the start. The check is fatal
  // because the next lines read the first request.
  ASSERT_EQ(stub_.requests().size(), 1u);
  EXPECT_EQ(stub_.requests()[0].method, "POST");
  EXPECT_EQ(stub_.requests()[0].body, "");
}

TEST_F(LDAPStub, StatusWinsOverCancel) {
  Outcome o = ctl({"ldap", "warm-cache", "-cancel", "-status"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "LDAP cache warm status: running\n");
  // A single GET means the cancel was dropped, not sent ahead of the status query.
  ASSERT_EQ(stub_.requests().size(), 1u);
  EXPECT_EQ(stub_.requests()[0].method, "GET");
}

TEST_F(LDAPStub, UsageTextsAndWordChecksSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The tool ends the sample with one line end of its own, as it does for get-config.
  const std::string sample = std::string(cmd::korvand_ctl::ldap::sampleConfig()) + "\n";
  // The exit status tells two kinds of misuse apart: 2 when option parsing stops the command,
  // which includes -h, and 1 when the words are wrong in number or name. That is why "get-config
  // -h" gives 1 and "set-config -h" gives 2: the former treats -h as a surplus word.
  const Case cases[] = {
      {{"ldap"}, 1, kLDAPUsage, globalOptions()},
      {{"ldap", "status"}, 1, kLDAPUsage, globalOptions()},
      {{"ldap", "Get-Config"}, 1, kLDAPUsage, globalOptions()},
      {{"ldap", "-h"}, 1, kLDAPUsage, globalOptions()},
      // get-config parses no options: any word is one too many.
      {{"ldap", "get-config", "extra"}, 1, kGetConfigUsage, ""},
      {{"ldap", "get-config", "-h"}, 1, kGetConfigUsage, ""},
      {{"ldap", "set-config"}, 1, kSetConfigUsage, ""},
      {{"ldap", "set-config", "a.toml", "b.toml"}, 1, kSetConfigUsage, ""},
      {{"ldap", "set-config", "-h"}, 2, kSetConfigUsage, ""},
      {{"ldap", "set-config", "-x", "a.toml"}, 2, kSetConfigUsage, "flag provided but not defined: -x\n"},
      // sample-config needs nothing and reads no option.
      {{"ldap", "sample-config"}, 0, sample, ""},
      {{"ldap", "sample-config", "extra", "-h"}, 0, sample, ""},
      {{"ldap", "verify", "alice"}, 1, kVerifyUsage, ""},
      {{"ldap", "verify", "alice", "pw", "more"}, 1, kVerifyUsage, ""},
      {{"ldap", "verify", "-h"}, 2, kVerifyUsage, ""},
      {{"ldap", "verify", "-ldap-config"}, 2, kVerifyUsage, "flag needs an argument: -ldap-config\n"},
      {{"ldap", "purge-cache", "now"}, 1, kPurgeCacheUsage, ""},
      {{"ldap", "purge-cache", "-help"}, 2, kPurgeCacheUsage, ""},
      {{"ldap", "warm-cache", "now"}, 1, kWarmCacheUsage, ""},
      {{"ldap", "warm-cache", "-h"}, 2, kWarmCacheUsage, ""},
      {{"ldap", "warm-cache", "-cancel=maybe"}, 2, kWarmCacheUsage,
       "invalid boolean value \"maybe\" for -cancel: parse error\n"},
      // A file that cannot be read fails before any request.
      {{"ldap", "set-config", "/nonexistent/x.toml"}, 1, "",
       "ldap: set-config: open /nonexistent/x.toml: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    Outcome o = ctl(c.args);
    // The joined words label each failure, since all the cases share the same three checks.
    const std::string name = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(o.status, c.status) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
  }
  // Checked once after all the cases, as the stub keeps its record for the whole test. Reading the
  // first request in the message is possible because googletest evaluates the message only on
  // failure, when there is at least one.
  EXPECT_TRUE(stub_.requests().empty()) << stub_.requests().size() << " requests, first " << stub_.requests()[0].target;
}

}  // namespace
}  // namespace korvand::ctl_test
