// The command endpoint, the snapshot long-poll and restore, through the real
// HTTP server in front of real stores: one single-server node, and a
// three-node cluster for the redirects of a follower.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "meta/control/control.h"
#include "meta/httpapi/handler.h"
#include "meta/httpapi/testing/gzip.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/testing/machine.h"
#include "meta/store/testing/node.h"
#include "pkg/httpx/server.h"
#include "pkg/iopool/iopool.h"
#include "tests/support/network.h"

namespace korvand::meta::httpapi {
namespace {

using namespace std::chrono_literals;
using internal::CommandType;
using store::testing::command;
using testsupport::ScratchDir;
using store::testing::StoreNode;
using testsupport::waitUntil;
using testsupport::RawClient;

// A meta node's HTTP API in front of a real store on loopback.
class ApiNode {
 public:
  // The server binds first: a port of 0 gives its real address only after listen(), and both the
  // node's httpAddr and the clients need it. The request lambda looks h_ up on every call, so it
  // can be made while h_ is still empty; h_ is filled before start() lets the server run.
  ApiNode(iopool::IoPool& pool, const std::string& dir, bool single, std::function<void(MetaConfig&)> configure = {})
      : node_(pool, dir, single) {
    server_ = std::make_unique<httpx::Server>(
        [this](httpx::Request& r, httpx::ResponseWriter& w) { h_->ServeHTTP(r, w); });
    EXPECT_FALSE(server_->listen("127.0.0.1:0"));
    address = server_->boundAddress();
    node_.httpAddr = address;
    Config config = NewConfig();
    // In nanoseconds, so 5 s. serveSnapshot turns it into 5000 ms as the limit for the barrier it
    // runs at index 0, well inside the 20 s that call() waits.
    config.Meta->ConsensusTimeout = toml::Duration(5'000'000'000);
    // Runs after the defaults are set and before newHandler gets the config, so a test can
    // override any Meta setting.
    if (configure) configure(*config.Meta);
    auto h = handler::newHandler(config, logger::Logger::make(logger::Encoding::JSON, logger::Level::Error,
                                                              std::make_shared<logger::StringWriter>()));
    EXPECT_TRUE(h) << h.error().text();
    h_ = std::move(*h);
    // Counts the encodings of the state, which is how tests see that waiters share one. The
    // publisher is given its encoder when the first long-poll makes it, so this has to be set
    // before any request. The lambda captures this: an ApiNode has to stay where it was built.
    h_->setSnapshotEncoder([this](const Data& data) {
      ++encodes;
      return data.MarshalBinary();
    });
  }
  // Closing the handler stops the publisher, so waiting long-polls get their answer while there is
  // still a server to send it. The server goes next because its lambda calls h_; h_ and then the
  // store behind it follow in reverse order of declaration.
  ~ApiNode() {
    (void)h_->Close();
    server_.reset();
  }

  // The store comes up before the handler is given it, and the server last, so no request meets a
  // handler without stores.
  void start() {
    node_.start();
    h_->setStores(store::Stores::of(*node_.store));
    server_->start();
  }
  store::Store& store() { return *node_.store; }
  handler& h() { return *h_; }
  httpx::Server& server() { return *server_; }
  const std::string& raftAddr() const { return node_.raftAddr; }

  // Redirects are not followed, so a test sees a follower's 307 itself. A failed call is recorded
  // as a test failure and yields a default response, so the caller carries on and its own checks
  // run against that.
  httpx::ClientResponse call(const std::string& method, const std::string& target, std::string body = {}) {
    httpx::ClientRequest req;
    req.method = method;
    req.url = "http://" + address + target;
    req.body = std::move(body);
    httpx::ClientOptions options;
    options.followRedirects = false;
    options.timeout = 20s;
    auto res = httpx::Client(options).send(std::move(req));
    EXPECT_TRUE(res) << res.error().text();
    return res.value_or(httpx::ClientResponse{});
  }

  std::string address;
  // Atomic because the encoder may run on another thread while the test reads the count.
  std::atomic<int> encodes{0};

 private:
  // Declared before the handler and the server, so the store is destroyed after both.
  StoreNode node_;
  std::unique_ptr<handler> h_;
  std::unique_ptr<httpx::Server> server_;
};

// The encoded command serves both as a body for /execute and as the argument of Store::apply,
// since the endpoint passes the bytes on unchanged.
std::string createDatabase(const std::string& name) {
  pinternal::CreateDatabaseCommand p;
  p.set_name(name);
  return command(CommandType::CreateDatabaseCommand, p);
}

// A decoding error fails the test but does not end it: the caller gets whatever data holds by
// then.
Data decodeData(const std::string& bytes) {
  Data data;
  Error err = data.UnmarshalBinary(bytes);
  EXPECT_FALSE(err) << err.str();
  return data;
}

// The status line and body of a whole reply read from a raw connection.
struct RawReply {
  std::string status;
  std::string body;
};
// Cuts at the first blank line: "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxy" gives the status "HTTP/1.1 200
// OK" and the body "xy". Without a blank line the body is empty, and without any line end the
// status is all that was received. Chunked framing is not undone.
RawReply splitReply(const std::string& bytes) {
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return {bytes.substr(0, bytes.find("\r\n")), ""};
  return {bytes.substr(0, bytes.find("\r\n")), bytes.substr(end + 4)};
}

// Connection: close makes the server hang up after its reply, which is what lets readUntilClosed()
// return with the whole of it.
std::string longPollRequest(uint64_t index, bool gzip = false) {
  return "GET /?index=" + std::to_string(index) + " HTTP/1.1\r\nHost: meta\r\nConnection: close\r\n" +
         (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
}

using testing::gunzip;

// The process's open sockets: the files that Raft's log opens and closes on
// threads of its own (its spare segment) come and go regardless of clients.
size_t openSockets() {
  // Stays 0 where /proc cannot be opened. The descriptor that opendir itself holds is a directory,
  // so it is not counted.
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      // readlink does not terminate what it writes; the zeroed buffer, with its last byte held
      // back, does. The entries "." and ".." are no links, so readlink fails on them and they are
      // skipped.
      char target[64] = {};
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:")) ++n;
    }
    closedir(dir);
  }
  return n;
}

class SingleNode : public ::testing::Test {
 protected:
  void SetUp() override { node.start(); }

  // The node keeps using the pool and the scratch directory until it is destroyed, so both are
  // declared before it.
  iopool::IoPool pool{2};
  ScratchDir scratch;
  ApiNode node{pool, scratch / "meta", true};
};

// ---- The command endpoint ----

TEST_F(SingleNode, CommandsAreAppliedAndAnsweredWithTheirOutcomeAndIndex) {
  // Well formed and with acceptable names, so it passes the endpoint's own checks and is refused
  // only when the state machine finds no such database.
  pinternal::CreateRetentionPolicyCommand refused;
  refused.set_database("nope");
  refused.set_retentionpolicy(services::meta::RetentionPolicySpec{"rp", 1, 0, 0}.MarshalBinary().value());
  pinternal::CASDataCommand cas;
  cas.set_data("x");
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // the Response's; for a refusal by the endpoint, the plain body
  } cases[] = {
      {"applied", createDatabase("db"), 200, ""},
      {"refused by the state machine", command(CommandType::CreateRetentionPolicyCommand, refused), 200,
       "database not found: nope"},
      {"empty body", "", 400, "\n"},
      {"not a command", "\xff\xff\xff", 400, "\n"},
      {"compare-and-swap", command(CommandType::CASDataCommand, cas), 400, "\n"},
  };
  for (const Case& c : cases) {
    // A refusal by the endpoint returns before apply(), so the index must stand still. A refusal
    // by the state machine is an entry in the log like any other: it is answered with 200 and a
    // higher index.
    uint64_t before = node.store().index();
    httpx::ClientResponse res = node.call("POST", "/execute", c.body);
    ASSERT_EQ(res.status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(res.body, c.error) << c.name;
      EXPECT_EQ(node.store().index(), before) << c.name << ": reached the log";
      continue;
    }
    EXPECT_EQ(res.header.get("Content-Type"), "application/octet-stream") << c.name;
    auto response = internal::decodeResponse(res.body);
    ASSERT_TRUE(response) << c.name << ": " << response.error().str();
    // OK stays false even for a command that was applied; success shows only as an empty Error.
    EXPECT_FALSE(response->OK) << c.name;
    EXPECT_EQ(response->Error, c.error) << c.name;
    EXPECT_GT(response->Index, before) << c.name;
    // Nothing else writes to this store meanwhile, so the index in the reply, the one in the
    // header and the store's own must agree.
    EXPECT_EQ(response->Index, node.store().index()) << c.name;
    EXPECT_EQ(res.header.get("Zozoruvu-Metaindex"), std::to_string(response->Index)) << c.name;
  }
  EXPECT_NE(node.store().snapshot()->Database("db"), nullptr);
}

// Bodies that cannot be commands: too large for the route (413), or
// broken in their chunked framing (400), refused before anything is applied.
TEST_F(SingleNode, BodiesThatCannotBeReadAreTheClientsFault) {
  const uint64_t before = node.store().index();
  // The oversized requests send little or nothing of the body they announce, so the 413 has to
  // come from the declared size alone. The chunk size is hexadecimal: 4000001 is 67,108,865 bytes,
  // one more than 64 MiB, with only two bytes behind it.
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"a length over the limit",
       "POST /execute HTTP/1.1\r\nHost: meta\r\nContent-Length: " + std::to_string(kAuthenticatedBodyLimit + 1) +
           "\r\n\r\n",
       "HTTP/1.1 413"},
      {"a chunk over the limit",
       "POST /execute HTTP/1.1\r\nHost: meta\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\nxx", "HTTP/1.1 413"},
      {"a chunk size that is no number",
       "POST /execute HTTP/1.1\r\nHost: meta\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"a restore chunk size that is no number",
       "POST /restore-meta HTTP/1.1\r\nHost: meta\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    // A raw connection, because these requests are broken in ways a proper HTTP client would not
    // send.
    RawClient raw(node.address);
    raw.send(c.request);
    std::string reply = raw.readUntilClosed().bytes;
    EXPECT_TRUE(reply.starts_with(c.status)) << c.name << ": " << reply;
  }
  EXPECT_EQ(node.store().index(), before);
}

// The names the user and role routes refuse are refused in every command
// that carries one, with the routes' error in the answer and nothing applied.
TEST_F(SingleNode, CommandsCarryingNamesTheRoutesRefuseAreNotApplied) {
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "ua".
  const std::string nul("ua\0b", 4);
  // The byte 0xff occurs nowhere in valid UTF-8.
  const std::string notUTF8 = "u\xff";
  auto user = [](const std::string& name) {
    pinternal::CreateUserCommand p;
    p.set_name(name);
    p.set_hash("$2a$10$abcdefghijklmnopqrstuu");
    return command(CommandType::CreateUserCommand, p);
  };
  auto policy = [](const std::string& db, const std::string& rp) {
    pinternal::CreateRetentionPolicyCommand p;
    p.set_database(db);
    p.set_retentionpolicy(services::meta::RetentionPolicySpec{rp, 1, 0, 0}.MarshalBinary().value());
    return command(CommandType::CreateRetentionPolicyCommand, p);
  };
  auto query = [](const std::string& name, const std::string& text) {
    pinternal::CreateContinuousQueryCommand p;
    p.set_database("db");
    p.set_name(name);
    p.set_query(text);
    return command(CommandType::CreateContinuousQueryCommand, p);
  };
  auto subscription = [](const std::string& name) {
    pinternal::CreateSubscriptionCommand p;
    p.set_name(name);
    p.set_database("db");
    p.set_retentionpolicy("autogen");
    p.set_mode("ALL");
    p.add_destinations("http://h:1");
    return command(CommandType::CreateSubscriptionCommand, p);
  };
  pinternal::CreateRoleCommand role;
  role.set_name(notUTF8);
  pinternal::AddRoleUsersCommand members;
  // The role's name and the first user are good, so the check has to go through all the users to
  // find the bad one.
  members.set_name("readers");
  members.add_users("bob");
  members.add_users(nul);
  pinternal::ChangeRoleNameCommand rename;
  // The old name is good, so the refusal can only come from the new one.
  rename.set_oldname("readers");
  rename.set_newname(std::string(256, 'r'));
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"a user name with NUL", user(nul), "name holds a NUL byte"},
      {"a user name that is not UTF-8", user(notUTF8), "name is not valid UTF-8"},
      {"a database name", createDatabase("d\xfe"), "name is not valid UTF-8"},
      {"a database name too long", createDatabase(std::string(256, 'd')), "name too long"},
      {"a retention policy's database", policy(nul, "rp"), "name holds a NUL byte"},
      {"a retention policy's name", policy("db", "r\xff"), "name is not valid UTF-8"},
      {"a continuous query's name", query("c\xc3", "SELECT 1"), "name is not valid UTF-8"},
      {"a continuous query's text", query("cq", "SELECT \xff"), "command text is not valid UTF-8"},
      {"a subscription's name", subscription(nul), "name holds a NUL byte"},
      {"a role's name", command(CommandType::CreateRoleCommand, role), "name is not valid UTF-8"},
      {"a role's member", command(CommandType::AddRoleUsersCommand, members), "name holds a NUL byte"},
      {"a role's new name", command(CommandType::ChangeRoleNameCommand, rename), "name too long"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case. The name check answers ahead of apply(), so the reply is a 200
    // carrying the error and an index that has not moved.
    const uint64_t before = node.store().index();
    httpx::ClientResponse res = node.call("POST", "/execute", c.body);
    ASSERT_EQ(res.status, 200) << c.name;
    auto response = internal::decodeResponse(res.body);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->Error, c.error) << c.name;
    EXPECT_EQ(response->Index, before) << c.name;
    EXPECT_EQ(node.store().index(), before) << c.name << ": reached the log";
  }
  // The same commands with good names are applied.
  for (const std::string& body : {createDatabase("db"), user("bob"), policy("db", "rp")}) {
    // The order matters: the retention policy needs the database that the first command creates.
    auto response = internal::decodeResponse(node.call("POST", "/execute", body).body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Error, "");
  }
  // Only bob: neither of the refused users was stored.
  EXPECT_EQ(node.store().snapshot()->Users.size(), 1u);
}

// The closed check comes before the body or the index is looked at, so a valid command is refused
// as well, and the "{}" is never parsed. The long-poll answers 500 where the other two answer 503.
TEST_F(SingleNode, ClosedHandlerRefusesCommandsAndLongPolls) {
  (void)node.h().Close();
  EXPECT_EQ(node.call("POST", "/execute", createDatabase("db")).status, 503);
  EXPECT_EQ(node.call("GET", "/?index=0").status, 500);
  EXPECT_EQ(node.call("POST", "/restore-meta", "{}").status, 503);
}

TEST_F(SingleNode, UnknownLDAPPathsAreNotFound) {
  for (const char* method : {"GET", "POST"}) {
    uint64_t before = node.store().index();
    // The query and the body would be good for the long-poll and the command endpoint, so a 404
    // with the index unmoved shows that the path was stopped ahead of both.
    httpx::ClientResponse res = node.call(method, "/ldap/v1/nothing?index=0", createDatabase("db"));
    EXPECT_EQ(res.status, 404) << method;
    EXPECT_EQ(node.store().index(), before) << method;
  }
}

// ---- The snapshot long-poll ----

TEST_F(SingleNode, BadIndexIsRefused) {
  // The last one is 2^64, one more than a 64-bit unsigned index can hold.
  for (const char* target : {"/", "/?index=", "/?index=-1", "/?index=text", "/?index=18446744073709551616"}) {
    httpx::ClientResponse res = node.call("GET", target);
    EXPECT_EQ(res.status, 400) << target;
    // The newline is added by httpx::writeError; serveSnapshot passes the text without it.
    EXPECT_EQ(res.body, "error parsing index\n") << target;
  }
}

TEST_F(SingleNode, IndexZeroIsAnsweredAtOnceWithTheWholeState) {
  // Index 0 makes serveSnapshot run the barrier before it answers, so the reply has to include
  // this write.
  ASSERT_FALSE(node.store().apply(createDatabase("db")));
  httpx::ClientResponse res = node.call("GET", "/?index=0");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.get("Content-Type"), "application/octet-stream");
  Data data = decodeData(res.body);
  EXPECT_EQ(data.Index, node.store().index());
  EXPECT_NE(data.Database("db"), nullptr);
}

TEST_F(SingleNode, LongPollAnswersWithTheNextAppliedCommand) {
  // The two indexes asked for are fixed here, before the loop writes anything. Starting at 10 they
  // are 10 and 15; if the first write moves the store to 11, the second poll is clamped to min(15,
  // 11) = 11 and waits like one at the current index.
  uint64_t current = node.store().index();
  // At the current index, and above it (a client that saw a newer leader):
  // both are answered by the next applied command.
  for (uint64_t asked : {current, current + 5}) {
    RawClient client(node.address, 20s);
    client.send(longPollRequest(asked));
    // A counted reply is one the handler has deferred. Writing before that could answer the poll
    // at once and prove nothing about waking it.
    ASSERT_TRUE(waitUntil([&] { return node.server().waitingReplies() == 1; }, 10s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(node.server().waitingReplies(), 1u) << asked << ": answered before anything changed";
    ASSERT_FALSE(node.store().apply(createDatabase("db" + std::to_string(asked))));
    RawReply reply = splitReply(client.readUntilClosed().bytes);
    EXPECT_EQ(reply.status, "HTTP/1.1 200 OK") << asked;
    EXPECT_GT(decodeData(reply.body).Index, current) << asked;
    current = node.store().index();
  }
}

TEST_F(SingleNode, AnOlderIndexIsAnsweredAtOnceWithTheLatestState) {
  // Two writes, so that current - 1 and current - 2 are both states the store has moved past.
  ASSERT_FALSE(node.store().apply(createDatabase("one")));
  ASSERT_FALSE(node.store().apply(createDatabase("two")));
  uint64_t current = node.store().index();
  // Each time right after a write: the reply holds it.
  for (uint64_t asked : {uint64_t{0}, current - 2, current - 1}) {
    ASSERT_FALSE(node.store().apply(createDatabase("at" + std::to_string(asked))));
    // Nothing is written after the request, so a poll that was wrongly deferred would find no
    // commit to wake it. The short timeout then ends the read with closed still false.
    RawClient client(node.address, 5s);
    client.send(longPollRequest(asked));
    RawClient::Received received = client.readUntilClosed();
    ASSERT_TRUE(received.closed) << asked << ": not answered at once";
    RawReply reply = splitReply(received.bytes);
    ASSERT_EQ(reply.status, "HTTP/1.1 200 OK") << asked;
    Data data = decodeData(reply.body);
    EXPECT_EQ(data.Index, node.store().index()) << asked;
    EXPECT_NE(data.Database("at" + std::to_string(asked)), nullptr) << asked;
  }
}

TEST_F(SingleNode, ShutdownAnswersWaitingLongPolls) {
  constexpr int kPolls = 20;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kPolls; ++i) {
    clients.push_back(std::make_unique<RawClient>(node.address, 20s));
    // Every second poll asks for gzip, so waiters of both kinds are woken by the close.
    clients.back()->send(longPollRequest(node.store().index(), i % 2 == 1));
  }
  ASSERT_TRUE(waitUntil([&] { return node.server().waitingReplies() == kPolls; }, 10s));
  (void)node.h().Close();
  // Close() stops the publisher, whose signal runs every deferred callback; each finds the handler
  // closed and answers 500 instead of asking for a snapshot again.
  for (auto& client : clients) {
    RawReply reply = splitReply(client->readUntilClosed().bytes);
    EXPECT_EQ(reply.status, "HTTP/1.1 500 Internal Server Error");
  }
  EXPECT_EQ(node.server().waitingReplies(), 0u);
}

// Plain and gzip long-polls of one index, woken by one commit: every reply
// of a kind is the same bytes, made from one encoding of the state, and the
// compressed one is the plain one compressed.
TEST_F(SingleNode, AThousandLongPollsShareOneEncodingOfOneCommit) {
  constexpr int kPolls = 1000;
  uint64_t current = node.store().index();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kPolls; ++i) {
    clients.push_back(std::make_unique<RawClient>(node.address, 30s));
    clients.back()->send(longPollRequest(current, i % 2 == 1));
  }
  ASSERT_TRUE(waitUntil([&] { return node.server().waitingReplies() == kPolls; }, 30s))
      << node.server().waitingReplies() << " waiting";
  // Read once all the polls are waiting, so the difference at the end counts only what the commit
  // below caused.
  int encodesBefore = node.encodes;
  ASSERT_FALSE(node.store().apply(createDatabase("db")));
  // Indexed by the gzip flag: [0] holds the plain body, [1] the compressed one. The first reply of
  // each kind sets it and the later ones must match it byte for byte.
  std::string expected[2];
  for (int i = 0; i < kPolls; ++i) {
    RawClient::Received received = clients[i]->readUntilClosed();
    RawReply reply = splitReply(received.bytes);
    ASSERT_EQ(reply.status, "HTTP/1.1 200 OK");
    bool gzip = i % 2 == 1;
    ASSERT_EQ(received.bytes.find("Content-Encoding: gzip\r\n") != std::string::npos, gzip) << received.bytes;
    if (expected[gzip].empty()) expected[gzip] = reply.body;
    ASSERT_EQ(reply.body, expected[gzip]);
  }
  EXPECT_EQ(decodeData(expected[0]).Index, node.store().index());
  EXPECT_EQ(gunzip(expected[1]), expected[0]);
  EXPECT_EQ(node.encodes - encodesBefore, 1);
  EXPECT_EQ(node.server().waitingReplies(), 0u);
}

TEST_F(SingleNode, ClientsThatGoAwayLeaveNoDescriptorOrWaitBehind) {
  constexpr int kPolls = 50;
  // Taken before any client connects, but with the node running, so the server's own sockets are
  // part of it.
  size_t baseline = openSockets();
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kPolls; ++i) {
      clients.push_back(std::make_unique<RawClient>(node.address));
      clients.back()->send(longPollRequest(node.store().index()));
    }
    ASSERT_TRUE(waitUntil([&] { return node.server().waitingReplies() == kPolls; }, 10s));
    // Both ends of each connection live in this process, so 50 polls add at least 100 sockets.
    EXPECT_GE(openSockets(), baseline + 2 * kPolls);
  }
  // The clients were destroyed at the end of the block. The server notices the closed connections
  // in its own time, hence the waiting instead of a direct check.
  EXPECT_TRUE(waitUntil([&] { return node.server().waitingReplies() == 0; }, 10s)) << node.server().waitingReplies();
  EXPECT_TRUE(waitUntil([&] { return openSockets() <= baseline; }, 10s))
      << openSockets() << " open, " << baseline << " before";
  // Nothing of the gone waits answers the next commit.
  int encodesBefore = node.encodes;
  ASSERT_FALSE(node.store().apply(createDatabase("db")));
  std::this_thread::sleep_for(50ms);
  // Encoding is done for waiters only: with none left, a commit must not cause one.
  EXPECT_EQ(node.encodes, encodesBefore);
}

// ---- Restore ----

std::string restoreBody(const Data& data) {
  control::RestoreMetaOptions options;
  // The other options keep their defaults. A snapshot that cannot be marshalled ends the test
  // through value().
  options.Data = data.MarshalBinary().value();
  return control::MarshalJSON(options);
}

// An import places shards on the cluster's data nodes.
void addDataNode(store::Store& s) {
  pinternal::CreateDataNodeCommand p;
  p.set_tcpaddr("data1:8088");
  // ASSERT returns from this helper only: if the command fails, the calling test is marked failed
  // but goes on.
  ASSERT_FALSE(s.apply(command(CommandType::CreateDataNodeCommand, p)));
}

TEST_F(SingleNode, RestoreImportsABackupAndAnswersWithTheResult) {
  addDataNode(node.store());
  Data backup;
  ASSERT_FALSE(backup.CreateDatabase("restored"));
  httpx::ClientResponse res = node.call("POST", "/restore-meta", restoreBody(backup));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.get("Content-Type"), "application/octet-stream");
  // The answer is the store's snapshot taken after the import, not the backup sent back, so its
  // Index is the node's own.
  Data after = decodeData(res.body);
  EXPECT_NE(after.Database("restored"), nullptr);
  EXPECT_EQ(after.Index, node.store().index());
  EXPECT_NE(node.store().snapshot()->Database("restored"), nullptr);
}

// A full restore of a backup of many shard groups: the node then holds
// exactly the backup's databases, each shard given to the one data node.
TEST_F(SingleNode, RestoreOfALargeBackupCommitsExactlyIt) {
  addDataNode(node.store());
  // The backup's shards are given to this node's real data node. The import places shards on
  // existing data nodes, so only then can the result equal the backup.
  const uint64_t dataNode = node.store().snapshot()->DataNodes.front().ID;
  Data backup;
  ASSERT_FALSE(backup.CreateDatabase("large"));
  services::meta::RetentionPolicyInfo policy;
  policy.Name = "autogen";
  policy.ReplicaN = 1;
  // One hour in nanoseconds, 3.6e12. The int64_t keeps the product from overflowing a 32-bit int.
  policy.ShardGroupDuration = int64_t{3600} * 1'000'000'000;
  ASSERT_FALSE(backup.CreateRetentionPolicy("large", &policy, true));
  std::vector<services::meta::ShardGroupInfo> groups;
  // Group i covers the hour from i to i + 1 and owns the shards 2i and 2i + 1: group 1 has 2 and
  // 3, group 60,000 has 120,000 and 120,001. No shard ID repeats, and the ranges join without gap
  // or overlap.
  for (uint64_t i = 1; i <= 60'000; ++i) {
    services::meta::ShardGroupInfo group;
    group.ID = i;
    group.StartTime = timeutil::Time::fromUnixNanos(static_cast<int64_t>(i) * policy.ShardGroupDuration);
    group.EndTime = timeutil::Time::fromUnixNanos(static_cast<int64_t>(i + 1) * policy.ShardGroupDuration);
    group.Shards.push_back({2 * i, {{dataNode}}});
    group.Shards.push_back({2 * i + 1, {{dataNode}}});
    groups.push_back(std::move(group));
  }
  // The groups are put in directly, so nothing has counted their IDs: the two maxima below are set
  // by hand to the highest ones used.
  backup.Database("large")->RetentionPolicy("autogen")->ShardGroups = groups;
  backup.MaxShardGroupID = 60'000;
  backup.MaxShardID = 120'001;
  std::string body = restoreBody(backup);
  // Keeps the test honest about its size: the body has to exceed 2 MiB (2,097,152 bytes).
  ASSERT_GT(body.size(), size_t{2} << 20);

  httpx::ClientResponse res = node.call("POST", "/restore-meta", body);
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
  Data answered = decodeData(res.body);
  store::DataPtr held = node.store().snapshot();
  // The cast gives both elements of the braced list one type, which the loop needs. The check
  // covers what the client was told and what the store holds.
  for (const Data* after : {static_cast<const Data*>(&answered), held.get()}) {
    ASSERT_EQ(after->Databases.size(), 1u);
    EXPECT_EQ(after->Databases.front(), backup.Databases.front());
    EXPECT_EQ(after->MaxShardGroupID, backup.MaxShardGroupID);
    EXPECT_EQ(after->MaxShardID, backup.MaxShardID);
  }
}

TEST_F(SingleNode, RestoreRefusesWhatItCannotImport) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"not JSON", "{", 400, R"({"error":"invalid request body"})"},
      {"white space only", std::string(1 << 20, ' '), 400, R"({"error":"invalid request body"})"},
      {"data that is no base64", R"({"data":"AAE!"})", 400, R"({"error":"invalid request body"})"},
      {"a field of the wrong kind", R"({"data":"AAEC","shard-id":"1"})", 400, R"({"error":"invalid request body"})"},
      {"data that is no snapshot", R"({"data":"AAEC"})", 400, ""},
  };
  for (const Case& c : cases) {
    uint64_t before = node.store().index();
    httpx::ClientResponse res = node.call("POST", "/restore-meta", c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    // An empty reply marks the case whose body decodes but whose data the store refuses. Only the
    // prefix is compared, as the rest is the store's wording, and the index is left out because
    // this refusal comes from apply() and not from before it.
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply) << c.name;
      EXPECT_EQ(node.store().index(), before) << c.name;
    } else {
      EXPECT_TRUE(res.body.starts_with(R"({"error":"problem importing metadata: )")) << c.name << ": " << res.body;
    }
  }
}

TEST(Restore, BodiesHaveTheirOwnLimit) {
  iopool::IoPool pool{2};
  ScratchDir scratch;
  // Not the fixture's node: the limit has to be in the config before the handler is made.
  ApiNode node(pool, scratch / "meta", true, [](MetaConfig& m) { m.RestoreBodyLimit = 4096; });
  node.start();
  Data backup;
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(backup.CreateDatabase("database-" + std::to_string(i)));
  std::string body = restoreBody(backup);
  // Without this a smaller encoding could slip under the limit and the request would be refused
  // for some other reason, or not at all.
  ASSERT_GT(body.size(), 4096u);
  httpx::ClientResponse res = node.call("POST", "/restore-meta", body);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, R"({"error":"problem reading request body: http: request body too large"})");
}

// ---- A follower ----

class ThreeNodes : public ::testing::Test {
 protected:
  // Node a starts as a single server and so leads; b and c start without a cluster and are added
  // by it. Each needs two steps: addPeer brings it into Raft, and the CreateMetaNode command
  // records its HTTP address.
  void SetUp() override {
    a.start();
    b.start();
    c.start();
    for (ApiNode* n : {&b, &c}) {
      ASSERT_FALSE(a.store().addPeer(n->raftAddr()));
      pinternal::CreateMetaNodeCommand p;
      p.set_httpaddr(n->address);
      p.set_tcpaddr(n->raftAddr());
      p.set_rand(7);
      ASSERT_FALSE(a.store().apply(command(CommandType::CreateMetaNodeCommand, p)));
    }
    // A follower can redirect only once it knows the leader's HTTP address, so the tests wait
    // until both do.
    ASSERT_TRUE(waitUntil([&] { return b.store().leaderHTTP() == a.address && c.store().leaderHTTP() == a.address; },
                        20s));
  }

  iopool::IoPool pool{3};
  ScratchDir scratch;
  ApiNode a{pool, scratch / "a", true};
  ApiNode b{pool, scratch / "b", false};
  ApiNode c{pool, scratch / "c", false};
};

TEST_F(ThreeNodes, FollowerRedirectsToTheLeaderBeforeAnySideEffect) {
  Data backup;
  ASSERT_FALSE(backup.CreateDatabase("restored"));
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"POST", "/execute?x=1", createDatabase("db")},
      {"GET", "/?index=0", ""},
      {"POST", "/restore-meta", restoreBody(backup)},
  };
  for (const Case& cs : cases) {
    // Measured on the leader, where a command would be committed if the follower had passed it on.
    uint64_t before = a.store().index();
    httpx::ClientResponse res = b.call(cs.method, cs.target, cs.body);
    // A 307 has the client repeat the same method and body at the new address, which the two POSTs
    // need. The Location keeps path and query, as "?x=1" shows. The commands are turned away by
    // apply(), the long-poll by the barrier for index 0.
    EXPECT_EQ(res.status, 307) << cs.target;
    EXPECT_EQ(res.header.get("Location"), "http://" + a.address + cs.target) << cs.target;
    EXPECT_EQ(a.store().index(), before) << cs.target << ": applied although redirected";
  }
}

TEST_F(ThreeNodes, FollowerLongPollIsAnsweredByTheLeadersCommit) {
  // If c were still behind, an older entry reaching it could answer the poll before the database
  // below exists.
  ASSERT_TRUE(waitUntil([&] { return c.store().index() == a.store().index(); }, 10s));
  RawClient client(c.address, 20s);
  // The index is not 0, so no barrier runs and the follower holds the poll itself instead of
  // redirecting it.
  client.send(longPollRequest(c.store().index()));
  ASSERT_TRUE(waitUntil([&] { return c.server().waitingReplies() == 1; }, 10s));
  ASSERT_FALSE(a.store().apply(createDatabase("replicated")));
  RawReply reply = splitReply(client.readUntilClosed().bytes);
  ASSERT_EQ(reply.status, "HTTP/1.1 200 OK");
  EXPECT_NE(decodeData(reply.body).Database("replicated"), nullptr);
}

}  // namespace
}  // namespace korvand::meta::httpapi
