// The control client against real korvand-meta processes: every call on a
// single server with fake data nodes that join as data nodes do, the
// membership calls on a three-node cluster with writes sent to a follower,
// and HTTPS with a trusted test certificate, with verification skipped, and
// without either.
#include "meta/control/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "meta/data.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/iopool/iopool.h"
#include "tests/support/network.h"
#include "tests/daemon/testing/meta_cluster.h"
#include "tests/daemon/testing/joining_data_node.h"
#include "tests/daemon/testing/metadata_builder.h"
#include "tests/daemon/testing/single_server_suite.h"
#include "tests/fakes/fake_data_node.h"
#include "tests/fakes/http_stub.h"

namespace korvand::daemon_test {
namespace {

using meta::internal::CommandType;
namespace control = meta::control;
using tests::fakes::FakeDataNode;
using tests::fakes::HttpStub;
using tests::fakes::Received;
using tests::fakes::Reply;
using tests::fakes::StubAnswer;



// Unwraps a Result without ending the test: a failure is recorded with the call's name and the
// error text, and a default T comes back. Later checks therefore run against empty values and may
// fail too, so read the first failure in the log. T must be default-constructible.
template <typename T>
T ok(Result<T> r, const char* what) {
  EXPECT_TRUE(r) << what << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : T{};
}

// ---- A single server ----

class SingleServer : public SingleServerSuite {};

// The steps share one cluster and build on each other: the nodes must join before the restore can
// hand them shards, the shard calls need those owners, and the request counts at the end add up
// what the earlier calls sent. Moving or adding a call can change those counts.
TEST_F(SingleServer, EveryCallSucceeds) {
  // Declared before the two data nodes, which take a reference to it, so that it is destroyed
  // after them.
  iopool::IoPool io;
  JoiningDataNode first(io);
  JoiningDataNode second(io);
  control::Client c = control::NewClient(node_->httpAddr(), {control::WithTimeout(10s)});

  // The answer names the leader by its Raft address.
  EXPECT_EQ(ok(c.Ping(false), "Ping"), node_->tcpAddr());
  EXPECT_EQ(ok(c.Ping(true), "Ping all"), node_->tcpAddr());
  auto status = ok(c.Status(""), "Status");
  EXPECT_EQ(status.NodeType, "meta");
  EXPECT_EQ(status.HTTPAddr, node_->httpAddr());

  auto added = ok(c.AddDataNode(first.addr()), "AddDataNode");
  EXPECT_EQ(added.TCPAddr, first.addr());
  EXPECT_GT(added.ID, 0u);
  // Adding an address that is already a member gives back the existing ID rather than a second
  // entry, which is why ShowCluster below counts two nodes after three adds.
  auto again = ok(c.AddDataNode(first.addr()), "AddDataNode again");
  EXPECT_EQ(again.ID, added.ID);
  auto secondNode = ok(c.AddDataNode(second.addr()), "AddDataNode second");
  auto cluster = ok(c.ShowCluster(), "ShowCluster");
  EXPECT_EQ(cluster.DataNodes.size(), 2u);
  ASSERT_EQ(cluster.MetaNodes.size(), 1u);
  EXPECT_EQ(cluster.MetaNodes[0].Addr, node_->httpAddr());

  // Old and new address are the same, so the node keeps its ID; the call still makes it join
  // again, which the join count at the end includes.
  auto updated = ok(c.UpdateDataNode(second.addr(), second.addr()), "UpdateDataNode");
  EXPECT_EQ(updated.ID, secondNode.ID);

  // A full restore into the empty cluster gives the shards to the two nodes.
  control::RestoreMetaOptions full;
  full.Data = snapshotWithShardGroups("db0", 2);
  auto loaded = c.RestoreMeta(full);
  ASSERT_FALSE(loaded.err) << loaded.err.text();
  auto shards = c.ShowShards(false);
  ASSERT_FALSE(shards.err) << shards.err.text();
  ASSERT_EQ(shards.shards.size(), 2u);
  auto verbose = c.ShowShards(true);
  EXPECT_FALSE(verbose.err) << verbose.err.text();

  // Shard moves between the two fake nodes.
  const control::Shard& shard = shards.shards.front();
  // With exactly one owner, the other node holds no copy yet, so it can be the copy's destination.
  // If the owner's ID is that of the first node, the copy goes from first to second, otherwise
  // from second to first.
  ASSERT_EQ(shard.Owners.size(), 1u);
  std::string owner = shard.Owners[0].ID == added.ID ? first.addr() : second.addr();
  std::string other = owner == first.addr() ? second.addr() : first.addr();
  EXPECT_FALSE(c.CopyShard(owner, other, shard.ID)) << "CopyShard";
  auto copies = c.CopyShardStatus();
  EXPECT_FALSE(copies.err) << copies.err.text();
  EXPECT_FALSE(c.KillCopyShard(owner, other, shard.ID)) << "KillCopyShard";
  Error removed = c.RemoveShard(owner, shards.shards.back().ID);
  EXPECT_FALSE(removed) << removed.text();
  Error truncated = c.TruncateShards(1h);
  EXPECT_FALSE(truncated) << truncated.text();

  auto lease = ok(c.Lease("control-test", 1), "Lease");
  EXPECT_EQ(lease.Name, "control-test");

  auto snapshot = c.GetSnapshot();
  ASSERT_FALSE(snapshot.err) << snapshot.err.text();
  meta::Data data;
  // UnmarshalBinary returns an Error, which is true on failure, so a false result here means the
  // bytes decoded.
  ASSERT_FALSE(data.UnmarshalBinary(snapshot.bytes));
  EXPECT_NE(data.Database("db0"), nullptr);

  // Unlike the full restore above, this one names a database: db0 is taken from the snapshot and
  // added as db1, beside the db0 that is still there. The answer's bytes decode as metadata, which
  // is how the new name is checked.
  control::RestoreMetaOptions restore;
  restore.Data = snapshot.bytes;
  restore.Database = "db0";
  restore.NewDatabase = "db1";
  auto restored = c.RestoreMeta(restore);
  ASSERT_FALSE(restored.err) << restored.err.text();
  meta::Data after;
  ASSERT_FALSE(after.UnmarshalBinary(restored.bytes));
  EXPECT_NE(after.Database("db1"), nullptr);

  Error gone = c.RemoveDataNode(second.addr(), false);
  EXPECT_FALSE(gone) << gone.text();
  EXPECT_EQ(ok(c.ShowCluster(), "ShowCluster").DataNodes.size(), 1u);

  // The meta node passed the shard and membership requests on to the nodes.
  auto received = [&](rpc::MessageType type) { return first.fake().count(type) + second.fake().count(type); };
  // Four calls could have sent a join, but the repeated add of the first node sends none: 1 for
  // the first, 0 for the repeat, 1 for the second and 1 for the update make 3.
  EXPECT_EQ(received(rpc::JoinClusterRequestMessage), 3u);  // two joins and the update's rejoin
  EXPECT_GE(received(rpc::CopyShardRequestMessage), 1u);
  EXPECT_GE(received(rpc::KillCopyShardRequestMessage), 1u);
  EXPECT_GE(received(rpc::RemoveShardRequestMessage), 1u);
  // Polled, since the leave request may reach the node after RemoveDataNode has returned.
  EXPECT_TRUE(waitUntil([&] { return second.fake().count(rpc::LeaveClusterRequestMessage) == 1; }, 5s));
  c.Close();
}

// ---- Three meta nodes ----

TEST(ThreeNodes, MembershipCallsAndWritesThroughAFollower) {
  // Outlives the processes declared after it, whose directories lie inside it.
  testsupport::ScratchDir scratch;
  std::vector<std::unique_ptr<MetaProcess>> nodes;
  std::vector<MetaProcess*> all;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<MetaProcess>(scratch.path() / ("node" + std::to_string(i)), KORVAND_META_BINARY));
    all.push_back(nodes.back().get());
    nodes.back()->start(/*singleServer=*/false);
  }
  for (MetaProcess* node : all) {
    ASSERT_TRUE(waitUntil([&] { return node->get("/status").status == 200; }, 60s)) << node->stderrText();
  }
  control::Client c0 = control::NewClient(all[0]->httpAddr(), {control::WithTimeout(20s)});
  // Starts at 1 because node 0 is the one being asked; it takes in the other two, which gives the
  // three peers checked further down.
  for (int i = 1; i < 3; ++i) {
    auto joined = ok(c0.AddMetaNode(all[i]->httpAddr()), "AddMetaNode");
    EXPECT_EQ(joined.HTTPAddr, all[i]->httpAddr());
  }
  std::string leader;
  // Agreement of the three nodes is needed, not just one answer: a node that still knows no
  // leader, or another one, could otherwise be picked as the follower. The last poll leaves the
  // agreed address in leader.
  ASSERT_TRUE(waitUntil(
      [&] {
        leader = leaderHTTP(*all[0], all);
        return !leader.empty() && leaderHTTP(*all[1], all) == leader && leaderHTTP(*all[2], all) == leader;
      },
      30s));
  std::vector<MetaProcess*> followers;
  for (MetaProcess* node : all) {
    if (node->httpAddr() != leader) followers.push_back(node);
  }
  // Three nodes less the leader leave two. A leader address that matched no node would leave three
  // and stop the test here.
  ASSERT_EQ(followers.size(), 2u);
  MetaProcess* follower = followers[0];

  // A form post, the restore and the lease GET sent to a follower are
  // answered by the leader.
  iopool::IoPool io;
  JoiningDataNode data(io);
  control::Client viaFollower = control::NewClient(follower->httpAddr(), {control::WithTimeout(20s)});
  auto added = ok(viaFollower.AddDataNode(data.addr()), "AddDataNode through a follower");
  EXPECT_EQ(added.TCPAddr, data.addr());
  control::RestoreMetaOptions full;
  full.Data = snapshotWithShardGroups("db0", 3);
  auto loaded = viaFollower.RestoreMeta(full);
  ASSERT_FALSE(loaded.err) << loaded.err.text();
  auto snapshot = viaFollower.GetSnapshot();
  ASSERT_FALSE(snapshot.err) << snapshot.err.text();
  control::RestoreMetaOptions restore;
  restore.Data = snapshot.bytes;
  restore.Database = "db0";
  restore.NewDatabase = "copy";
  auto restored = viaFollower.RestoreMeta(restore);
  ASSERT_FALSE(restored.err) << restored.err.text();
  meta::Data after;
  ASSERT_FALSE(after.UnmarshalBinary(restored.bytes));
  EXPECT_NE(after.Database("copy"), nullptr);
  auto lease = ok(viaFollower.Lease("through-follower", 2), "Lease through a follower");
  EXPECT_EQ(lease.Name, "through-follower");
  Error truncated = viaFollower.TruncateShards(1h);
  EXPECT_FALSE(truncated) << truncated.text();
  // The follower itself answers each of them with a redirect to the leader.
  EXPECT_EQ(follower->call("POST", "/truncate-shards", "delay=1h", "application/x-www-form-urlencoded").status, 307);
  // The same restore was already carried out above, but sending it again changes nothing, as the
  // follower answers with the redirect instead of running it. A 307 has the client repeat the POST
  // with its method and body unchanged.
  EXPECT_EQ(follower->call("POST", "/restore-meta", control::MarshalJSON(restore), "application/json").status, 307);
  EXPECT_EQ(follower->get("/lease?name=x&node_id=2").status, 307);
  for (MetaProcess* node : all) {
    // The argument names the node whose status is wanted, while an empty string asks the node the
    // client points at.
    auto status = ok(viaFollower.Status(node->httpAddr()), "Status");
    EXPECT_EQ(status.HTTPAddr, node->httpAddr());
    EXPECT_EQ(status.Peers.size(), 3u);
  }

  // The third node leaves by itself, joins again as a fresh node, and is
  // then removed through the follower.
  MetaProcess* third = followers[1];
  // A failed ShowCluster counts as 0, which matches neither 2 nor 3, so the waits below simply
  // poll again.
  auto metaNodes = [&] {
    auto view = viaFollower.ShowCluster();
    return view ? view->MetaNodes.size() : size_t{0};
  };
  control::Client own = control::NewClient(third->httpAddr(), {control::WithTimeout(20s)});
  Error left = own.LeaveCluster();
  ASSERT_FALSE(left) << left.text();
  EXPECT_TRUE(waitUntil([&] { return metaNodes() == 2; }, 10s));
  ok(viaFollower.AddMetaNode(third->httpAddr()), "AddMetaNode after leaving");
  // Without this wait, the final wait for 2 could be met by a view from before the rejoin, and the
  // removal would go unchecked.
  EXPECT_TRUE(waitUntil([&] { return metaNodes() == 3; }, 10s));
  auto thirdStatus = ok(own.Status(""), "Status of the third");
  Error removed = viaFollower.RemoveMetaNode(third->httpAddr(), thirdStatus.RaftAddr, false);
  EXPECT_FALSE(removed) << removed.text();
  EXPECT_TRUE(waitUntil([&] { return metaNodes() == 2; }, 10s));
}

// ---- HTTPS ----

class Secure : public ::testing::Test {
 protected:
  // One server process serves the whole suite. The certificate alone is written as the trust root,
  // and together with its key as the pair the node presents. Each temporary stream closes at the
  // end of its statement, so both files are complete before the node starts.
  static void SetUpTestSuite() {
    scratch_ = new testsupport::ScratchDir;
    const auto& cert = testsupport::testCertificate();
    caFile_ = (scratch_->path() / "ca.pem").string();
    std::ofstream(caFile_) << cert.certificatePem;
    std::string pair = (scratch_->path() / "node.pem").string();
    std::ofstream(pair) << cert.certificatePem << cert.privateKeyPem;
    node_ = new MetaProcess(scratch_->path() / "secure", KORVAND_META_BINARY,
                            "https-enabled = true\nhttps-insecure-tls = true\nhttps-certificate = \"" + pair + "\"\n");
    node_->start(/*singleServer=*/true);
    ASSERT_TRUE(waitUntil([] { return node_->stderrText().find("Listening for signals") != std::string::npos; }, 60s))
        << node_->stderrText();
  }
  static void TearDownTestSuite() {
    // The process goes first, as its directory lies inside the scratch directory.
    delete node_;
    delete scratch_;
  }
  static testsupport::ScratchDir* scratch_;
  static MetaProcess* node_;
  static std::string caFile_;
};
testsupport::ScratchDir* Secure::scratch_ = nullptr;
MetaProcess* Secure::node_ = nullptr;
std::string Secure::caFile_;

// The system's roots are read through SSL_CERT_FILE for the length of one
// scope.
struct TrustedRoots {
  explicit TrustedRoots(const std::string& file) {
    // Copied into a string, because the setenv that follows may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("SSL_CERT_FILE")) previous = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedRoots() {
    if (previous) {
      ::setenv("SSL_CERT_FILE", previous->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  // Empty when the variable was not set at all, which the destructor restores by unsetting it, as
  // distinct from a variable set to an empty string.
  std::optional<std::string> previous;
};

TEST_F(Secure, TrustedCertificateAndSkippedVerificationWorkAndNeitherFails) {
  {
    // The inner scope must close before the verifying client below is tried: that client has the
    // same TLS options as this one, and only the environment tells them apart.
    TrustedRoots roots(caFile_);
    control::Client trusting =
        control::NewClient(node_->httpAddr(), {control::WithTLS(std::nullopt, true, false), control::WithTimeout(5s)});
    auto status = trusting.Status("");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->NodeType, "meta");
    auto snapshot = trusting.GetSnapshot();
    EXPECT_FALSE(snapshot.err) << snapshot.err.text();
  }
  // Differs from the trusting client only in WithTLS's last argument, which turns verification
  // off, so it succeeds with the test root no longer in the environment.
  control::Client skipping =
      control::NewClient(node_->httpAddr(), {control::WithTLS(std::nullopt, true, true), control::WithTimeout(5s)});
  auto skipped = skipping.Ping(false);
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(*skipped, node_->tcpAddr());

  // The refused certificate surfaces as a TimeoutError whose text still carries the cause, so both
  // are checked. The short timeout bounds how long this expected failure takes.
  control::Client verifying =
      control::NewClient(node_->httpAddr(), {control::WithTLS(std::nullopt, true, false), control::WithTimeout(1s)});
  auto refused = verifying.Ping(false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(control::TimeoutError::is(refused.error()));
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();

  // Without WithTLS the client does not get through to the HTTPS listener; only the failure is
  // checked, not its kind or text.
  control::Client plain = control::NewClient(node_->httpAddr(), {control::WithTimeout(1s)});
  EXPECT_FALSE(plain.Ping(false));
}

}  // namespace
}  // namespace korvand::daemon_test
