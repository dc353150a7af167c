// The node, view and shard commands through the binary against a scripted
// HTTP stub standing in as the meta node: usage texts, the checks of words
// and options that happen before any request, the prompt of remove-meta,
// the view tables byte for byte, and the failures a real node gives only
// by accident (5xx, 206, silence).
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "tests/ctl/testing/runner.h"
#include "tests/daemon/testing/meta_process.h"
#include "tests/fakes/http_stub.h"

namespace korvand::ctl_test {
namespace {

using namespace std::chrono_literals;
using tests::fakes::HttpStub;
using tests::fakes::StubAnswer;

// A zone with a summer time rule, so that local names show.
const std::map<std::string, std::string> kEnv{{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"}};

// Binds the tool to the stub in place of a real node, so each request that reaches the bound
// address is recorded and can be counted and read afterwards.
Outcome ctlAt(const HttpStub& stub, std::vector<std::string> args, std::string input = "") {
  args.insert(args.begin(), {"-bind", stub.address()});
  return runCtl({args, std::move(input), kEnv});
}

// ---- usage texts ----

const std::string kAddDataUsage =
    "Usage: korvand-ctl add-data <addr>\n"
    "    Adds a data node to the cluster\n\n"
    "Arguments:\n"
    "    <addr> is the TCP bind address of the data node.\n";
const std::string kAddMetaUsage =
    "Usage: korvand-ctl [options] add-meta <addr>\n"
    "    Adds a meta node to the cluster\n\n"
    "Arguments:\n"
    "    <addr> is the HTTP bind address of the meta node.\n";
const std::string kUpdateDataUsage =
    "Usage: korvand-ctl update-data <old-addr> <new-addr>\n"
    "    Updates a data node address in the meta store\n\n"
    "Arguments:\n"
    "    <old-addr> is the old bind address of the data node.\n"
    "    <new-addr> is the new bind address of the data node.\n";
// The usage of remove-data is kept in three pieces because it is split between streams: head and
// tail go to standard output, while the option list that belongs between them goes to the error
// stream.
const std::string kRemoveDataHead =
    "Usage: korvand-ctl remove-data [options] <addr>\n"
    "    Removes a data node from the cluster\n\n"
    "Options:\n";
const std::string kRemoveDataTail =
    "\nArguments:\n"
    "    <addr> is the TCP bind address of the data node.\n";
// The option lists share a layout: a longer name such as "-force" has its text on the next line
// behind four blanks and a tab, while a one-letter switch such as "-v" keeps it on the same line
// after a tab.
const std::string kRemoveDataOptions = "  -force\n    \tForce the removal of a data node.  Useful if the node is down.\n";
// Unlike the other usage texts, this one goes to the error stream as a whole, options included, so
// it needs no splitting.
const std::string kRemoveMetaUsage =
    "Usage: korvand-ctl [options] remove-meta [options] <addr>\n"
    "    Removes a meta node from the cluster.  By default, the local meta node will be\n"
    "    contacted to remove the specified node.  If -bind is specified, the bound address will be used.\n\n"
    "    To force remove a meta node, bind to an existing meta node and specify\n"
    "    the -tcpAddr and -force options along with the meta nodes HTTP Addr.  Force removing a meta\n"
    "    node should only be used if the meta node is no longer reachable and is unrecoverable.\n"
    "    If the node is restarted after being force removed, it may interfere with the cluster.\n\n"
    "Options:\n"
    "  -force\n"
    "    \tForce the removal of a meta node.  Useful if the node is down.\n"
    "  -tcpAddr string\n"
    "    \tThe TCP address of the node to remove.\n"
    "  -y\tAssume Yes to all prompts\n"
    "\nExamples:\n"
    "    # Remove the local meta node running on :8091\n"
    "    $ korvand-ctl remove-meta localhost:8091\n\n"
    "    # Remove the meta node running on meta2:8091\n"
    "    $ korvand-ctl remove-meta meta2:8091\n\n"
    "    # Force remove the meta node that existed at meta2:8091 using the local meta node\n"
    "    $ korvand-ctl remove-meta -force -tcpAddr meta2:8089 meta2:8091\n\n"
    "    # Force remove the meta node that existed at meta2:8091 using the meta1:8091\n"
    "    $ korvand-ctl -bind meta1:8091 remove-meta -force -tcpAddr meta2:8089 meta2:8091\n\n";
// Used in two ways: "-h" prints it and exits 2, while an extra word prints it and exits 1 with a
// message on the error stream.
const std::string kShowUsage = "Usage: korvand-ctl show\n    Lists nodes with the cluster\n\n";
const std::string kShowShardsUsage =
    "Usage: korvand-ctl show-shards\n"
    "    Lists every shard of the cluster with its time range and owners\n\n";
const std::string kShowShardsOptions = "  -v\tdisplays detailed shard info\n";
const std::string kCopyStatusUsage =
    "Usage: korvand-ctl copy-shard-status\n"
    "    Displays status of any in-progress copy shard operations\n\n";
// Has to stand above the copy-shard and kill-copy-shard texts: strings in one source file are
// initialised from top to bottom, and both append this one.
const std::string kShardArguments =
    "Arguments:\n"
    "    <srcAddr> is the TCP bind address of the source data node.\n"
    "    <destAddr> is the TCP bind address of the dest data node.\n"
    "    <shardID> is the shard ID\n";
const std::string kCopyShardUsage =
    "Usage: korvand-ctl copy-shard <srcAddr> <destAddr> <shardID>\n"
    "    Copies a shard from src to dest\n\n" +
    kShardArguments;
const std::string kKillCopyShardUsage =
    "Usage: korvand-ctl kill-copy-shard <srcAddr> <destAddr> <shardID>\n"
    "    Aborts an in-progress shard copy from src to dest\n\n" +
    kShardArguments;
// Written out in full because remove-shard takes no destination, so the shared argument list does
// not fit.
const std::string kRemoveShardUsage =
    "Usage: korvand-ctl remove-shard <srcAddr> <shardID>\n"
    "    Removes a shard from a node\n\n"
    "Arguments:\n"
    "    <srcAddr> is the TCP bind address of the source data node.\n"
    "    <shardID> is the shard ID\n";
const std::string kTruncateUsage =
    "Usage: korvand-ctl [options] truncate-shards [-delay DELAY]\n"
    "    Truncates current shards so that writes will include new nodes\n\n";
const std::string kTruncateOptions = "  -delay duration\n    \tduration from now to truncate shards (default 1m0s)\n";

// One run of the tool with its exact exit status and both streams in full. The cases are
// brace-initialised, so the order of the fields matters, above all that of out and err, which have
// the same type.
struct StreamCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// What a retried command printed after its "Meta client error" log lines.
std::string afterRetryLines(const std::string& err) {
  size_t start = 0;
  // A line is skipped only if it begins with "ts=" and holds the message before its own newline.
  // From "ts=... msg=\"Meta client error\" ...\nshow: failed\n" the result is "show: failed\n".
  // When log lines are all there is, start reaches the end, compare sees an empty piece and the
  // result is empty.
  while (err.compare(start, 3, "ts=") == 0 && err.find("msg=\"Meta client error\"", start) < err.find('\n', start)) {
    start = err.find('\n', start) + 1;
  }
  return err.substr(start);
}

// Runs the cases in order against one stub, whose recorded requests add up over the whole list.
// Callers rely on that order when they index the requests afterwards. The joined words name the
// failing case.
void expectCases(const HttpStub& stub, const std::vector<StreamCase>& cases) {
  for (const StreamCase& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    Outcome o = ctlAt(stub, c.args);
    EXPECT_EQ(o.status, c.status) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
  }
}

// Every usage text on its streams; "-h" and malformed options exit 2 (but
// for add-meta, which goes on), and nothing reaches the meta node.
TEST(CommandUsage, IsExactOnItsStreams) {
  HttpStub stub;
  const std::string undefined = "flag provided but not defined: -x\n";
  // A malformed option differs from "-h" only by its message, which comes ahead of the option
  // list. With "-force=maybe", remove-data prints the same standard output as for "-h", and the
  // error stream gets the "invalid boolean value" line followed by the options.
  expectCases(stub, {
      {{"add-data", "-h"}, 2, kAddDataUsage, ""},
      {{"add-data", "-x", "a:1"}, 2, kAddDataUsage, undefined},
      {{"update-data", "-h"}, 2, kUpdateDataUsage, ""},
      {{"update-data", "-x", "a:1"}, 2, kUpdateDataUsage, undefined},
      {{"remove-data", "-h"}, 2, kRemoveDataHead + kRemoveDataTail, kRemoveDataOptions},
      {{"remove-data", "-force=maybe", "a:1"}, 2, kRemoveDataHead + kRemoveDataTail,
       "invalid boolean value \"maybe\" for -force: parse error\n" + kRemoveDataOptions},
      {{"remove-meta", "-h"}, 2, "", kRemoveMetaUsage},
      {{"remove-meta", "-tcpAddr"}, 2, "", "flag needs an argument: -tcpAddr\n" + kRemoveMetaUsage},
      // show writes everything on standard output, parser messages included.
      {{"show", "-h"}, 2, kShowUsage, ""},
      {{"show", "-x"}, 2, undefined + kShowUsage, ""},
      {{"show-shards", "-h"}, 2, kShowShardsUsage, kShowShardsOptions},
      {{"show-shards", "-v=2"}, 2, kShowShardsUsage,
       "invalid boolean value \"2\" for -v: parse error\n" + kShowShardsOptions},
      {{"copy-shard-status", "-h"}, 2, kCopyStatusUsage, ""},
      {{"copy-shard", "-h"}, 2, kCopyShardUsage, ""},
      {{"copy-shard", "-x", "a", "b", "1"}, 2, kCopyShardUsage, undefined},
      {{"kill-copy-shard", "-h"}, 2, kKillCopyShardUsage, ""},
      {{"remove-shard", "-h"}, 2, kRemoveShardUsage, ""},
      {{"truncate-shards", "-h"}, 2, kTruncateUsage, kTruncateOptions},
      {{"truncate-shards", "-delay", "soon"}, 2, kTruncateUsage,
       "invalid value \"soon\" for flag -delay: parse error\n" + kTruncateOptions},
      // add-meta prints the usage and goes on with the words left.
      {{"add-meta", "-h"}, 1, kAddMetaUsage, "add-meta: httpAddr value is empty\n"},
  });
  // One check at the end is enough, because requests() without a path covers the whole list of
  // cases.
  EXPECT_TRUE(stub.requests().empty());
}

// ---- checks before any request ----

TEST(CommandWords, AreCheckedBeforeAnyRequest) {
  HttpStub stub;
  const std::string max = "18446744073709551615";
  // Words are checked from left to right: source, destination, then shard ID, and a missing word
  // counts as an empty one. An ID is plain decimal digits up to 2^64 - 1, so 18446744073709551616
  // is one too many, and signs, "0x" and "_" are refused. copy-shard quotes the bad word with
  // escapes, so a tab shows as \t; remove-shard also writes to standard output, without a newline,
  // and tells bad syntax from a value out of range.
  expectCases(stub, {
      {{"add-data"}, 1, "", "add-data: tcpAddr value is empty\n"},
      {{"add-meta"}, 1, "", "add-meta: httpAddr value is empty\n"},
      {{"update-data"}, 1, "", "update-data: addr value is empty\n"},
      {{"update-data", "a:1"}, 1, "", "update-data: addr value is empty\n"},
      {{"update-data", "", "b:1"}, 1, "", "update-data: addr value is empty\n"},
      {{"remove-data"}, 1, "", "remove-data: addr value is empty\n"},
      {{"remove-data", "-force"}, 1, "", "remove-data: addr value is empty\n"},
      // The shard commands.
      {{"copy-shard"}, 1, "", "copy-shard: src is required\n"},
      {{"copy-shard", "", "b:1", "5"}, 1, "", "copy-shard: src is required\n"},
      {{"copy-shard", "a:1", "", "5"}, 1, "", "copy-shard: dest is required\n"},
      {{"copy-shard", "a:1", "b:1"}, 1, "", "copy-shard: invalid shard ID \"\"\n"},
      {{"copy-shard", "a:1", "b:1", "18446744073709551616"}, 1, "",
       "copy-shard: invalid shard ID \"18446744073709551616\"\n"},
      {{"copy-shard", "a:1", "b:1", "+5"}, 1, "", "copy-shard: invalid shard ID \"+5\"\n"},
      {{"copy-shard", "a:1", "b:1", "-5"}, 1, "", "copy-shard: invalid shard ID \"-5\"\n"},
      {{"copy-shard", "a:1", "b:1", "0x1f"}, 1, "", "copy-shard: invalid shard ID \"0x1f\"\n"},
      {{"copy-shard", "a:1", "b:1", "1_000"}, 1, "", "copy-shard: invalid shard ID \"1_000\"\n"},
      {{"copy-shard", "a:1", "b:1", "tab\there"}, 1, "", "copy-shard: invalid shard ID \"tab\\there\"\n"},
      {{"kill-copy-shard", "a:1"}, 1, "", "kill-copy-shard: dest is required\n"},
      {{"kill-copy-shard", "a:1", "b:1", "x"}, 1, "", "kill-copy-shard: invalid shard ID \"x\"\n"},
      {{"remove-shard"}, 1, "", "remove-shard: src is required\n"},
      {{"remove-shard", "a:1"}, 1, "Invalid shardID: : strconv.ParseUint: parsing \"\": invalid syntax",
       "remove-shard: strconv.ParseUint: parsing \"\": invalid syntax\n"},
      {{"remove-shard", "a:1", "seven"}, 1, "Invalid shardID: seven: strconv.ParseUint: parsing \"seven\": invalid syntax",
       "remove-shard: strconv.ParseUint: parsing \"seven\": invalid syntax\n"},
      {{"remove-shard", "a:1", "18446744073709551616"}, 1,
       "Invalid shardID: 18446744073709551616: strconv.ParseUint: parsing \"18446744073709551616\": value out of range",
       "remove-shard: strconv.ParseUint: parsing \"18446744073709551616\": value out of range\n"},
      // remove-meta: usage on the error stream, then the failure.
      {{"remove-meta", "-force", "m:8091"}, 1, "", kRemoveMetaUsage + "remove-meta: -tcpAddr is required with -force\n"},
      {{"remove-meta"}, 1, "", kRemoveMetaUsage + "remove-meta: addr is required\n"},
      {{"remove-meta", ""}, 1, "", kRemoveMetaUsage + "remove-meta: addr is required\n"},
      {{"remove-meta", "m:8091", "x"}, 1, "", kRemoveMetaUsage + "remove-meta: unknown argument: x\n\n"},
  });
  EXPECT_TRUE(stub.requests().empty());
}

// The largest shard ID goes through; leading zeros are read away in what is
// printed, and the addresses print as typed.
TEST(CommandWords, ShardIDsAtTheLimitAndWithLeadingZeros) {
  HttpStub stub;
  stub.script("/copy-shard", StubAnswer::of(204));
  stub.script("/kill-copy-shard", StubAnswer::of(204));
  stub.script("/remove-shard", StubAnswer::of(204));
  // The ID is parsed and printed again as a number, which turns "0007" into 7. A word too many, as
  // in the kill-copy-shard case, is passed over without an error.
  expectCases(stub, {
      {{"copy-shard", "src:8088", "dest:8088", "18446744073709551615"}, 0,
       "Copied shard 18446744073709551615 from src:8088 to dest:8088\n", ""},
      {{"copy-shard", "src:8088", "dest:8088", "0007"}, 0, "Copied shard 7 from src:8088 to dest:8088\n", ""},
      {{"kill-copy-shard", "src:8088", "dest:8088", "007", "ignored"}, 0,
       "Killed shard copy 7 from src:8088 to dest:8088\n", ""},
      {{"remove-shard", "src:8088", "00042"}, 0, "Removed shard 42 from src:8088\n", ""},
  });
  auto copies = stub.requests("/copy-shard");
  ASSERT_EQ(copies.size(), 2u);
  // Form keys come in alphabetical order, not in that of the command line, and the colon of an
  // address is sent as %3A.
  EXPECT_EQ(copies[0].body, "dest=dest%3A8088&shard=18446744073709551615&src=src%3A8088");
  EXPECT_EQ(copies[1].body, "dest=dest%3A8088&shard=7&src=src%3A8088");
  ASSERT_EQ(stub.requests("/remove-shard").size(), 1u);
  // The request carries the parsed number too: "00042" goes out as 42.
  EXPECT_EQ(stub.requests("/remove-shard")[0].body, "shard=42&src=src%3A8088");
}

// The form values the node commands send.
TEST(CommandRequests, CarryTheirFormValues) {
  // Each path is scripted with a success, so the cases run to their end and the bodies can be read
  // back. The IDs 4 and 2 in the expected output come from the scripted answers, since the command
  // lines contain no ID.
  HttpStub stub;
  stub.script("/remove-data", StubAnswer::of(204));
  stub.script("/truncate-shards", StubAnswer::of(204));
  stub.script("/update-data", StubAnswer::json(200, R"({"id":4,"tcpAddr":"new:8088"})"));
  stub.script("/join", StubAnswer::json(200, R"({"id":2,"httpAddr":"m:8091","raftAddr":"m:8089"})"));
  expectCases(stub, {
      {{"remove-data", "-force", "d:8088"}, 0, "Removed data node at d:8088\n", ""},
      {{"remove-data", "d:8088"}, 0, "Removed data node at d:8088\n", ""},
      {{"truncate-shards"}, 0, "Truncated shards.\n", ""},
      {{"truncate-shards", "-delay", "90s", "ignored"}, 0, "Truncated shards.\n", ""},
      {{"update-data", "old:8088", "new:8088", "ignored"}, 0, "updated data node 4 to new:8088\n", ""},
      // An undefined option before the address: message and usage, then the
      // node is added all the same.
      {{"add-meta", "-x", "m:8091"}, 0, kAddMetaUsage + "Added meta node 2 at m:8091\n",
       "flag provided but not defined: -x\n"},
  });
  auto joins = stub.requests("/join");
  ASSERT_EQ(joins.size(), 1u);
  // Exactly one join: the undefined option neither stopped the command nor made it ask twice.
  EXPECT_EQ(joins[0].body, "addr=m%3A8091");
  auto removes = stub.requests("/remove-data");
  ASSERT_EQ(removes.size(), 2u);
  // The entries follow the order of the cases, forced first. The tcpAddr key is sent even though
  // it has no value here.
  EXPECT_EQ(removes[0].body, "addr=d%3A8088&force=true&tcpAddr=");
  EXPECT_EQ(removes[1].body, "addr=d%3A8088&force=false&tcpAddr=");
  auto truncates = stub.requests("/truncate-shards");
  ASSERT_EQ(truncates.size(), 2u);
  // The delay is parsed and written anew in normal form: the default minute goes out as "1m0s",
  // and "90s" becomes "1m30s", as 90 is 60 + 30.
  EXPECT_EQ(truncates[0].body, "delay=1m0s");
  EXPECT_EQ(truncates[1].body, "delay=1m30s");
  auto updates = stub.requests("/update-data");
  ASSERT_EQ(updates.size(), 1u);
  // The keys are sorted, so the new address comes first although the old one is typed first.
  EXPECT_EQ(updates[0].body, "newAddr=new%3A8088&oldAddr=old%3A8088");
}

// ---- remove-meta's prompt ----

TEST(RemoveMetaPrompt, OnlyYesRemoves) {
  // The stub plays two parts here: it is the node the tool is bound to and also the node to be
  // removed. That is why both "/leave" and "/remove" are counted on it.
  HttpStub node;
  // The handler captures the stub by reference and asks for its address on each request, so the
  // node reports itself as a meta node under the very address being removed.
  node.script("/status", [&](const tests::fakes::StubRequest&) {
    return StubAnswer::json(200, R"({"nodeType":"meta","httpAddr":")" + node.address() + R"("})");
  });
  node.script("/leave", StubAnswer::of(204));
  node.script("/remove", StubAnswer::of(204));
  const std::string addr = node.address();
  const std::string prompt = "Remove " + addr + " from the cluster [y/N]: ";
  // The two counts are what a single case adds, not totals; the stub keeps its records from case
  // to case.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    size_t leaves;   // "/leave" requests this case adds
    size_t removes;  // "/remove" requests
  };
  const std::string removed = "Removed meta node at " + addr + "\n";
  // After a prompt the output is the prompt, the input as given and one newline: "y\n" leaves an
  // empty line, "y" without a newline does not, and no input at all gives just the newline. Blanks
  // and case are ignored, so " Y " agrees, but "yes" counts as a refusal. Refusing is no failure:
  // the status stays 0 and no request to leave or remove is made.
  const Case cases[] = {
      {{"remove-meta", addr}, "y\n", prompt + "y\n\n" + removed, 1, 0},
      {{"remove-meta", addr}, " Y \n", prompt + " Y \n\n" + removed, 1, 0},
      {{"remove-meta", addr}, "y", prompt + "y\n" + removed, 1, 0},
      {{"remove-meta", addr}, "yes\n", prompt + "yes\n\n", 0, 0},
      {{"remove-meta", addr}, "\n", prompt + "\n\n", 0, 0},
      {{"remove-meta", addr}, "", prompt + "\n", 0, 0},
      {{"remove-meta", "-y", addr}, "", removed, 1, 0},
      // The forced road asks without the trailing blank and goes through
      // the bound node's "/remove".
      {{"remove-meta", "-force", "-tcpAddr", "m:8089", addr}, "y\n",
       "Force remove " + addr + " from the cluster [y/N]:y\n\n" + removed, 0, 1},
      {{"remove-meta", "-force", "-tcpAddr", "m:8089", addr}, "n\n",
       "Force remove " + addr + " from the cluster [y/N]:n\n\n", 0, 0},
  };
  // Running totals to set against the stub's. Leaves go 1, 2, 3, stay at 3 through the three
  // refusals, and reach 4 with "-y"; removes reach 1 with the forced case.
  size_t leaves = 0, removes = 0;
  for (const Case& c : cases) {
    Outcome o = ctlAt(node, c.args, c.input);
    EXPECT_EQ(o.status, 0) << c.input;
    EXPECT_EQ(o.out, c.out) << c.input;
    EXPECT_EQ(o.err, "") << c.input;
    leaves += c.leaves;
    removes += c.removes;
    // Compared for equality after each case, so an unwanted request is reported at the case that
    // sent it.
    EXPECT_EQ(node.requests("/leave").size(), leaves) << c.input;
    EXPECT_EQ(node.requests("/remove").size(), removes) << c.input;
  }
  auto forced = node.requests("/remove");
  ASSERT_FALSE(forced.empty());
  std::string escaped = addr;
  // The address is host:port, so replacing its one colon gives the form in which the request body
  // carries it.
  escaped.replace(escaped.find(':'), 1, "%3A");
  EXPECT_EQ(forced[0].body, "force=true&httpAddr=" + escaped + "&tcpAddr=m%3A8089");
}

// Only a node that says it is a meta node is told to leave.
TEST(RemoveMeta, RefusesANodeThatIsNoMetaNode) {
  HttpStub node;
  node.script("/status", StubAnswer::json(200, R"({"nodeType":"data"})"));
  // Scripted although it must not be used, so that a wrong request would succeed and the count at
  // the end would be what catches it.
  node.script("/leave", StubAnswer::of(204));
  Outcome o = ctlAt(node, {"remove-meta", "-y", node.address()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "remove-meta: " + node.address() + " is not a meta node\n");
  // One request is enough: the node did answer, so there is nothing to retry.
  EXPECT_EQ(node.requests("/status").size(), 1u);
  EXPECT_TRUE(node.requests("/leave").empty());
}

TEST(RemoveMeta, AnUnreachableNodeFailsAfterAboutASecond) {
  daemon_test::LoopbackPort nobody;  // bound, never listening
  // Not the node to be removed. It must stay without requests, because the tool puts the status
  // question to the target itself.
  HttpStub bound;
  // The steady clock does not jump when the system time is set, so the measured span can be
  // trusted for the bounds below.
  const auto start = std::chrono::steady_clock::now();
  Outcome o = ctlAt(bound, {"remove-meta", "-y", nobody.address()});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(afterRetryLines(o.err), "remove-meta: unable to determine if " + nobody.address() +
                                        " is a meta node: operation timed out with error: Get \"http://" +
                                        nobody.address() + "/status\": Connection refused\n")
      << o.err;
  // A refused connection fails at once, so a run of nearly a second shows that the tool kept
  // trying until its deadline. The upper bound allows for a slow start yet stays well under the
  // ten seconds other commands wait.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(bound.requests().empty());
}

// ---- failures seen through the tool ----

TEST(CommandFailures, AServerErrorEndsAddDataAtOnce) {
  // The text tells the two endings apart: "exited with error" means the tool gave up on the first
  // answer, "timed out with error" that it retried until its deadline. The reason after it is the
  // "error" value of the JSON answer.
  HttpStub stub;
  stub.script("/add-data", StubAnswer::json(503, R"({"error":"raft is not ready"})"));
  Outcome o = ctlAt(stub, {"add-data", "d:8088"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "add-data: operation exited with error: raft is not ready\n");
  EXPECT_EQ(stub.requests("/add-data").size(), 1u);
}

// The failure texts of the shard commands end in a newline, so an empty
// line follows them.
TEST(CommandFailures, ShardCommandTextsEndInAnEmptyLine) {
  HttpStub stub;
  stub.script("/copy-shard", StubAnswer::json(500, R"({"error":"shard not found"})"));
  // "09" is read as decimal nine, not as a malformed octal number, and the failure text shows the
  // parsed value.
  Outcome copy = ctlAt(stub, {"copy-shard", "a:1", "b:1", "09"});
  EXPECT_EQ(copy.status, 1);
  EXPECT_EQ(copy.err, "copy-shard: error copying shard 9 from a:1 to b:1: "
                      "operation exited with error: shard not found\n\n");
  // copy-shard does not repeat a failed request, unlike the two commands that follow.
  EXPECT_EQ(stub.requests("/copy-shard").size(), 1u);

  // The other two retry until the client's deadline, 10 s; run side by side.
  stub.script("/kill-copy-shard", StubAnswer::json(500, R"({"error":"no such copy"})"));
  stub.script("/remove-shard", StubAnswer::json(500, R"({"error":"disk gone"})"));
  // The launch policy is needed: without it the call could be put off until get(), and the two
  // waits would run one after the other. The thread uses the stub by reference, so get() has to
  // come before the stub goes out of scope.
  auto kill = std::async(std::launch::async, [&] { return ctlAt(stub, {"kill-copy-shard", "a:1", "b:1", "3"}); });
  Outcome remove = ctlAt(stub, {"remove-shard", "a:1", "3"});
  Outcome killed = kill.get();
  EXPECT_EQ(killed.status, 1);
  EXPECT_EQ(afterRetryLines(killed.err),
            "kill-copy-shard: error killing shard copy 3 from a:1 to b:1: operation timed out with error: no such copy\n\n");
  EXPECT_EQ(remove.status, 1);
  EXPECT_EQ(afterRetryLines(remove.err),
            "remove-shard: Error removing shard 3 from a:1: operation timed out with error: disk gone\n\n");
  // More than one request shows that the time was spent on retries and not on a single slow
  // answer.
  EXPECT_GT(stub.requests("/remove-shard").size(), 1u);
}

// A meta node answering 500 is asked again until the default deadline; each
// failure is logged on the error stream.
TEST(CommandFailures, ShowRetriesAServerErrorUntilTheTimeout) {
  HttpStub stub;
  stub.script("/show-cluster", StubAnswer::json(500, R"({"error":"no leader"})"));
  const auto start = std::chrono::steady_clock::now();
  Outcome o = ctlAt(stub, {"show"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // A second is taken off the ten-second deadline at the lower end, while the upper end leaves
  // plenty of room for a busy machine.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
  EXPECT_GT(stub.requests("/show-cluster").size(), 1u);
  EXPECT_NE(o.err.find("Meta client error"), std::string::npos) << o.err;
  // Once the log lines are taken off, one line is left, and it ends with the reason the server
  // gave.
  EXPECT_EQ(afterRetryLines(o.err), "show: operation timed out with error: no leader\n") << o.err;
}

// ---- the view tables ----

TEST(Views, ShowListsNodesWithAlignedColumns) {
  // Columns are padded with tabs to stops of eight. "TCP Address" has 11 characters and needs a
  // column of 16, so "d1:8088" with 7 takes two tabs. The 21 characters of the longest meta
  // address widen that column to 24, so the heading takes two tabs and "m1:8091" three. The
  // missing version leaves its cell empty.
  HttpStub stub;
  stub.script("/show-cluster",
              StubAnswer::json(200, R"({"data":[{"id":1,"tcpAddr":"d1:8088","version":"1.8.9-c1.8.9"}],)"
                                    R"("meta":[{"id":1,"addr":"m1:8091","tcpAddr":"m1:8089"},)"
                                    R"({"id":2,"addr":"meta-two.example:8091","tcpAddr":"x:8089","version":"1.8.9"}]})"));
  expectCases(stub, {
      {{"show"}, 0,
       "Data Nodes\n==========\n"
       "ID\tTCP Address\tVersion\n"
       "1\td1:8088\t\t1.8.9-c1.8.9\n"
       "\nMeta Nodes\n==========\n"
       "TCP Address\t\tVersion\n"
       "m1:8091\t\t\t\n"
       "meta-two.example:8091\t1.8.9\n",
       ""},
      {{"show", "x"}, 1, kShowUsage, "show: Unexpected extra arguments: [x]\n\n"},
  });
  // Two cases but a single request: the extra word is refused before the cluster is asked.
  EXPECT_EQ(stub.requests("/show-cluster").size(), 1u);
}

// Two shards chosen to differ in each respect the table treats specially. The first is truncated
// and has times with offsets; the second has year-1 zero times for expiry and truncation, two
// owners, and one owner with an error.
const char* const kShards =
    R"([{"id":"7","database":"db","retention-policy":"autogen","replica-n":1,"shard-group-id":"3",)"
    R"("start-time":"2026-01-05T01:00:00+01:00","end-time":"2026-01-12T01:00:00+01:00",)"
    R"("expire-time":"2026-02-11T19:00:00-05:00","truncated-at":"2026-01-08T13:30:00.25+01:00",)"
    R"("owners":[{"id":"2","tcpAddr":"d1:8088","state":"hot","last-modified":"2026-01-06T05:30:00.5+05:30",)"
    R"("size":1024,"err":""}]},)"
    R"({"id":"12","database":"telemetry","retention-policy":"forever","replica-n":2,"shard-group-id":"4",)"
    R"("start-time":"2026-01-12T00:00:00Z","end-time":"2026-01-19T00:00:00Z",)"
    R"("expire-time":"0001-01-01T00:00:00Z","truncated-at":"0001-01-01T00:00:00Z",)"
    R"("owners":[{"id":"2","tcpAddr":"d1:8088","state":"","last-modified":"0001-01-01T00:00:00Z","size":0,)"
    R"("err":"connection refused"},{"id":"3","tcpAddr":"d2:8088","state":"cold",)"
    R"("last-modified":"2026-07-01T12:00:00+02:00","size":7,"err":""}]}])";

TEST(Views, ShowShardsKeepsOffsetsAndMarksTruncation) {
  HttpStub stub;
  stub.script("/show-shards", StubAnswer::json(200, kShards));
  // For a truncated shard the End column shows the cut in place of the group's end, converted to
  // UTC: 13:30:00.25+01:00 becomes 12:30:00.25Z, followed by "*". Start and Expires keep the
  // offsets they arrived with.
  const std::string head =
      "Shards\n==========\n"
      "ID  Database   Retention Policy  Desired Replicas  Shard Group  Start                      End                 "
      "      Expires                    Owners\n"
      "7   db         autogen           1                 3            2026-01-05T01:00:00+01:00  "
      "2026-01-08T12:30:00.25Z*  2026-02-11T19:00:00-05:00  ";
  // The zero truncation time means not truncated, so End shows the plain end time without a mark;
  // the zero expiry prints as blanks that keep the Owners column in place.
  const std::string second =
      "12  telemetry  forever           2                 4            2026-01-12T00:00:00Z       "
      "2026-01-19T00:00:00Z                                 ";
  // In the verbose list a time gets a zone name only where its offset is that of the local zone at
  // that date: +02:00 in July prints as "+0200 CEST", while +05:30 prints its offset twice. An
  // empty error shows as <nil>.
  expectCases(stub, {
      {{"show-shards", "ignored"}, 0,
       head + "[{ID:2 TCPAddr:d1:8088}]\n" + second + "[{ID:2 TCPAddr:d1:8088} {ID:3 TCPAddr:d2:8088}]\n", ""},
      {{"show-shards", "-v"}, 0,
       head + "[{ID:2 TCPAddr:d1:8088 State:hot LastModified:2026-01-06 05:30:00.5 +0530 +0530 Size:1024 Err:<nil>}]\n" +
           second +
           "[{ID:2 TCPAddr:d1:8088 State: LastModified:0001-01-01 00:00:00 +0000 UTC Size:0 Err:connection refused} "
           "{ID:3 TCPAddr:d2:8088 State:cold LastModified:2026-07-01 12:00:00 +0200 CEST Size:7 Err:<nil>}]\n",
       ""},
  });
  auto asked = stub.requests("/show-shards");
  ASSERT_EQ(asked.size(), 2u);
  // Without "-v" no query is sent, and the extra word of the first case does not reach the node
  // either.
  EXPECT_EQ(asked[0].query, "");
  EXPECT_EQ(asked[1].query, "verbose=true");
}

TEST(Views, CopyShardStatus) {
  HttpStub stub;
  // The source "src-node:8088" has 13 characters, so its column is 16 wide and the heading
  // "Source" takes two tabs. With short addresses, or no rows, one tab is enough.
  const std::string heading = "Source\t\tDest\tDatabase\tPolicy\tShardID\tTotalSize\tCurrentSize\tStartedAt\n";
  // The answers are handed out in order, one for each request, so the run that expects the empty
  // list has to come first.
  stub.sequence("/copy-shard-status",
                {StubAnswer::json(200, "[]"),
                 StubAnswer::json(200, R"([{"source":"src-node:8088","dest":"d:8088","database":"db","policy":"rp",)"
                                       R"("shardID":12,"totalSize":2048,"currentSize":512,)"
                                       R"("startedAt":"2026-07-02T00:30:00.0000005+02:00"}])")});
  Outcome empty = ctlAt(stub, {"copy-shard-status"});
  EXPECT_EQ(empty.status, 0);
  // An empty list is a success and still prints the heading.
  EXPECT_EQ(empty.out, "Source\tDest\tDatabase\tPolicy\tShardID\tTotalSize\tCurrentSize\tStartedAt\n");
  EXPECT_EQ(empty.err, "");
  Outcome one = ctlAt(stub, {"copy-shard-status"});
  EXPECT_EQ(one.status, 0);
  // The start time keeps its fraction of 500 ns without trailing zeros, and its +02:00 offset in
  // July matches the summer time of the test's zone, hence the name CEST.
  EXPECT_EQ(one.out,
            heading + "src-node:8088\td:8088\tdb\t\trp\t12\t2048\t\t512\t\t2026-07-02 00:30:00.0000005 +0200 CEST\n");
  EXPECT_EQ(one.err, "");
}

// Some data node did not report: after the client's deadline the list it
// has is printed under the warning, and the command succeeds.
TEST(Views, APartialCopyStatusPrintsTheWarning) {
  HttpStub stub;
  stub.script("/copy-shard-status",
              StubAnswer::json(206, R"([{"source":"s:8088","dest":"d:8088","database":"db","policy":"rp",)"
                                    R"("shardID":1,"totalSize":10,"currentSize":5,"startedAt":"2026-01-05T00:00:00Z"}])"));
  Outcome o = ctlAt(stub, {"copy-shard-status"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "WARNING: Partial Response.  Could not return status from all nodes.\n"
            "Source\tDest\tDatabase\tPolicy\tShardID\tTotalSize\tCurrentSize\tStartedAt\n"
            "s:8088\td:8088\tdb\t\trp\t1\t10\t\t5\t\t2026-01-05 00:00:00 +0000 UTC\n");
  // The partial answer is accepted only after further tries: a complete one might still have come
  // before the deadline.
  EXPECT_GT(stub.requests("/copy-shard-status").size(), 1u);
}

// A node that never answers its status is no meta node to remove: the
// second's deadline covers the wait for the answer too.
TEST(RemoveMeta, ASilentNodeFailsAfterAboutASecond) {
  HttpStub node;
  // The connection is accepted but no answer follows, so unlike the refused connection above a
  // single attempt can use up the whole deadline.
  node.script("/status", StubAnswer::silent());
  const auto start = std::chrono::steady_clock::now();
  Outcome o = ctlAt(node, {"remove-meta", "-y", node.address()});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.status, 1);
  // Differs from the unreachable node only in the cause at the end: "i/o timeout" in place of
  // "Connection refused".
  EXPECT_EQ(afterRetryLines(o.err), "remove-meta: unable to determine if " + node.address() +
                                        " is a meta node: operation timed out with error: Get \"http://" +
                                        node.address() + "/status\": i/o timeout\n")
      << o.err;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  // "-y" has already agreed to the removal, so it is the failed status check alone that keeps the
  // tool from asking the node to leave.
  EXPECT_TRUE(node.requests("/leave").empty());
}

}  // namespace
}  // namespace korvand::ctl_test
