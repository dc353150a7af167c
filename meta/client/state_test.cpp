// The client's lifecycle, its copy kept fresh by long-poll, its node ID and
// its state file, against an in-process meta node with a real store.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "meta/client/client.h"
#include "meta/client/testing/meta_node.h"
#include "meta/internal/meta.pb.h"
#include "meta/ldap/testing/fake_service.h"
#include "meta/store/testing/machine.h"
#include "pkg/file/durable.h"

namespace korvand::meta::client {
namespace {

using internal::CommandType;
using store::testing::command;
using testsupport::waitUntil;
using testing::MetaNode;
using testsupport::readFile;
using namespace std::chrono_literals;

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class ClientStateTest : public testing::ClientTestBase {
 protected:
  void SetUp() override {
    node_ = std::make_unique<MetaNode>(*pool_, dir("node"), true);
    node_->start();
  }
  void TearDown() override { node_.reset(); }

  Error createDatabase(const std::string& name) {
    pinternal::CreateDatabaseCommand p;
    p.set_name(name);
    return node_->store().apply(command(CommandType::CreateDatabaseCommand, p));
  }
  Error createDataNode(const std::string& tcpAddr) {
    pinternal::CreateDataNodeCommand p;
    p.set_tcpaddr(tcpAddr);
    return node_->store().apply(command(CommandType::CreateDataNodeCommand, p));
  }

  // Writes databases named prefix-0, prefix-1, ... one every few
  // milliseconds for `length`; returns how many.
  int writeStream(const std::string& prefix, std::chrono::milliseconds length) {
    int n = 0;
    for (auto end = std::chrono::steady_clock::now() + length; std::chrono::steady_clock::now() < end; ++n) {
      EXPECT_FALSE(createDatabase(prefix + "-" + std::to_string(n)));
      std::this_thread::sleep_for(5ms);
    }
    return n;
  }

  std::unique_ptr<MetaNode> node_;
};

// ---- lifecycle ----

TEST_F(ClientStateTest, NewClientIsClosedAndClosingItDoesNothing) {
  auto c = newClient({node_->httpAddr()});
  EXPECT_FALSE(c->Close());
  // A closed client runs no command: its retry loop ends at once.
  EXPECT_TRUE(c->DropDatabase("db").is(ErrServiceUnavailable));
  EXPECT_EQ(node_->executeRequests(), 0);
  EXPECT_TRUE(c->Databases()->empty());
}

TEST_F(ClientStateTest, OpenTakesAConsistentSnapshotAndTheLongPollKeepsItFresh) {
  ASSERT_FALSE(createDatabase("before"));
  auto c = openClient({node_->httpAddr()});
  ASSERT_NE(c->Database("before"), nullptr);
  EXPECT_EQ(c->MetaNodes()->size(), 1u);

  auto changed = c->WaitForDataChanged();
  ASSERT_FALSE(createDatabase("after"));
  EXPECT_TRUE(changed->wait_for(10s));
  EXPECT_TRUE(waitUntil([&] { return c->Database("after") != nullptr; }, 10s));
  // Waiting costs one outstanding request, not a request per change check.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(node_->snapshotRequests(), 4);
}

TEST_F(ClientStateTest, OpeningTwiceStartsOneLongPoll) {
  auto c = openClient({node_->httpAddr()});
  ASSERT_TRUE(waitUntil([&] { return node_->snapshotRequests() == 2; }, 10s));  // index 0, then the long-poll
  EXPECT_FALSE(c->Open());
  ASSERT_FALSE(createDatabase("db"));
  ASSERT_TRUE(waitUntil([&] { return c->Database("db") != nullptr; }, 10s));
  ASSERT_TRUE(waitUntil([&] { return node_->snapshotRequests() == 3; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(node_->snapshotRequests(), 3);
}

TEST_F(ClientStateTest, ClosingWhileOpenWaitsForTheFirstSnapshotEndsOpenWithoutError) {
  node_->setIntercept([](httpx::Request& r, httpx::ResponseWriter& w) {
    if (r.path != "/") return false;
    httpx::writeError(w, "", 500);
    return true;
  });
  auto c = newClient({node_->httpAddr()});
  Error opened = ErrCommand;
  std::thread opener([&] { opened = c->Open(); });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(c->Close());
  opener.join();
  EXPECT_FALSE(opened) << opened.str();
  int requests = node_->snapshotRequests();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(node_->snapshotRequests(), requests) << "a long-poll started after close";
}

// Close cancels the long-poll's request on the wire and joins its task: it
// waits for no answer, and nothing holds the client afterwards.
TEST_F(ClientStateTest, CloseEndsTheLongPollOnTheWireAndItsTask) {
  auto c = openClient({node_->httpAddr()});
  ASSERT_TRUE(waitUntil([&] { return node_->snapshotRequests() == 2; }, 10s));
  std::weak_ptr<Client> weak = c;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  clients_.clear();
  c.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(ClientStateTest, ACommandWaitingForItsIndexEndsWhenTheClientCloses) {
  // The meta node reports an index the copy never reaches.
  auto c = openClient({node_->httpAddr()});
  node_->setIntercept([](httpx::Request& r, httpx::ResponseWriter& w) {
    if (r.path != "/execute") return false;
    w.write(internal::encodeResponse("", 1'000'000));
    return true;
  });
  Error err;
  std::thread writer([&] { err = c->DropDatabase("db"); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(c->Close());
  writer.join();
  EXPECT_TRUE(err.is(ErrServiceUnavailable)) << err.str();
}

// ---- a paced long-poll ----

TEST_F(ClientStateTest, APacedLongPollAsksOncePerIntervalYetReachesTheLatestIndex) {
  constexpr auto kInterval = 300ms;
  constexpr auto kStream = 1500ms;
  // One request per interval, and one for the pause the stream began in.
  constexpr int kPacedLimit = kStream / kInterval + 2;

  auto paced = newClient({node_->httpAddr()});
  paced->SetMinPollInterval(kInterval);
  ASSERT_FALSE(paced->Open());
  auto changed = paced->WaitForDataChanged();
  int before = node_->snapshotRequests();
  int writes = writeStream("paced", kStream);
  int pacedRequests = node_->snapshotRequests() - before;
  ASSERT_GT(writes, 4 * kPacedLimit) << "the stream was too thin to tell pacing from its absence";
  EXPECT_LE(pacedRequests, kPacedLimit);
  // Within an interval and a request of the last write, the copy holds it.
  EXPECT_TRUE(waitUntil([&] { return paced->Database("paced-" + std::to_string(writes - 1)) != nullptr; },
                      kInterval + 2s));
  EXPECT_TRUE(changed->closed());
  EXPECT_FALSE(paced->Close());

  // Left at its default, as data nodes have it, a client asks again after
  // every answer.
  auto unpaced = openClient({node_->httpAddr()});
  before = node_->snapshotRequests();
  writes = writeStream("unpaced", kStream);
  EXPECT_GT(node_->snapshotRequests() - before, 2 * kPacedLimit) << writes << " writes";
  EXPECT_TRUE(waitUntil([&] { return unpaced->Database("unpaced-" + std::to_string(writes - 1)) != nullptr; }, 10s));
}

TEST_F(ClientStateTest, ClosingEndsThePauseOfAPacedLongPoll) {
  auto c = newClient({node_->httpAddr()});
  c->SetMinPollInterval(std::chrono::hours(1));
  ASSERT_FALSE(c->Open());
  std::this_thread::sleep_for(300ms);  // the long-poll thread is in its pause
  std::weak_ptr<Client> weak = c;
  EXPECT_FALSE(c->Close());
  clients_.clear();
  c.reset();
  // The long-poll thread holds the client while it pauses: it lets go only
  // when closing cuts the pause short.
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 2s));
  EXPECT_EQ(node_->snapshotRequests(), 1);  // Open's alone
}

// ---- node ID ----

TEST_F(ClientStateTest, NodeIDIsFoundAmongDataNodesThenMetaNodes) {
  ASSERT_FALSE(createDataNode("127.0.0.2:8088"));
  ASSERT_FALSE(createDataNode("127.0.0.3:8088"));
  auto data = node_->store().snapshot();
  auto c = openClient({node_->httpAddr()}, "127.0.0.3:8088");
  EXPECT_EQ(c->NodeID(), data->DataNodes[1].ID);
  auto meta = openClient({node_->httpAddr()}, node_->raftAddr());
  EXPECT_EQ(meta->NodeID(), data->MetaNodes[0].ID);
  auto stranger = openClient({node_->httpAddr()}, "127.0.0.9:8088");
  EXPECT_EQ(stranger->NodeID(), 0u);
  // The ID arrives with the first snapshot that names the address.
  ASSERT_FALSE(createDataNode("127.0.0.9:8088"));
  EXPECT_TRUE(waitUntil([&] { return stranger->NodeID() != 0; }, 10s));
  EXPECT_EQ(stranger->NodeID(), node_->store().snapshot()->DataNodes.back().ID);

  // Commands never let a data node share a meta node's address, but a
  // whole replaced state may: the data node's ID is taken then.
  Data shared = c->GetData();
  shared.DataNodes.push_back(NodeInfo{++shared.MaxNodeID, "", node_->raftAddr(), false, {}});
  ASSERT_FALSE(c->SetData(shared));
  EXPECT_TRUE(waitUntil([&] { return meta->NodeID() == shared.MaxNodeID; }, 10s));
}

// ---- state file ----

TEST_F(ClientStateTest, OpenRefusesWhatTheStateFileCannotGive) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    const ErrorDef* kind;             // the error's identity, when it has one
    std::string text;                 // a part of the error's text
  };
  std::string stateDir = dir("state");
  std::string path = stateDir + "/client.json";
  const Case cases[] = {
      {"no file", std::nullopt, &ErrStateFile, "error while opening " + path},
      {"null list", R"({"MetaServers":null})", &ErrServiceUnavailable, "meta service unavailable"},
      {"empty list", R"({"MetaServers":[]})", &ErrServiceUnavailable, "meta service unavailable"},
      {"not JSON", "{\"MetaServers\":", nullptr, "unexpected end of JSON input"},
      {"wrong type", R"({"MetaServers":"x"})", nullptr, "cannot unmarshal"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(stateDir);
    if (tc.file) {
      std::filesystem::create_directories(stateDir);
      writeFile(path, *tc.file);
    }
    auto c = newClient({});
    ASSERT_FALSE(c->SetPath(stateDir));
    Error err = c->Open();
    ASSERT_TRUE(err);
    if (tc.kind) {
      EXPECT_TRUE(err.is(*tc.kind)) << err.str();
    }
    if (tc.kind == &ErrStateFile) {
      EXPECT_EQ(err.text(), tc.text);
    }
    EXPECT_NE(err.text().find(tc.text), std::string_view::npos) << err.str();
  }
}

TEST_F(ClientStateTest, TheServerListFollowsTheMetaNodesAndIsSavedDurably) {
  std::string stateDir = dir("state/nested");
  std::string path = stateDir + "/client.json";
  auto c = newClient({});
  ASSERT_FALSE(c->SetPath(stateDir));
  // Saving creates the directory and writes the list, nothing else.
  ASSERT_FALSE(c->SetMetaServers({node_->httpAddr(), "127.0.0.1:1"}));
  EXPECT_EQ(readFile(path), R"({"MetaServers":[")" + node_->httpAddr() + R"(","127.0.0.1:1"]})" "\n");
  ASSERT_FALSE(c->Open());
  // The node's metadata names one meta node: the list becomes that.
  EXPECT_EQ(*c->MetaServers(), std::vector<std::string>{node_->httpAddr()});
  EXPECT_EQ(readFile(path), R"({"MetaServers":[")" + node_->httpAddr() + R"("]})" "\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(ClientStateTest, AListThatMatchesTheMetaNodesIsNotWrittenAgain) {
  std::string stateDir = dir("state");
  std::filesystem::create_directories(stateDir);
  // Another layout than the client's own: a write would change the bytes.
  std::string text = "{ \"metaservers\" : [ \"" + node_->httpAddr() + "\" ] }";
  writeFile(stateDir + "/client.json", text);
  auto c = newClient({});
  ASSERT_FALSE(c->SetPath(stateDir));
  ASSERT_FALSE(c->Open());
  ASSERT_FALSE(createDatabase("db"));
  ASSERT_TRUE(waitUntil([&] { return c->Database("db") != nullptr; }, 10s));
  EXPECT_EQ(readFile(stateDir + "/client.json"), text);
}

TEST_F(ClientStateTest, StateFileFailuresKeepTheOldFile) {
  std::string stateDir = dir("state");
  auto c = newClient({});
  ASSERT_FALSE(c->SetPath(stateDir));
  ASSERT_FALSE(c->SetMetaServers({"a:8091"}));
  std::string path = stateDir + "/client.json";
  std::string before = readFile(path);

  struct Case {
    const char* name;
    file::Step step;
    bool stateFileError;  // reported as the state file being unusable
  };
  const Case cases[] = {
      {"create", file::Step::Open, true},
      {"write", file::Step::Write, false},
      {"sync", file::Step::Sync, false},
      {"rename", file::Step::Rename, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    file::ScopedFault fault([&](file::Step step, const std::string&, std::size_t&) { return step == tc.step ? EIO : 0; });
    Error err = c->SetMetaServers({"b:8091"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.is(ErrStateFile), tc.stateFileError) << err.str();
    if (tc.stateFileError) {
      EXPECT_EQ(err.text(), "error while creating " + path);
    }
    EXPECT_EQ(readFile(path), before);
  }
  // The list in memory was replaced all the same.
  EXPECT_EQ(*c->MetaServers(), std::vector<std::string>{"b:8091"});
}

TEST_F(ClientStateTest, LeavingEmptiesTheCopyAndTheStateFile) {
  ASSERT_FALSE(createDatabase("db"));
  auto plain = openClient({node_->httpAddr()});
  ASSERT_NE(plain->Database("db"), nullptr);
  EXPECT_FALSE(plain->Leave());
  EXPECT_TRUE(plain->Databases()->empty());
  EXPECT_EQ(*plain->MetaServers(), std::vector<std::string>{node_->httpAddr()});

  std::string stateDir = dir("state");
  auto stateful = newClient({node_->httpAddr()});
  ASSERT_FALSE(stateful->SetPath(stateDir));
  ASSERT_FALSE(stateful->SetMetaServers({node_->httpAddr()}));
  EXPECT_FALSE(stateful->Leave());
  EXPECT_EQ(readFile(stateDir + "/client.json"), "{\"MetaServers\":null}\n");
}

// ---- what a snapshot carries besides the metadata ----

TEST_F(ClientStateTest, UndecodableLDAPSettingsKeepThePreviousOnes) {
  ldap::testing::FakeLDAPService ldapService;
  auto setLDAP = [&](const std::string& toml) {
    pinternal::SetLDAPConfigCommand p;
    p.mutable_config()->set_toml(toml);
    return node_->store().apply(command(CommandType::SetLDAPConfigCommand, p));
  };
  ASSERT_FALSE(setLDAP("enabled = true\n"));
  auto c = newClient({node_->httpAddr()}, "", &ldapService);
  ASSERT_FALSE(c->Open());
  EXPECT_TRUE(ldapService.config().Enabled);

  ASSERT_FALSE(setLDAP("enabled = [oops"));
  ASSERT_FALSE(createDatabase("db"));
  ASSERT_TRUE(waitUntil([&] { return c->Database("db") != nullptr; }, 10s));
  EXPECT_TRUE(ldapService.config().Enabled);

  ASSERT_FALSE(setLDAP("enabled = false\n"));
  EXPECT_TRUE(waitUntil([&] { return !ldapService.config().Enabled; }, 10s));
  EXPECT_FALSE(c->Close());  // before the service it borrows goes away
}

TEST_F(ClientStateTest, SetDataReplacesTheWholeMetadata) {
  ASSERT_FALSE(createDatabase("old"));
  auto c = openClient({node_->httpAddr()});
  Data next = c->GetData();
  ASSERT_FALSE(next.base().CreateDatabase("new"));
  ASSERT_FALSE(next.DropDatabase("old"));
  ASSERT_FALSE(c->SetData(next));
  // The write returns once the copy has the change.
  EXPECT_NE(c->Database("new"), nullptr);
  EXPECT_EQ(c->Database("old"), nullptr);
  auto encoded = c->MarshalBinary();
  ASSERT_TRUE(encoded.has_value());
  Data decoded;
  ASSERT_FALSE(decoded.UnmarshalBinary(*encoded));
  EXPECT_NE(decoded.base().Database("new"), nullptr);
}

}  // namespace
}  // namespace korvand::meta::client
