// The entropy command family through the binary: the data node is chosen
// through a real meta node whose fake data nodes announced HTTP addresses
// that point at stubs; and a stub standing in as the meta node, whose
// cluster view fails or lists no reachable data node, so that the command
// falls back to the bound address and the stub's answers are shown byte
// for byte.
#include <fmt/format.h>

#include <memory>

#include <gtest/gtest.h>

#include "pkg/iopool/iopool.h"
#include "tests/ctl/testing/runner.h"
#include "tests/daemon/testing/joining_data_node.h"
#include "tests/daemon/testing/meta_process.h"
#include "tests/fakes/http_stub.h"

namespace korvand::ctl_test {
namespace {

using namespace std::chrono_literals;
using daemon_test::MetaProcess;
using tests::fakes::HttpStub;
using tests::fakes::StubAnswer;

// A zone with a summer time rule, so that each time shows its own offset.
const std::map<std::string, std::string> kEnv{{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"}};

Outcome ctlAt(const std::string& addr, std::vector<std::string> args) {
  args.insert(args.begin(), {"-bind", addr});
  return runCtl({args, "", kEnv});
}

const std::string kUsage =
    "Usage: korvand-ctl [options] entropy <command> [options] [<args>]\n\n"
    "Available commands are:\n"
    "   show        Show shard entropy\n"
    "   repair      Repair entropy found in a shard\n"
    "   kill-repair Cancel repair entropy request for shard\n\n"
    "Options:\n\n";

const std::string kTwoShards = R"({"shards":[
  {"id":"1","database":"db0","retention_policy":"autogen","start_time":"0","end_time":"0","expires":"0","status":"diff"},
  {"id":"42","database":"telegraf","retention_policy":"one_week","start_time":"1600000000123456789",
   "end_time":"1600041600000000000","expires":"1600086400500000000","status":"repairing"}],
  "queued_shards":["42","7"],"processing_shards":["1"]})";

const std::string kTwoShardsTable =
    "Entropy\n"
    "==========\n"
    "ID  Database  Retention Policy  Start                                End                        Expires        "
    "              Status\n"
    "1   db0       autogen           1970-01-01T01:00:00+01:00                                                     "
    "               diff\n"
    "42  telegraf  one_week          2020-09-13T14:26:40.123456789+02:00  2020-09-14T02:00:00+02:00  "
    "2020-09-14T14:26:40.5+02:00  repairing\n"
    "\nQueued Shards: [42 7]\n"
    "\nProcessing Shards: [1]\n";

const std::string kEmptyTable =
    "Entropy\n"
    "==========\n"
    "ID  Database  Retention Policy  Start  End  Expires  Status\n"
    "\nQueued Shards: []\n"
    "\nProcessing Shards: []\n";

// A stub that is both the meta node and, by the fall-back, the data node:
// its cluster view lists data nodes without an HTTP address.
class BoundStub : public testing::Test {
 protected:
  BoundStub() {
    stub_.script("/show-cluster",
                 StubAnswer::json(200, R"({"data":[{"id":4,"tcpAddr":"10.0.0.4:8088","httpAddr":""}],"meta":[]})"));
  }
  Outcome ctl(std::vector<std::string> args) {
    std::vector<std::string> words{"entropy"};
    words.insert(words.end(), args.begin(), args.end());
    return ctlAt(stub_.address(), words);
  }
  HttpStub stub_;
};

TEST_F(BoundStub, UsageCases) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"status"}, {"Show"}, {"-h"}, {"--help", "show"}}) {
    Outcome o = ctl(args);
    EXPECT_EQ(o.status, 1) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(o.out, kUsage);
    EXPECT_EQ(o.err, runCtl({{"-h"}, "", kEnv}).err) << "the tool's option list";
  }
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(BoundStub, ShowPrintsTheTableInTheLocalZone) {
  stub_.script("/shard-repair/status", StubAnswer::json(200, kTwoShards));
  Outcome o = ctl({"show", "-h", "ignored"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kTwoShardsTable);
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(stub_.requests("/shard-repair/status").size(), 1u);
  EXPECT_EQ(stub_.requests("/shard-repair/status")[0].method, "GET");

  stub_.script("/shard-repair/status", StubAnswer::json(200, R"({"shards":[],"queued_shards":[],"processing_shards":[]})"));
  Outcome empty = ctl({"show"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, kEmptyTable);
}

TEST_F(BoundStub, RepairAndKillRepair) {
  stub_.script("/shard-repair/repair", StubAnswer::of(204));
  stub_.script("/shard-repair/cancel-repair", StubAnswer::of(200));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::string path;  // the request sent, if any
    std::string query;
  };
  const Case cases[] = {
      {{"repair", "7", "8"}, 0, "Repair Shard 7 queued\n", "", "/shard-repair/repair", "id=7"},
      // The words are positional: a dash is an ID like any other.
      {{"repair", "-h"}, 0, "Repair Shard -h queued\n", "", "/shard-repair/repair", "id=-h"},
      {{"kill-repair", "7"}, 0, "Canceled Repair Shard 7\n", "", "/shard-repair/cancel-repair", "id=7"},
      {{"repair"}, 1, "", "entropy: repair: shardID is required\n", "", ""},
      {{"repair", ""}, 1, "", "entropy: repair: shardID is required\n", "", ""},
      {{"kill-repair"}, 1, "", "entropy: kill-repair: shardID is required\n", "", ""},
  };
  for (const Case& c : cases) {
    stub_.clear();
    Outcome o = ctl(c.args);
    const std::string name = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(o.status, c.status) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
    std::vector<tests::fakes::StubRequest> sent;
    for (const auto& r : stub_.requests()) {
      if (r.path != "/show-cluster") sent.push_back(r);
    }
    if (c.path.empty()) {
      EXPECT_TRUE(sent.empty()) << name;
    } else {
      ASSERT_EQ(sent.size(), 1u) << name;
      EXPECT_EQ(sent[0].method, "POST");
      EXPECT_EQ(sent[0].path, c.path);
      EXPECT_EQ(sent[0].query, c.query);
    }
  }
}

TEST_F(BoundStub, ANodeWithoutAntiEntropyFailsAfterOneRequest) {
  for (const char* path : {"/shard-repair/status", "/shard-repair/repair", "/shard-repair/cancel-repair"}) {
    stub_.script(path, StubAnswer::json(501, R"({"error":"not here"})"));
  }
  const std::string disabled = "operation exited with error: anti-entropy service is not enabled";
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {{"show"}, "/shard-repair/status", "entropy: show: " + disabled + "\n"},
      {{"repair", "7"}, "/shard-repair/repair", "entropy: repair: error repairing shard 7: " + disabled + "\n"},
      {{"kill-repair", "7"}, "/shard-repair/cancel-repair",
       "entropy: kill-repair: error repairing shard 7: " + disabled + "\n"},
  };
  for (const Case& c : cases) {
    stub_.clear();
    Outcome o = ctl(c.args);
    EXPECT_EQ(o.status, 1) << c.path;
    EXPECT_EQ(o.out, "") << c.path;
    EXPECT_EQ(o.err, c.err) << c.path;
    EXPECT_EQ(stub_.requests(c.path).size(), 1u) << c.path;
  }
}

TEST(EntropyFallback, AFailedClusterViewLeavesTheBoundAddress) {
  HttpStub stub;
  stub.script("/show-cluster", StubAnswer::json(500, R"({"error":"broken"})"));
  stub.script("/shard-repair/repair", StubAnswer::of(204));
  Outcome o = ctlAt(stub.address(), {"entropy", "repair", "9"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Repair Shard 9 queued\n");
  // The client's retry lines are all the cluster view's failure shows.
  EXPECT_NE(o.err.find("Meta client error"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("broken"), std::string::npos) << o.err;
  EXPECT_GE(stub.requests("/show-cluster").size(), 3u);
  EXPECT_EQ(stub.requests("/shard-repair/repair").size(), 1u);
}

TEST(EntropyCluster, RunsReachEveryAnnouncedDataNodeAndNoOther) {
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path() / "meta", KORVAND_META_BINARY);
  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();
  iopool::IoPool io;
  std::vector<std::unique_ptr<daemon_test::JoiningDataNode>> fakes;
  std::vector<std::unique_ptr<HttpStub>> services;
  for (int i = 0; i < 3; ++i) {
    fakes.push_back(std::make_unique<daemon_test::JoiningDataNode>(io));
    Outcome added = ctlAt(node.httpAddr(), {"add-data", fakes.back()->addr()});
    ASSERT_EQ(added.status, 0) << added.err;
    services.push_back(std::make_unique<HttpStub>());
    services.back()->script("/shard-repair/status",
                            StubAnswer::json(200, fmt::format(R"({{"shards":[],"queued_shards":["{}"]}})", i)));
  }
  // The third node never announces itself: it has no HTTP address and must
  // never be picked.
  for (int i = 0; i < 2; ++i) {
    daemon_test::Answer announced =
        node.call("POST", "/announce",
                  fmt::format(R"({{"tcpAddr":"{}","httpAddr":"{}","nodeType":"data"}})", fakes[i]->addr(),
                              services[i]->address()),
                  "application/json");
    ASSERT_TRUE(announced.status == 200 || announced.status == 204) << announced.status << " " << announced.body;
  }
  std::map<std::string, int> queued;
  for (int run = 0; run < 24; ++run) {
    Outcome o = ctlAt(node.httpAddr(), {"entropy", "show"});
    ASSERT_EQ(o.status, 0) << o.err;
    const size_t at = o.out.find("Queued Shards: ");
    ASSERT_NE(at, std::string::npos) << o.out;
    ++queued[o.out.substr(at, o.out.find('\n', at) - at)];
  }
  // Each of two nodes is missed by 24 fair picks with chance 2^-24.
  EXPECT_EQ(queued.size(), 2u);
  EXPECT_GT(queued["Queued Shards: [0]"], 0);
  EXPECT_GT(queued["Queued Shards: [1]"], 0);
  EXPECT_TRUE(services[2]->requests().empty());
  EXPECT_GT(services[0]->requests().size(), 0u);
}

// A meta node with no data node answers a repair 400 with an empty body: the
// tool names the status line as the reason rather than leaving it empty.
TEST(EntropyCluster, ARepairWithoutDataNodesNamesTheStatusLine) {
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path() / "meta", KORVAND_META_BINARY);
  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();
  Outcome o = ctlAt(node.httpAddr(), {"entropy", "repair", "1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  const std::string last = "entropy: repair: error repairing shard 1: operation timed out with error: 400 Bad Request\n";
  EXPECT_TRUE(o.err.ends_with("\n" + last) || o.err == last) << o.err;
}

}  // namespace
}  // namespace korvand::ctl_test
