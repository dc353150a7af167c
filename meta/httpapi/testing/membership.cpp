/*
 * Runs the membership endpoints against fakes over real loopback sockets. A request enters through
 * MemberNode's HTTP server, reaches the handler and ends in a MemberStore, which notes the call,
 * applies the injected failures and then publishes an edited copy of its metadata through
 * change(). Later reads by the handler or the test see that copy. Splitter works below HTTP: it
 * looks at the first byte of a connection, picks an upstream and relays raw bytes with two
 * threads. The destructors have an order to keep, since server and relay threads use the members
 * being torn down.
 */
#include "meta/httpapi/testing/membership.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace korvand::meta::httpapi::testing {
namespace {

// The port is given in host order and converted here. Port 0 asks the kernel to choose a free one
// when the address is bound.
sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

}  // namespace

// Returns a reduced copy with only ID and TCPHost filled in; Host stays at its default even if the
// record has one. The first match wins.
std::optional<NodeInfo> MemberStore::dataNodeByTCPHost(const std::string& tcpAddr) {
  for (const NodeInfo& node : snapshot()->DataNodes) {
    if (node.TCPHost != tcpAddr) continue;
    NodeInfo out;
    out.ID = node.ID;
    out.TCPHost = node.TCPHost;
    return out;
  }
  return std::nullopt;
}

// Looks among the meta nodes only, where Host holds the HTTP address and TCPHost the Raft one.
Result<NodeInfo> MemberStore::nodeByHTTPAddr(const std::string& httpAddr) {
  for (const NodeInfo& node : snapshot()->MetaNodes) {
    if (node.Host == httpAddr) return node;
  }
  return fail(ErrNodeNotFound);
}

// Joining twice is harmless: a TCPHost already present is added neither to raftPeers nor to the
// metadata, so the second call returns the existing record.
Result<NodeInfo> MemberStore::join(const NodeInfo& node) {
  // Recorded before the checks, so recorded() also lists calls that were refused.
  record("join " + node.Host + " " + node.TCPHost);
  if (!leading) return fail(ErrNotLeader);
  if (writeError) return fail(writeError);
  // Held across both updates, so peers() cannot see the work half done. change() locks the same
  // mutex again, which works because it is recursive.
  std::lock_guard lock(writeMu_);
  if (std::find(raftPeers.begin(), raftPeers.end(), node.TCPHost) == raftPeers.end()) {
    raftPeers.push_back(node.TCPHost);
  }
  Error err = change([&](Data& d) {
    for (const NodeInfo& n : d.MetaNodes) {
      if (n.TCPHost == node.TCPHost) return Error{};
    }
    return d.CreateMetaNode(node.Host, node.TCPHost);
  });
  if (err) return fail(err);
  // Read back from the published data, so the caller gets the stored record with its ID rather
  // than its own argument. Both addresses must match.
  for (const NodeInfo& n : snapshot()->MetaNodes) {
    if (n.Host == node.Host && n.TCPHost == node.TCPHost) return n;
  }
  return fail(ErrNodeNotFound);
}

// Needs both ID and TCPHost in the argument: the metadata record is deleted by the first and the
// Raft peer by the second. Unlike join and removePeer, it does not look at `leading`.
Error MemberStore::leave(const NodeInfo& node) {
  record("leave " + node.Host);
  if (writeError) return writeError;
  std::lock_guard lock(writeMu_);
  // Metadata goes first, so a failed delete leaves raftPeers untouched.
  if (Error err = change([&](Data& d) { return d.DeleteMetaNode(node.ID); })) return err;
  std::erase(raftPeers, node.TCPHost);
  return {};
}

// Changes raftPeers only; the meta-node record stays. An address that is not a peer succeeds
// without effect.
Error MemberStore::removePeer(const std::string& raftAddr) {
  record("removePeer " + raftAddr);
  if (!leading) return ErrNotLeader;
  if (writeError) return writeError;
  std::lock_guard lock(writeMu_);
  std::erase(raftPeers, raftAddr);
  return {};
}

Error MemberStore::deleteDataNode(uint64_t id) {
  record("deleteDataNode " + std::to_string(id));
  if (writeError) return writeError;
  return change([&](Data& d) { return d.DeleteDataNode(id, Time::now()); });
}

Result<NodeInfo> MemberStore::updateDataNode(uint64_t id, const std::string& tcpAddr) {
  record("updateDataNode " + std::to_string(id) + " " + tcpAddr);
  if (writeError) return fail(writeError);
  // The new address is published first, then used as the key to read the node back, so the result
  // carries only the ID and TCPHost.
  if (Error err = change([&](Data& d) { return d.UpdateDataNode(id, tcpAddr); })) return fail(err);
  auto node = dataNodeByTCPHost(tcpAddr);
  if (!node) return fail(Error::message("updated node is not in store"));
  return *node;
}

Error MemberStore::updateRetentionPolicy(const std::string& database, const std::string& name,
                            const services::meta::RetentionPolicyUpdate& update) {
  // An update that leaves ReplicaN unset is recorded as -1, for example "updateRetentionPolicy db0
  // rp0 -1".
  record("updateRetentionPolicy " + database + " " + name + " " + std::to_string(update.ReplicaN.value_or(-1)));
  if (writeError) return writeError;
  return change([&](Data& d) { return d.UpdateRetentionPolicy(database, name, update, false); });
}

MemberNode::MemberNode(MemberStore& store, iopool::IoPool& io, std::function<void(MetaConfig&)> configure) {
  Config config = NewConfig();
  config.Meta->InternalSharedSecret = "internal-secret";
  config.Meta->GossipFrequency = toml::Duration(0);
  // Runs after the defaults above, so a test can override them, and before the handler is built
  // from the config.
  if (configure) configure(*config.Meta);
  auto h = handler::newHandler(config, logger::Logger::make(logger::Encoding::JSON, logger::Level::Info,
                                                            std::make_shared<logger::StringWriter>()));
  EXPECT_TRUE(h) << h.error().text();
  handler_ = std::move(*h);
  pool_ = rpc::NewPool(io);
  handler_->setService(&service);
  // One object stands behind all five groups, so a write made through one is visible to reads
  // through the others.
  handler_->setStores({.metadata = &store, .membership = &store, .dataNodes = &store, .shards = &store, .users = &store});
  handler_->setDataNodeRPC(pool_.get());
  server_ = std::make_unique<httpx::Server>(
      [this](httpx::Request& r, httpx::ResponseWriter& w) { handler_->ServeHTTP(r, w); });
  // Port 0 lets the kernel choose, so nodes can run side by side; address() gives the port chosen.
  // The server starts only after the handler is fully wired.
  EXPECT_FALSE(server_->listen("127.0.0.1:0"));
  server_->start();
}

MemberNode::~MemberNode() {
  (void)handler_->Close();
  // Destroyed here, ahead of the pool's Close and of handler_, because its callback calls into
  // handler_.
  server_.reset();
  pool_->Close();
}

// The form travels in the query string and the body stays empty. With no pairs the "?" is left out
// too.
Reply MemberNode::post(const std::string& path, std::initializer_list<std::pair<const char*, std::string>> form) {
  httpx::Values values;
  for (const auto& [k, v] : form) values.add(k, v);
  return send("POST", path + (values.empty() ? "" : "?" + values.encode()), "");
}

Reply MemberNode::send(const std::string& method, const std::string& target, std::string body) {
  httpx::ClientRequest req;
  req.method = method;
  req.url = "http://" + address() + target;
  req.body = std::move(body);
  auto res = client_.send(std::move(req));
  EXPECT_TRUE(res) << res.error().text();
  // A failed exchange has already failed the test; the empty reply has status 0, which no HTTP
  // server sends.
  if (!res) return {};
  return {res->status, res->header, res->body};
}

StatusServer::StatusServer(std::function<void(httpx::Request&, httpx::ResponseWriter&)> serve,
                      httpx::ServerOptions options)
    : server_([serve = std::move(serve)](httpx::Request& r, httpx::ResponseWriter& w) { serve(r, w); },
              std::move(options)) {
  EXPECT_FALSE(server_.listen("127.0.0.1:0"));
  server_.start();
}

Splitter::Splitter(std::string httpAddr, std::string rpcAddr) : http_(port(httpAddr)), rpc_(port(rpcAddr)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = loopback(0);
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(listener_, 16), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
  address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // Started last, since the thread reads the listener and both ports.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Splitter::~Splitter() {
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown above makes the pending accept fail, which ends acceptLoop. After this join
  // nothing more is added to fds_ or relays_.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : relays_) t.join();
  // Closed only once the relays have ended; a number freed earlier could be reused while a relay
  // still reads from it.
  for (int fd : fds_) ::close(fd);
  ::close(listener_);
}

int Splitter::port(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

void Splitter::acceptLoop() {
  for (;;) {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    char first = 0;
    // Peeking leaves the byte in the socket, so the relay still forwards the whole stream. A
    // client that closes without sending is dropped.
    if (::recv(client, &first, 1, MSG_PEEK) != 1) {
      ::close(client);
      continue;
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    // Only 'G' selects HTTP, so a POST would go to the RPC port.
    sockaddr_in sa = loopback(first == 'G' ? http_ : rpc_);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(client);
      ::close(upstream);
      continue;
    }
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    fds_.push_back(upstream);
    relays_.emplace_back([client, upstream] { relay(client, upstream); });
    relays_.emplace_back([client, upstream] { relay(upstream, client); });
  }
}

// Copies one direction. At the end of its source it shuts down only the write side of `to`, so the
// opposite relay can still deliver a late reply.
void Splitter::relay(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace korvand::meta::httpapi::testing
