// In-process meta nodes for the meta client's tests: a real store on its own
// loopback Raft port, and an HTTP server that answers the meta API routes
// the client calls the way a meta node answers them: commands on
// "/execute" handed to the store as sent, the metadata long-poll by index,
// the user, access-rule, lease, join, ping and status routes, the index
// header on every answer, and a redirect to the leader from a follower.
// `intercept` lets a test answer a request itself (a fault, a stray status).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "meta/grants_access.h"
#include "meta/httpapi/user_action.h"
#include "meta/internal/envelope.h"
#include "meta/store/node_test_util.h"
#include "pkg/httpx/client.h"
#include "pkg/httpx/http.h"
#include "pkg/httpx/server.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"
#include "pkg/strconv/strconv.h"
#include "services/meta/leases.h"

namespace korvand::meta::client::testing {

using namespace std::chrono_literals;

// Runs a store and an HTTP server as one unit that a test can stop and bring back on the same
// addresses. Each request goes through handle, which offers it to the intercept, refuses it while
// the store is not ready, then wraps the writer and lets route pick the endpoint. Endpoints that
// change the store turn a not-leader error into a redirect. The server listens from construction
// on, but the store opens only with start(). The fixture after it creates clients for such nodes
// and closes them when the test ends.
class MetaNode {
 public:
  // Returns true when it answered the request itself.
  using Intercept = std::function<bool(httpx::Request&, httpx::ResponseWriter&)>;

  MetaNode(iopool::IoPool& pool, std::string dir, bool singleServer)
      : node_(pool, std::move(dir), singleServer), closing_(sync::makeSignal()) {
    serve();
  }
  ~MetaNode() { stop(); }

  // Opens the store (a single server elects itself).
  void start() { node_.start(); }
  // The node dies: its server stops answering and its store closes.
  void stop() {
    // Closed before the server goes, because a snapshot request may be parked in wake->wait() and
    // would otherwise stay there until a newer index came or its client left.
    closing_->close();
    server_.reset();
    node_.stop();
  }
  // Comes back on the same addresses and directory.
  void restart() {
    // A closed signal stays closed, so a fresh one has to be in place before serving again; with
    // the old one every snapshot request would wake at once and answer 500.
    closing_ = sync::makeSignal();
    serve(httpAddr_);
    // The HTTP side is already up here while the store is not, so requests that arrive before
    // start() finishes get the 503 from handle.
    node_.listen(node_.raftAddr);
    node_.httpAddr = httpAddr_;
    node_.start();
  }

  // Dereferences without the null check that handle makes, so call it only while the node holds a
  // store.
  store::Store& store() { return *node_.store; }
  const std::string& httpAddr() const { return httpAddr_; }
  const std::string& raftAddr() const { return node_.raftAddr; }
  bool singleServer() const { return node_.singleServer; }
  void setSingleServer(bool single) { node_.singleServer = single; }
  void setIntercept(Intercept fn) {
    // Applies to requests that copy the intercept after this point; a request that already took
    // its copy goes on with the old function.
    std::lock_guard lock(mu_);
    intercept_ = std::move(fn);
  }
  int snapshotRequests() const { return snapshotRequests_.load(); }
  int executeRequests() const { return executeRequests_.load(); }

 private:
  // Port 0 lets the system choose a free port, which boundAddress() then reports. On restart the
  // argument is a reference to httpAddr_ itself, so it must not be read after httpAddr_ is
  // assigned below.
  void serve(const std::string& address = "127.0.0.1:0") {
    server_ = std::make_unique<httpx::Server>([this](httpx::Request& r, httpx::ResponseWriter& w) { handle(r, w); });
    // A port given back by a stopped server may still be held for a moment.
    Error err = server_->listen(address);
    // One attempt has been made above; up to 200 more follow, 20 ms apart, so a port that stays
    // taken fails the test after about 4 seconds.
    for (int i = 0; err && i < 200; ++i) {
      std::this_thread::sleep_for(20ms);
      err = server_->listen(address);
    }
    // A fatal assertion returns from serve() only. The constructor or restart() that called it
    // carries on, with the server not started and httpAddr_ unchanged.
    ASSERT_FALSE(err) << err.str();
    server_->start();
    httpAddr_ = server_->boundAddress();
    node_.httpAddr = httpAddr_;
  }

  void handle(httpx::Request& r, httpx::ResponseWriter& w) {
    Intercept intercept;
    {
      // The function is copied under the lock and called outside it, so a slow intercept does not
      // hold up other requests and an intercept may itself call setIntercept without deadlock.
      std::lock_guard lock(mu_);
      intercept = intercept_;
    }
    // The intercept gets the bare writer, so its answers carry the index header only if it sets
    // one. It also runs before the store check and can therefore answer for a node whose store is
    // closed.
    if (intercept && intercept(r, w)) return;
    if (!node_.store || !node_.store->ready()) {
      // jsonError redirects on a not-leader error, and the redirect dereferences the store; this
      // plain message keeps clear of that path while the store may be null.
      jsonError(w, r, Error::message("store not open"), 503);
      return;
    }
    IndexWriter iw(w, *node_.store);
    route(r, iw);
    iw.writeHeader(200);  // a reply without body still carries the index
  }

  // Sets the store's index on the answer when its header is written, after
  // the endpoint's change.
  class IndexWriter : public httpx::ForwardingWriter {
   public:
    IndexWriter(httpx::ResponseWriter& inner, store::Store& store) : ForwardingWriter(inner), store_(store) {}
    void writeHeader(int status) override {
      // The index is read at the first header write, not when the request arrives, so a reply to a
      // change carries an index taken after it. Later calls still reach the inner writer, and the
      // first status stands only if that writer ignores them.
      if (!written_) header().set("Zozoruvu-Metaindex", std::to_string(store_.index()));
      written_ = true;
      inner_.writeHeader(status);
    }
    void write(std::string_view data) override {
      // A body written without a status means 200. After an explicit status, such as the 409 of a
      // refused lease, this call is a repeat that must have no effect.
      writeHeader(200);
      inner_.write(data);
    }

   private:
    store::Store& store_;
    bool written_ = false;
  };

  // The order matters: the named routes come before the two catch-alls. Any other GET is taken as
  // a snapshot request and any other POST as a command, so a new route has to be added above them.
  // The rules prefix is matched without a method, which lets PATCH and DELETE through.
  void route(httpx::Request& r, httpx::ResponseWriter& w) {
    if (r.method == "GET" && r.path == "/ping") return;
    if (r.method == "GET" && r.path == "/status") return status(w);
    if (r.method == "POST" && r.path == "/join") return join(r, w);
    if (r.method == "POST" && r.path == "/user") return user(r, w);
    if (r.method == "GET" && r.path == "/lease") return lease(r, w);
    if (r.path.starts_with("/zozoruvu/v2/acl/")) return rules(r, w);
    if (r.method == "GET") return snapshot(r, w);
    if (r.method == "POST") return execute(r, w);
    jsonError(w, r, errorf("unsupported method: {}", r.method), 400);
  }

  static bool notLeader(const Error& err) { return err.is(ErrNotLeader); }

  void redirectToLeader(httpx::ResponseWriter& w, const httpx::Request& r) {
    std::string leader = node_.store->leaderHTTP();
    if (leader.empty()) {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(503);
      w.write(R"({"error":"no leader"})");
      return;
    }
    // Path and query are passed on in raw form, so their escaping reaches the leader unchanged;
    // "/lease" with query "name=x" becomes "/lease?name=x" on the leader. Status 307 obliges the
    // client to repeat the same method and body, which a redirected POST needs.
    std::string url = "http://" + leader + r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
    httpx::redirect(w, r, url, 307);
  }

  void jsonError(httpx::ResponseWriter& w, const httpx::Request& r, const Error& err, int status) {
    // The given status is dropped for a not-leader error, so endpoints can pass store errors here
    // without testing for it first.
    if (notLeader(err)) return redirectToLeader(w, r);
    jsonio::Writer body;
    body.beginObject().key("error").string(err.text()).endObject();
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(body.str());
  }

  void execute(httpx::Request& r, httpx::ResponseWriter& w) {
    ++executeRequests_;
    auto body = r.body();
    if (!body) return httpx::writeError(w, "", 500);
    auto command = internal::Command::decode(*body);
    // The decoded command serves only to refuse bodies that do not parse and this one type; the
    // store is given the original bytes.
    if (!command || command->type() == internal::CommandType::CASDataCommand) return httpx::writeError(w, "", 400);
    Error err = node_.store->apply(std::string(*body));
    if (notLeader(err)) return redirectToLeader(w, r);
    w.header().set("Content-Type", "application/octet-stream");
    // An error from applying the command, other than not being the leader, travels inside a 200
    // reply, so the caller must decode the body to learn whether it worked. The index is read
    // after apply.
    w.write(internal::encodeResponse(err.text(), node_.store->index()));
  }

  void snapshot(httpx::Request& r, httpx::ResponseWriter& w) {
    ++snapshotRequests_;
    auto index = strconv::parseUint(r.query().get("index"), 10, 64);
    if (!index) return httpx::writeError(w, "error parsing index", 400);
    // Index 0 comes from a caller that has no copy yet. The store gets up to 30 seconds in
    // applied(); a not-leader error becomes a redirect and any other a 500. A request with a
    // non-zero index skips this and goes straight to waiting.
    if (*index == 0) {
      Error err = node_.store->applied(std::chrono::milliseconds(30'000));
      if (notLeader(err)) return redirectToLeader(w, r);
      if (err) return httpx::writeError(w, "", 500);
    }
    // One wake-up for whichever comes first: a newer index, the client
    // going away, or this node closing.
    auto wake = sync::makeSignal();
    // restart() puts a new signal in closing_, so the local pointer makes sure that the signal
    // subscribed to is the one tested after the wait.
    sync::SignalPtr closing = closing_;
    std::vector<std::pair<sync::SignalPtr, uint64_t>> watched;
    for (const sync::SignalPtr& s : {node_.store->afterIndex(*index), closing, w.closeNotify()}) {
      if (!s) continue;
      // The callback holds its own reference to wake, so a late call still finds it alive. The
      // list above is temporary, and watched keeps each signal alive until it is unsubscribed.
      uint64_t id = s->subscribe([wake] { wake->close(); });
      if (id == 0) wake->close();  // already closed
      watched.emplace_back(s, id);
    }
    wake->wait();
    // The closing signal outlives the request, so a callback left behind would pile up with every
    // poll.
    for (auto& [s, id] : watched) {
      if (id != 0) s->unsubscribe(id);
    }
    // Tested first, so a node that is stopping answers 500 even if a newer index arrived at the
    // same time.
    if (closing->closed()) return httpx::writeError(w, "", 500);
    if (auto gone = w.closeNotify(); gone && gone->closed()) return;
    // Taken after the wake-up, so it holds the state at this moment, which may be several changes
    // past the index that ended the wait.
    auto bytes = node_.store->encodedSnapshot();
    if (!bytes) return httpx::writeError(w, "", 500);
    w.header().set("Content-Type", "application/octet-stream");
    w.write(**bytes);
  }

  void status(httpx::ResponseWriter& w) {
    jsonio::Writer body;
    body.beginObject()
        .key("nodeType").string("meta")
        .key("leader").string(node_.store->leaderHTTP())
        .key("httpAddr").string(httpAddr_)
        .key("raftAddr").string(node_.raftAddr)
        .key("peers").beginArray();
    for (const std::string& p : node_.store->peers()) body.string(p);
    body.endArray().endObject().endLine();
    w.header().set("Content-Type", "application/json");
    w.write(body.str());
  }

  void join(httpx::Request& r, httpx::ResponseWriter& w) {
    std::string addr = r.formValue("addr");
    if (addr.empty()) return jsonError(w, r, Error::message("addr is required"), 400);
    // The caller sends only an HTTP address; the joining node is asked for its own addresses, so
    // it must already be serving and have its store ready, or its status route answers 503.
    httpx::ClientRequest ask;
    ask.url = "http://" + addr + "/status";
    auto res = httpx::Client().send(std::move(ask));
    if (!res) return jsonError(w, r, res.error(), 502);
    auto json = jsonio::parse(res->body);
    if (!json) return jsonError(w, r, Error::message("invalid status body"), 500);
    NodeInfo node;
    (void)jsonio::read(*json, "httpAddr", node.Host);
    (void)jsonio::read(*json, "raftAddr", node.TCPHost);
    // On a follower the not-leader error passes through jsonError and sends the caller to the
    // leader, which asks the joining node again.
    auto joined = node_.store->join(node);
    if (!joined) return jsonError(w, r, joined.error(), 500);
    jsonio::Writer body;
    body.beginObject()
        .key("id").unsignedInteger(joined->ID)
        .key("version").string("")
        .key("httpAddr").string(joined->Host)
        .key("httpScheme").string("http")
        .key("raftAddr").string(joined->TCPHost)
        .endObject().endLine();
    w.header().set("Content-Type", "application/json");
    w.write(body.str());
  }

  void user(httpx::Request& r, httpx::ResponseWriter& w) {
    auto action = httpapi::readUserAction(r);
    if (!action) return jsonError(w, r, action.error(), 400);
    const User& u = *action->user;
    // Converted for each action, so unreadable permissions are refused with 400 even for an action
    // that does not use them.
    auto perms = toScopedPermissions(u.permissions);
    if (!perms) return jsonError(w, r, perms.error(), 400);
    Error err;
    if (action->action == "create") {
      err = node_.store->createUser(u.name, u.hash, *perms);
    } else if (action->action == "delete") {
      err = node_.store->deleteUser(u.name);
    } else if (action->action == "change-password") {
      err = node_.store->setUserPassword(u.name, u.hash);
    } else if (action->action == "add-permissions") {
      err = node_.store->addUserPermissions(u.name, *perms);
    } else if (action->action == "remove-permissions") {
      err = node_.store->removeUserPermissions(u.name, *perms);
    } else {
      err = errorf("invalid action: {}", action->action);
    }
    // Success writes nothing here; handle then sends the 200 with the index header.
    if (err) return jsonError(w, r, err, 400);
  }

  void lease(httpx::Request& r, httpx::ResponseWriter& w) {
    std::string name = r.formValue("name");
    if (name.empty()) return jsonError(w, r, Error::message("lease name is empty"), 400);
    auto nodeID = strconv::parseUint(r.formValue("node_id"), 10, 64);
    if (!nodeID) return jsonError(w, r, Error::message("invalid node_id"), 400);
    // Leases live in this node's memory, not in the store, so no leader check is made and two
    // nodes can grant the same name. A refusal is a 409 that still carries the lease returned by
    // Acquire.
    auto result = leases_.Acquire(name, *nodeID, timeutil::Time::now());
    w.header().set("Content-Type", "application/json");
    w.writeHeader(result.err ? 409 : 200);
    w.write(services::meta::leaseJSON(result.lease));
  }

  // POST ".../grants", PATCH or DELETE ".../grants/<id>"; the same for
  // restrictions.
  void rules(httpx::Request& r, httpx::ResponseWriter& w) {
    std::string_view rest = std::string_view(r.path).substr(std::string_view("/zozoruvu/v2/acl/").size());
    bool grants = rest.starts_with("grants");
    rest.remove_prefix(grants ? 6 : std::string_view("restrictions").size());
    // Stays 0 when the path has no id, as on a create. "grants/7" has been cut to "/7" by now,
    // which gives 7.
    uint64_t id = 0;
    if (rest.starts_with("/")) {
      auto parsed = strconv::parseUint(rest.substr(1), 10, 64);
      if (!parsed) return jsonError(w, r, Error::message("invalid id"), 400);
      id = *parsed;
    }
    if (r.method == "DELETE") {
      Error err = grants ? node_.store->deleteGrant(id) : node_.store->deleteRestriction(id);
      if (err) return jsonError(w, r, err, 400);
      return;
    }
    auto body = r.body();
    if (!body) return jsonError(w, r, body.error(), 400);
    std::string answer;
    if (grants) {
      auto rule = grantFromJSON(*body);
      if (!rule) return jsonError(w, r, rule.error(), 400);
      // The id in the path replaces whatever id the body held; for a create that makes it 0.
      rule->ID = id;
      auto stored = r.method == "PATCH" ? node_.store->updateGrant(*rule) : node_.store->createGrant(*rule);
      if (!stored) return jsonError(w, r, stored.error(), 400);
      // The reply is built from the rule the store returned, not from the one sent.
      answer = toJSON(*stored);
    } else {
      auto rule = restrictionFromJSON(*body);
      if (!rule) return jsonError(w, r, rule.error(), 400);
      rule->ID = id;
      auto stored = r.method == "PATCH" ? node_.store->updateRestriction(*rule) : node_.store->createRestriction(*rule);
      if (!stored) return jsonError(w, r, stored.error(), 400);
      answer = toJSON(*stored);
    }
    w.header().set("Content-Type", "application/json");
    w.write(answer);
  }

  store::testing::StoreNode node_;
  sync::SignalPtr closing_;  // closed when the node stops; ends waiting long-polls
  std::unique_ptr<httpx::Server> server_;
  // Kept after stop(), since restart() needs it to claim the same port for clients that still know
  // this address.
  std::string httpAddr_;
  std::mutex mu_;  // guards intercept_
  Intercept intercept_;
  // The cast makes the product 64-bit; 60 times 1'000'000'000 would overflow a 32-bit int. stop()
  // and restart() leave this member alone, so leases outlast a restart.
  services::meta::Leases leases_{int64_t(60) * 1'000'000'000};
  // Both counters rise on entry to their endpoint, so refused and redirected requests count, while
  // those answered by the intercept or by the 503 in handle do not.
  std::atomic<int> snapshotRequests_{0};
  std::atomic<int> executeRequests_{0};
};

}  // namespace korvand::meta::client::testing

namespace korvand::meta::client::testing {

// A pool, a scratch directory and the clients a test opens, closed at the end.
class ClientTestBase : public ::testing::Test {
 protected:
  ~ClientTestBase() override {
    // Runs after the test body and the members of a derived fixture are gone, so nodes held there
    // have already stopped. A close error is dropped for that reason, and a client may have been
    // closed by its test before.
    for (auto& c : clients_) (void)c->Close();
  }

  // Only builds the path; nothing is created here.
  std::string dir(const std::string& name) { return scratch_.path() + "/" + name; }

  // The client is set up but not opened, for tests that act before Open or expect it to fail. The
  // fixture keeps a reference, so the client lives until the end even if the test drops its own.
  std::shared_ptr<Client> newClient(std::vector<std::string> servers, std::string tcpAddr = "",
                                    ldap::LDAPService* ldapService = nullptr) {
    services::meta::Config config;
    auto c = Client::NewClient(config, ldapService, std::move(tcpAddr));
    EXPECT_FALSE(c->SetMetaServers(std::move(servers)));
    clients_.push_back(c);
    return c;
  }
  std::shared_ptr<Client> openClient(std::vector<std::string> servers, std::string tcpAddr = "") {
    auto c = newClient(std::move(servers), std::move(tcpAddr));
    Error err = c->Open();
    // A non-fatal check: the client is returned even when opening failed, and the test runs on
    // with it.
    EXPECT_FALSE(err) << err.str();
    return c;
  }

  iopool::IoPool pool_{2};
  store::testing::ScratchDir scratch_;
  std::vector<std::shared_ptr<Client>> clients_;
};

// The text of a result's error, or a marker when it has none.
template <typename T>
std::string errorText(const Result<T>& result) {
  return result ? std::string("<no error>") : result.error().str();
}

// Whether a result failed with an error of that kind.
template <typename T>
bool failedWith(const Result<T>& result, const ErrorDef& kind) {
  return !result && result.error().is(kind);
}

// Every node of `nodes` that leads, or nullptr.
inline MetaNode* leaderOf(std::initializer_list<MetaNode*> nodes) {
  // Gives the first match in list order. During an election there may be none, so callers have to
  // expect nullptr, and a deposed leader can report itself for a short while. Each node must hold
  // a store.
  for (MetaNode* n : nodes) {
    if (n->store().isLeader()) return n;
  }
  return nullptr;
}

}  // namespace korvand::meta::client::testing
