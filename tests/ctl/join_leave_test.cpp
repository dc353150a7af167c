// join and leave through the binary. They look for this host's nodes on the
// standard ports, so these tests put a real meta node on 127.0.0.1:8091 and
// a stub of a data node's HTTP service on 127.0.0.1:8088 (whose "/status"
// names an in-process fake data node that answers add-data's join). The
// ports are fixed: the tests share one CTest resource lock, and skip, naming
// the port, when something of this machine already uses one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <memory>

#include <gtest/gtest.h>

#include "meta/control/control.h"
#include "pkg/iopool/iopool.h"
#include "tests/ctl/testing/runner.h"
#include "tests/daemon/testing/joining_data_node.h"
#include "tests/daemon/testing/meta_process.h"
#include "tests/fakes/http_stub.h"
#include "tests/ldap/testing/slapd.h"

namespace korvand::ctl_test {
namespace {

using namespace std::chrono_literals;
using daemon_test::MetaProcess;
using daemon_test::waitUntil;
using tests::fakes::HttpStub;
using tests::fakes::StubAnswer;
namespace control = meta::control;

const std::map<std::string, std::string> kEnv{{"TZ", "UTC"}};
// Both the address the local meta node is started on and the form in which the tool reports it.
// The tool's default is written "localhost:8091", so the two spellings appear side by side in the
// expected texts and must not be swapped.
const std::string kLocalMeta = "127.0.0.1:8091";

// `input` becomes standard input, where leave reads its answer; left empty, a prompt meets the end
// of input at once.
Outcome ctl(std::vector<std::string> args, std::string input = "") { return runCtl({args, std::move(input), kEnv}); }

// The host name as the expected texts need it. The buffer is zeroed and one byte longer than the
// size passed, so the result is terminated even if the name fills it. A failed call or an empty
// name gives "localhost".
std::string host() {
  char name[HOST_NAME_MAX + 1] = {};
  return ::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' ? name : "localhost";
}

// Whether nothing of this machine listens on `port`, on any address.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections of an earlier test that still linger in TIME_WAIT would otherwise make the port
  // look taken. A socket that is listening still makes the check fail.
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binding the wildcard address clashes with a listener on any single IPv4 address, so a service
  // that is not on loopback is noticed too.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // If the socket could not be created, bind fails on the bad descriptor and the port counts as in
  // use. The probe is closed before returning, because the test binds the same port next.
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

// The cluster as this one node sees it; another member may lag behind. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value, so after a failure the callers
// get whatever was filled in and stop at their own checks on the list sizes.
control::Cluster clusterOf(MetaProcess& node) {
  control::Cluster cluster;
  daemon_test::Answer answer = node.get("/show-cluster");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(control::UnmarshalJSON(answer.body, cluster)) << answer.body;
  return cluster;
}

// A data node's HTTP service on the standard port: its status names the
// fake's cluster address and the meta nodes it believes in.
std::unique_ptr<HttpStub> dataService(const std::string& tcpAddr, const std::vector<std::string>& metaAddrs) {
  // Null when the port cannot be taken, so each caller asserts the result before running the tool.
  std::unique_ptr<HttpStub> stub = HttpStub::onPort(8088);
  if (!stub) return nullptr;
  std::string list;
  // Builds the inside of a JSON array: two addresses a and b give "a","b", and none gives an empty
  // array, which the tool takes as a data node that is in no cluster.
  for (const std::string& a : metaAddrs) list += (list.empty() ? "\"" : ",\"") + a + "\"";
  stub->script("/status", StubAnswer::json(200, fmt::format(R"({{"nodeType":"data","tcpAddr":"{}","metaAddrs":[{}]}})",
                                                            tcpAddr, list)));
  return stub;
}

// Goes to standard output and stops just before the suggested add-data command, since that line
// names the bound address, which differs between tests. The matching list of common problems goes
// to standard error.
const std::string kDataNotFound =
    "No data node found on " + host() +
    ":8088!\n\n"
    "  If a data node is running on this host,\n"
    "  you may need to add it manually using the following command:\n\n";
const std::string kDataProblems =
    "  Common problems:\n\n"
    "    * The korvand process is using a non-standard port (default 8088)\n"
    "    * The korvand process it not running.  Check the logs for startup errors\n\n";
const std::string kMetaProblems =
    "  Common problems:\n\n"
    "    * The korvand-meta process is using a non-standard port (default 8091)\n"
    "    * The korvand-meta process it not running.  Check the logs for startup errors\n\n";

// What join prints first once the bound address has proved to be a meta node. `bound` appears as
// typed, or as the default, while the searched nodes appear under the host name. Join looks for
// the meta node first; leave looks for the data node first.
std::string searches(const std::string& bound) {
  return "Joining meta node at " + bound + "\nSearching for meta node on " + host() +
         ":8091...\nSearching for data node on " + host() + ":8088...\n\n";
}

// Printed when join creates a cluster, and absent when it joins an existing one.
std::string createdHint() {
  return "\n  To join additional nodes to this cluster, run the following command:\n\n  korvand-ctl join " + kLocalMeta +
         "\n\n";
}

class StandardPorts : public testing::Test {
 protected:
  // GTEST_SKIP in SetUp returns from it and keeps the test body from running, so the first busy
  // port is the one named.
  void SetUp() override {
    for (int port : {8091, 8088}) {
      if (!portFree(port)) GTEST_SKIP() << "port " << port << " is in use on this machine; join and leave need it";
    }
  }
  // A meta node on 127.0.0.1:8091, neither a single server nor joined.
  std::unique_ptr<MetaProcess> localMeta(const std::string& name) {
    // The last argument pins the node to the standard address. The node's directory is named after
    // `name`, so two nodes in one test need different names or they would share their state.
    auto node = std::make_unique<MetaProcess>(scratch_.path() / name, KORVAND_META_BINARY, "", kLocalMeta);
    node->start(/*singleServer=*/false);
    EXPECT_TRUE(waitUntil([&] { return node->get("/status").status == 200; }, 60s)) << node->stderrText();
    return node;
  }
  // A one-node cluster on an address of its own, read through httpAddr(), which leaves port 8091
  // to the node or stub that plays this host's meta node.
  std::unique_ptr<MetaProcess> singleServer(const std::string& name) {
    auto node = std::make_unique<MetaProcess>(scratch_.path() / name, KORVAND_META_BINARY);
    node->start(/*singleServer=*/true);
    EXPECT_TRUE(node->waitForPing(60s)) << node->stderrText();
    return node;
  }
  testsupport::ScratchDir scratch_;
  // Serves the fake data nodes. They are locals of the test bodies, so they are destroyed before
  // this member.
  iopool::IoPool io_;
};

// Without an address the tool binds to localhost:8091, which is the very node it then finds on
// this host. That makes the outcome a new cluster rather than a joined one.
TEST_F(StandardPorts, JoinCreatesANewCluster) {
  auto local = localMeta("local");
  daemon_test::JoiningDataNode fake(io_);
  auto service = dataService(fake.addr(), {});
  ASSERT_TRUE(service);

  Outcome o = ctl({"join"});
  // Read before the output is compared, because the node hands out the IDs and the expected text
  // has to contain them.
  control::Cluster cluster = clusterOf(*local);
  ASSERT_EQ(cluster.MetaNodes.size(), 1u) << o.out << o.err;
  ASSERT_EQ(cluster.DataNodes.size(), 1u) << o.out << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, searches("localhost:8091") + "Successfully created cluster\n\n" +
                       fmt::format("  * Added meta node {} at {}\n", cluster.MetaNodes[0].ID, kLocalMeta) +
                       fmt::format("  * Added data node {} at {}\n", cluster.DataNodes[0].ID, fake.addr()) +
                       createdHint());
  // The address recorded is the one the service's status names, not the port 8088 where the
  // service was found.
  EXPECT_EQ(cluster.DataNodes[0].TCPAddr, fake.addr());
}

TEST_F(StandardPorts, JoinAnExistingClusterOfThree) {
  std::vector<std::unique_ptr<MetaProcess>> nodes;
  nodes.push_back(singleServer("a"));
  for (const char* name : {"b", "c"}) {
    nodes.push_back(std::make_unique<MetaProcess>(scratch_.path() / name, KORVAND_META_BINARY));
    nodes.back()->start(/*singleServer=*/false);
    // A node must answer before it can be added, as add-meta through the first node makes that
    // node contact it.
    ASSERT_TRUE(waitUntil([&] { return nodes.back()->get("/status").status == 200; }, 60s));
    Outcome added = ctl({"-bind", nodes[0]->httpAddr(), "add-meta", nodes.back()->httpAddr()});
    ASSERT_EQ(added.status, 0) << added.err;
  }
  ASSERT_EQ(clusterOf(*nodes[0]).MetaNodes.size(), 3u);
  auto local = localMeta("local");
  daemon_test::JoiningDataNode fake(io_);
  auto service = dataService(fake.addr(), {});
  ASSERT_TRUE(service);

  Outcome o = ctl({"join", nodes[0]->httpAddr()});
  control::Cluster cluster = clusterOf(*nodes[0]);
  ASSERT_EQ(cluster.MetaNodes.size(), 4u) << o.out << o.err;
  ASSERT_EQ(cluster.DataNodes.size(), 1u) << o.out << o.err;
  // Found by address, since the order of the list is not relied on. If the node is missing, the ID
  // stays 0 and the comparison of the output fails.
  uint64_t localID = 0;
  for (const auto& m : cluster.MetaNodes) {
    if (m.Addr == kLocalMeta) localID = m.ID;
  }
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, searches(nodes[0]->httpAddr()) + "Successfully joined cluster\n\n" +
                       fmt::format("  * Added meta node {} at {}\n", localID, kLocalMeta) +
                       fmt::format("  * Added data node {} at {}\n", cluster.DataNodes[0].ID, fake.addr()));
}

// Nothing listens on 8088 here, which SetUp has checked. Join still succeeds with the meta node
// alone, and -v changes just the explanation: the manual command on standard output and the common
// problems on standard error.
TEST_F(StandardPorts, JoinWithoutADataNode) {
  for (bool verbose : {false, true}) {
    auto local = localMeta(verbose ? "verbose" : "quiet");
    Outcome o = verbose ? ctl({"join", "-v"}) : ctl({"join"});
    control::Cluster cluster = clusterOf(*local);
    ASSERT_EQ(cluster.MetaNodes.size(), 1u) << o.out << o.err;
    const std::string result = "Successfully created cluster\n\n" +
                               fmt::format("  * Added meta node {} at {}\n", cluster.MetaNodes[0].ID, kLocalMeta) +
                               "  * No data node added.  Run with -v to see more information\n" + createdHint();
    EXPECT_EQ(o.status, 0) << o.err;
    if (verbose) {
      EXPECT_EQ(o.out, searches("localhost:8091") + kDataNotFound +
                           "  korvand-ctl -bind localhost:8091 add-data <dataAddr:port>\n\n" + result);
      EXPECT_EQ(o.err, kDataProblems);
    } else {
      EXPECT_EQ(o.out, searches("localhost:8091") + result);
      EXPECT_EQ(o.err, "");
    }
    // Port 8091 has to be free again before the next pass starts its own node there. That pass
    // uses another directory, so it also begins without a cluster.
    local->kill(SIGKILL);
  }
}

// The meta node found on this host belongs to another cluster: the bound
// node refuses to add it, and the search ends there.
TEST_F(StandardPorts, AMetaNodeWhoseAddIsRefusedEndsTheSearch) {
  auto bound = singleServer("bound");
  std::unique_ptr<HttpStub> other = HttpStub::onPort(8091);
  ASSERT_TRUE(other);
  // Names a leader that is not the bound node, which is what marks this node as another cluster's
  // member. The leader and the empty peer list come back in the expected reason.
  other->script("/status",
                StubAnswer::json(200, R"({"nodeType":"meta","leader":"127.0.0.1:1","httpAddr":"127.0.0.1:8091",)"
                                      R"("raftAddr":"127.0.0.1:2","peers":[]})"));
  Outcome o = ctl({"join", "-v", bound->httpAddr()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, searches(bound->httpAddr()) +
                       "\n  If a meta node is running on this host,\n"
                       "  you may need to add it manually using the following command:\n\n"
                       "  korvand-ctl -bind " + bound->httpAddr() + " add-meta <metaAddr:port>\n\n" +
                       kDataNotFound + "  korvand-ctl -bind " + bound->httpAddr() +
                       " add-data <dataAddr:port>\n\n"
                       "Failed to join cluster.  Run with -v to see more information\n");
  // The reason is wrapped: the line breaks after "another" and continues with the same indent of
  // four spaces. Both problem lists follow, as neither kind of node was added.
  EXPECT_EQ(o.err,
            "Failed to add meta node 127.0.0.1:8091\n\n  Reason:\n\n"
            "    operation exited with error: meta node at \"127.0.0.1:8091\" is a member of another\n"
            "    cluster: leader=127.0.0.1:1 peers=[]\n" +
                kMetaProblems + kDataProblems);
  // The tool asked the first candidate only; the bound node asked once more.
  size_t fromTool = 0;
  // The bound node asks for the same status when it checks the node it is told to add. The
  // User-Agent tells the tool's own request apart from that one.
  for (const auto& r : other->requests("/status")) {
    if (r.header.get("User-Agent") == "ZozoruVU Cluster Client") ++fromTool;
  }
  EXPECT_EQ(fromTool, 1u);
  EXPECT_EQ(clusterOf(*bound).MetaNodes.size(), 1u);
}

// Needs no standard port, because the tool stops before any search: the output ends after the
// first line, and the stub sees a single request.
TEST(Join, TheBoundAddressMustBeAMetaNode) {
  HttpStub dataNode;
  dataNode.script("/status", StubAnswer::json(200, R"({"nodeType":"data","tcpAddr":"127.0.0.1:1"})"));
  Outcome o = ctl({"join", dataNode.address()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Joining meta node at " + dataNode.address() + "\n");
  EXPECT_EQ(o.err, "join: " + dataNode.address() + " is not a meta node\n");
  EXPECT_EQ(dataNode.requests().size(), 1u);
}

TEST(Join, AnUnreachableBoundAddress) {
  const std::string bound = "127.0.0.1:" + std::to_string(tests::ldap::closedPort());
  Outcome o = ctl({"join", bound});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Joining meta node at " + bound + "\n");
  // The words between this start and the end checked below describe the connection failure and are
  // not fixed here.
  const std::string head = "\nUnable to connect to " + bound + "\n\n  operation timed out with error: ";
  EXPECT_TRUE(o.err.starts_with(head)) << o.err;
  EXPECT_TRUE(o.err.ends_with("\n\nCommon problems:\n\n"
                              "  * Make sure the address (host and port) are for a meta node\n"
                              "  * Verify a meta node is listening on " + bound + "\n"
                              "  * Verify this host can connect to " + bound + " using TCP\n"))
      << o.err;
}

TEST(JoinLeave, HelpAndRejectedOptions) {
  const std::string joinUsage =
      "Usage: korvand-ctl [options] join [addr]\n"
      "    Adds a node to the cluster\n\n"
      "Options:\n";
  const std::string joinOptions = "  -v\tPrint verbose information when joining\n";
  // Follows the usage on standard output, while the option list goes to standard error, so the two
  // usage parts appear there without a gap.
  const std::string joinArguments =
      "\nArguments:\n"
      "    addr is the HTTP bind address of the meta node. (Optional: default localhost:8091)\n";
  // The space after "cluster." is part of the text compared; an editor that trims or tidies it
  // breaks the test.
  const std::string leaveUsage =
      "Usage: korvand-ctl [options] leave [options]\n"
      "    Removes a node from the cluster. \n\n"
      "Options:\n";
  const std::string leaveOptions = "  -y\tAssume Yes to all prompts\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"join", "-h"}, 2, joinUsage + joinArguments, joinOptions},
      {{"join", "-x"}, 2, joinUsage + joinArguments, "flag provided but not defined: -x\n" + joinOptions},
      // leave ends with status 0 whatever happens, a help request included.
      {{"leave", "-h"}, 0, leaveUsage, leaveOptions},
      {{"leave", "-help"}, 0, leaveUsage, leaveOptions},
      {{"leave", "-y=maybe"}, 0, leaveUsage, "invalid boolean value \"maybe\" for -y: parse error\n" + leaveOptions},
  };
  for (const Case& c : cases) {
    Outcome o = ctl(c.args);
    const std::string name = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(o.status, c.status) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
  }
}

std::string dataSearch() { return "Searching for data node on " + host() + ":8088...\n"; }
std::string metaSearch() { return "Searching for meta node on " + host() + ":8091...\n"; }

TEST_F(StandardPorts, LeaveWithNothingRunning) {
  Outcome o = ctl({"leave"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, dataSearch() + "  * No data node found.\n" + metaSearch() +
                       "  * No meta node found.\nNo nodes removed from cluster.\n");
  EXPECT_EQ(o.err, "");
}

// The service lists three meta nodes: a closed port, the real node, and another closed port. The
// first fails and is reported, the second removes the data node, and the third is not tried. The
// removal counts as a success in spite of the reported failure.
TEST_F(StandardPorts, LeaveRemovesTheDataNodeThroughTheFirstMetaNodeThatAnswers) {
  auto node = singleServer("meta");
  daemon_test::JoiningDataNode fake(io_);
  // The fake has to be a member first, or there would be nothing to remove.
  ASSERT_EQ(ctl({"-bind", node->httpAddr(), "add-data", fake.addr()}).status, 0);
  ASSERT_EQ(clusterOf(*node).DataNodes.size(), 1u);
  const std::string gone = "127.0.0.1:" + std::to_string(tests::ldap::closedPort());
  const std::string alsoGone = "127.0.0.1:" + std::to_string(tests::ldap::closedPort());
  auto service = dataService(fake.addr(), {gone, node->httpAddr(), alsoGone});
  ASSERT_TRUE(service);

  Outcome o = ctl({"leave", "-y"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, dataSearch() + "Removed " + fake.addr() + " from the cluster\n" + metaSearch() +
                       "  * No meta node found.\n\nSuccessfully left cluster\n\n"
                       "  * Removed data node " + fake.addr() + " from cluster\n"
                       "  * No meta node removed from cluster\n");
  // The unreachable first meta node is still reported.
  EXPECT_TRUE(o.err.starts_with("  * Failed to remove data node at " + fake.addr() + ": ")) << o.err;
  EXPECT_NE(o.err.find(gone), std::string::npos) << o.err;
  // One line means one failed attempt: a second would show that the tool went on after the node
  // that answered.
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_TRUE(clusterOf(*node).DataNodes.empty());
}

TEST_F(StandardPorts, LeaveAsksBeforeRemovingTheDataNode) {
  HttpStub metaStub;
  metaStub.script("/remove-data", StubAnswer::of(204));
  const std::string dataAddr = "127.0.0.1:18088";
  auto service = dataService(dataAddr, {metaStub.address()});
  ASSERT_TRUE(service);
  const std::string prompt = "Remove data node " + dataAddr + " from the cluster [y/N]: ";
  const std::string none = metaSearch() + "  * No meta node found.\n";
  struct Case {
    std::string answer;
    bool removes;
  };
  // The first line, trimmed of blanks, must be the single letter y in either case; "yes" declines.
  // A final newline is not needed, so "y" at the end of input accepts, while an empty input
  // declines. In "x\ny\n" the second line is never used as an answer.
  const Case cases[] = {
      {"y\n", true}, {"Y\n", true}, {"  y \t\n", true}, {"y", true},
      {"n\n", false}, {"yes\n", false}, {"\n", false}, {"", false}, {"x\ny\n", false},
  };
  for (const Case& c : cases) {
    // Drops the requests recorded for the previous case, so the counts below belong to this one.
    // The scripted answer stays in force.
    metaStub.clear();
    Outcome o = ctl({"leave"}, c.answer);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    if (c.removes) {
      EXPECT_EQ(o.out, dataSearch() + prompt + "Removed " + dataAddr + " from the cluster\n" + none +
                           "\nSuccessfully left cluster\n\n  * Removed data node " + dataAddr +
                           " from cluster\n  * No meta node removed from cluster\n")
          << c.answer;
      ASSERT_EQ(metaStub.requests("/remove-data").size(), 1u) << c.answer;
      // The body is form encoded, so the colon of the address becomes %3A. The tcpAddr field is
      // sent even though it is empty.
      EXPECT_EQ(metaStub.requests("/remove-data")[0].body, "addr=127.0.0.1%3A18088&force=false&tcpAddr=");
    } else {
      // Declining skips the removal alone: the search for a meta node still follows.
      EXPECT_EQ(o.out, dataSearch() + prompt + none + "No nodes removed from cluster.\n") << c.answer;
      EXPECT_TRUE(metaStub.requests().empty()) << c.answer;
    }
  }
}

// An empty list of meta nodes leaves nobody to ask for the removal, so no prompt is shown and the
// tool goes on to the meta node.
TEST_F(StandardPorts, LeaveADataNodeInNoCluster) {
  auto service = dataService("127.0.0.1:18088", {});
  ASSERT_TRUE(service);
  Outcome o = ctl({"leave"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, dataSearch() + "  * Data node at 127.0.0.1:18088 is not part of a cluster\n" + metaSearch() +
                       "  * No meta node found.\nNo nodes removed from cluster.\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(StandardPorts, LeaveTakesTheMetaNodeOutOfItsCluster) {
  auto other = singleServer("other");
  auto local = localMeta("local");
  ASSERT_EQ(ctl({"-bind", other->httpAddr(), "add-meta", kLocalMeta}).status, 0);
  // Two views have to settle before leave runs: the other node must list both members, and the
  // local node's own status must name at least one peer. The searched text ends in an opening
  // quote, so an empty peer list does not match.
  ASSERT_TRUE(waitUntil([&] { return clusterOf(*other).MetaNodes.size() == 2; }, 20s));
  ASSERT_TRUE(waitUntil([&] { return local->get("/status").body.find("\"peers\":[\"") != std::string::npos; }, 20s))
      << local->get("/status").body;

  // Declined first: nothing changes.
  const std::string prompt = "Remove meta node " + kLocalMeta + " from the cluster [y/N]: ";
  Outcome declined = ctl({"leave"}, "N\n");
  EXPECT_EQ(declined.status, 0);
  EXPECT_EQ(declined.out, dataSearch() + "  * No data node found.\n" + metaSearch() + prompt +
                              "No nodes removed from cluster.\n");
  EXPECT_EQ(clusterOf(*other).MetaNodes.size(), 2u);

  Outcome o = ctl({"leave"}, "y\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, dataSearch() + "  * No data node found.\n" + metaSearch() + prompt +
                       "\nSuccessfully left cluster\n\n  * No data node removed from cluster\n"
                       "  * Removed meta node " + kLocalMeta + " from cluster\n");
  // Polled, because the other node's view may change a little after the tool has returned.
  EXPECT_TRUE(waitUntil([&] { return clusterOf(*other).MetaNodes.size() == 1; }, 20s));
}

}  // namespace
}  // namespace korvand::ctl_test
