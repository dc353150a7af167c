// The meta API's routing, middleware and authentication, through a real
// server on loopback over a fake store.
#include "meta/httpapi/handler.h"

#include <regex>

#include <gtest/gtest.h>

#include "meta/httpapi/testing/fake_store.h"
#include "meta/httpapi/testing/gzip.h"
#include "meta/httpapi/testing/reply.h"
#include "meta/ldap/testing/fake_service.h"
#include "pkg/httpx/server.h"
#include "pkg/jsonio/base64.h"
#include "pkg/jwt/jwt.h"

namespace korvand::meta::httpapi {
namespace {

using testing::FakeStore;

constexpr const char* kSharedSecret = "shared-secret";
constexpr const char* kInternalSecret = "internal-secret";

struct FixedService : ServiceView {
  std::string RemoteHTTPAddr() const override { return "localhost:8091"; }
  std::string RemoteRaftAddr() const override { return "localhost:8089"; }
  std::string Version() const override { return "1.2.3"; }
};

using testing::Reply;

using testing::gunzip;

std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + jsonio::encodeBase64(user + ":" + password);
}

std::string token(const std::string& claims, const std::string& key, const char* alg = "HS512") {
  auto t = jwt::sign(alg, claims, key);
  EXPECT_TRUE(t) << t.error().text();
  return "Bearer " + t.value_or("");
}

std::string futureExp() { return std::to_string(timeutil::Time::now().unixSeconds() + 3600); }

ScopedPermissions clusterPermissions(std::initializer_list<Permission> permissions) {
  ScopedPermissions out;
  out.Add("", permissions);
  return out;
}

// Users: "admin" (the administrator set), "alice" (nothing), "ops"
// (AddRemoveNode), "all" (every permission), "viarole" (an administrator
// through a role only). Each one's password is its name followed by "pw".
Data usersData(bool withAdmin) {
  Data d;
  ScopedPermissions admin;
  AddAdminPermissions(admin);
  if (withAdmin) {
    EXPECT_FALSE(d.CreateUser("admin", "h", admin));
  }
  EXPECT_FALSE(d.CreateUser("alice", "h"));
  EXPECT_FALSE(d.CreateUser("ops", "h", clusterPermissions({AddRemoveNodePermission})));
  if (withAdmin) {
    ScopedPermissions all;
    for (Permission p = 1; p <= 18; ++p) all.Add("", {p});
    EXPECT_FALSE(d.CreateUser("all", "h", all));
  }
  return d;
}

class Node {
 public:
  explicit Node(std::function<void(MetaConfig&)> configure = {}) {
    config_ = NewConfig();
    config_.Meta->SharedSecret = kSharedSecret;
    config_.Meta->InternalSharedSecret = kInternalSecret;
    if (configure) configure(*config_.Meta);
    logs = std::make_shared<logger::StringWriter>();
    auto h = handler::newHandler(config_, logger::Logger::make(logger::Encoding::JSON, logger::Level::Info, logs));
    EXPECT_TRUE(h) << h.error().text();
    h_ = std::move(*h);
    h_->setService(&service_);
    h_->setStores({.metadata = &store, .membership = &store, .users = &store});
    registerEndpoints();
    server_ = std::make_unique<httpx::Server>(
        [this](httpx::Request& r, httpx::ResponseWriter& w) { h_->ServeHTTP(r, w); });
    EXPECT_FALSE(server_->listen("127.0.0.1:0"));
    server_->start();
    httpx::ClientOptions options;
    options.followRedirects = false;
    client_ = httpx::Client(options);
  }

  Reply call(const std::string& method, const std::string& target,
             std::initializer_list<std::pair<const char*, std::string>> headers = {}, std::string body = {}) {
    httpx::ClientRequest req;
    req.method = method;
    req.url = "http://" + server_->boundAddress() + target;
    for (const auto& [k, v] : headers) req.header.set(k, v);
    req.body = std::move(body);
    auto res = client_->send(std::move(req));
    EXPECT_TRUE(res) << res.error().text();
    if (!res) return {};
    return {res->status, res->header, res->body};
  }
  Reply get(const std::string& target, std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
    return call("GET", target, headers);
  }

  handler& h() { return *h_; }
  std::string address() const { return server_->boundAddress(); }

  FakeStore store;
  std::shared_ptr<logger::StringWriter> logs;

 private:
  void registerEndpoints() {
    auto text = [](std::string body) {
      return [body](httpx::Request&, httpx::ResponseWriter& w) { w.write(body); };
    };
    // Echoes the body it reads, so tests see that earlier readers put it back.
    auto echo = [](httpx::Request& r, httpx::ResponseWriter& w) {
      auto body = r.body();
      if (!body) {
        httpx::writeError(w, body.error().text(), 413);
        return;
      }
      w.write(*body);
    };
    for (const char* path : {"/ping", "/status", "/show-cluster", "/user", "/role", "/lease", "/copy-shard-status"}) {
      h_->handleGet(path, path, text(std::string("get ") + path));
    }
    for (const char* path : {"/user", "/join", "/announce", "/restore-meta", "/role"}) {
      h_->handlePost(path, path, echo);
    }
    h_->handleGet("/panic", "panic", [](httpx::Request&, httpx::ResponseWriter&) -> void {
      throw std::runtime_error("endpoint broke");
    });
    h_->handleGet("/moved", "moved", [this](httpx::Request& r, httpx::ResponseWriter& w) {
      h_->jsonError(wrap(ErrNotLeader, "problem importing metadata"), w, r, 500);
    });
    // Only the identity redirects, never words that look like it.
    h_->handleGet("/says-moved", "says-moved", [this](httpx::Request& r, httpx::ResponseWriter& w) {
      h_->jsonError(Error::message("peer said: node is not the leader"), w, r, 500);
    });
    h_->handleGet("/json-error", "json-error", [this](httpx::Request& r, httpx::ResponseWriter& w) {
      h_->jsonError(Error::message("boom \"quoted\""), w, r, 418);
    });
    h_->handleGet("/plain-error", "plain-error", [this](httpx::Request&, httpx::ResponseWriter& w) {
      h_->httpError(Error::message("secret detail"), w, 409);
    });
    h_->setSnapshotEndpoint(text("snapshot"));
    h_->setExecEndpoint(text("exec"));
  }

  Config config_;
  FixedService service_;
  std::unique_ptr<handler> h_;
  std::unique_ptr<httpx::Server> server_;
  std::optional<httpx::Client> client_;
};

// ---- Routing and middleware ----

TEST(Middleware, EveryReplyCarriesIndexVersionAndAFreshRequestID) {
  Node node;
  Reply r = node.get("/ping", {{"Request-Id", "client-chosen"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "get /ping");
  EXPECT_EQ(r.header.get("Zozoruvu-Metaindex"), "42");
  EXPECT_EQ(r.header.get("X-Zozoruvu-Version"), "1.2.3");
  std::string id(r.header.get("Request-Id"));
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
  node.store.indexValue = 43;
  Reply second = node.get("/ping");
  EXPECT_EQ(second.header.get("Zozoruvu-Metaindex"), "43");
  EXPECT_NE(second.header.get("Request-Id"), id);
}

TEST(Middleware, Routing) {
  Node node;
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/no-such-path", 200, "snapshot"},
      {"POST", "/no-such-path", 200, "exec"},
      {"GET", "/status", 200, "get /status"},
      {"PUT", "/ping", 400, "\n"},
      {"DELETE", "/grants/3", 400, "\n"},
  };
  for (const auto& c : cases) {
    Reply r = node.call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  Reply put = node.call("PUT", "/ping");
  EXPECT_EQ(put.header.get("Zozoruvu-Metaindex"), "42");
  EXPECT_FALSE(put.header.has("Request-Id"));
  EXPECT_FALSE(put.header.has("X-Zozoruvu-Version"));
}

TEST(Middleware, ProfilerBypassesEverything) {
  Node off([](MetaConfig& m) { m.PprofEnabled = false; });
  Reply r = off.get("/debug/pprof/heap");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header.has("Zozoruvu-Metaindex"));

  Node open;
  Reply cmdline = open.get("/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200) << "without authentication, served to anyone";
  EXPECT_NE(cmdline.body.find("korvand_meta_httpapi_test"), std::string::npos);
  EXPECT_FALSE(cmdline.header.has("Zozoruvu-Metaindex"));

  Node authOff([](MetaConfig& m) {
    m.AuthEnabled = true;
    m.PprofEnabled = false;
  });
  EXPECT_EQ(authOff.get("/debug/pprof/cmdline").status, 404);
}

TEST(Middleware, WithAuthenticationOnlyAnAdministratorOrTheInternalTokenMayProfile) {
  Node node([](MetaConfig& m) { m.AuthEnabled = true; });
  node.store.setData(usersData(true));
  for (const char* user : {"admin", "ops"}) node.store.setPassword(user, std::string(user) + "pw");
  const std::string internal = token(R"({"username":"","exp":)" + futureExp() + "}", kInternalSecret);
  const std::string alice = token(R"({"username":"alice","exp":)" + futureExp() + "}", kSharedSecret);
  struct Case {
    const char* who;
    std::string authorization;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {"no credentials", "", 401, R"({"error":"unable to parse authentication credentials"})"},
      {"a wrong password", basic("admin", "nope"), 401, R"({"error":"authorization failed"})"},
      {"a user without the administrator set", basic("ops", "opspw"), 403,
       R"({"error":"profiling requires administrator credentials"})"},
      {"a token of a user without it", alice, 403, R"({"error":"profiling requires administrator credentials"})"},
      {"an administrator", basic("admin", "adminpw"), 200, ""},
      {"the internal token", internal, 200, ""},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile"}) {
      Reply r = c.authorization.empty() ? node.get(path) : node.get(path, {{"Authorization", c.authorization}});
      int expected = c.status == 200 && std::string_view(path) == "/debug/pprof/profile" ? 404 : c.status;
      EXPECT_EQ(r.status, expected) << c.who << " " << path;
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body) << c.who << " " << path;
        EXPECT_EQ(r.header.get("Content-Type"), "application/json") << c.who << " " << path;
      }
    }
  }
}

TEST(Middleware, GzipWhenTheClientAcceptsIt) {
  Node node;
  Reply zipped = node.get("/ping", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(zipped.header.get("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(zipped.body), "get /ping");
  Reply plain = node.get("/ping", {{"Accept-Encoding", "deflate"}});
  EXPECT_FALSE(plain.header.has("Content-Encoding"));
  EXPECT_EQ(plain.body, "get /ping");
  Reply error = node.get("/json-error", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(error.status, 418);
  EXPECT_EQ(gunzip(error.body), R"({"error":"boom \"quoted\""})");
}

TEST(Middleware, AccessLogRedactsPasswordsAndShowsTheRequestID) {
  Node node([](MetaConfig& m) { m.ClusterTracing = true; });
  Reply r = node.get("/ping?u=alice&p=s3cret&password=other", {{"User-Agent", "tester"}, {"Referer", "ref"}});
  std::string logs = node.logs->str();
  EXPECT_EQ(logs.find("s3cret"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("other"), std::string::npos) << logs;
  auto line = logs.substr(logs.find(R"("msg":"weblog")"));
  line = line.substr(0, line.find('\n'));
  for (const std::string& want : {
           std::string(R"("host":"127.0.0.1")"), std::string(R"("user-id":"")"),
           std::string(R"("username":"alice")"), std::string(R"("method":"GET")"),
           std::string(R"("uri":"/ping?p=%5BREDACTED%5D&password=%5BREDACTED%5D&u=alice")"),
           std::string(R"("protocol":"HTTP/1.1")"), std::string(R"("status":200)"), std::string(R"("size":9)"),
           std::string(R"("referrer":"ref")"), std::string(R"("user-agent":"tester")"),
           R"("request-id":")" + std::string(r.header.get("Request-Id")) + "\"",
           std::string(R"("execution-time":)"), std::string(R"("execution-time-readable":)")}) {
    EXPECT_NE(line.find(want), std::string::npos) << want << " missing from " << line;
  }
  node.get("/ping", {{"Authorization", basic("bob", "pw")}});
  EXPECT_NE(node.logs->str().find(R"("username":"bob")"), std::string::npos);
}

TEST(Middleware, RecoveryAnswers500AndTheServerGoesOn) {
  Node node;
  for (const char* encoding : {"", "gzip"}) {
    node.logs->clear();
    Reply r = node.get("/panic", {{"Accept-Encoding", encoding}});
    EXPECT_EQ(r.status, 500) << encoding;
    EXPECT_EQ(r.body, "") << encoding;
    EXPECT_FALSE(r.header.has("Content-Encoding")) << "a failure is not sent as a compressed reply";
    std::string logs = node.logs->str();
    EXPECT_NE(logs.find(R"("msg":"panic")"), std::string::npos);
    EXPECT_NE(logs.find(R"("error":"endpoint broke")"), std::string::npos);
    EXPECT_NE(logs.find(R"("status":200)"), std::string::npos) << "the line shows what was recorded before";
    EXPECT_NE(logs.find(R"("stacktrace":)"), std::string::npos);
    EXPECT_EQ(node.get("/ping").status, 200);
  }
}

TEST(Middleware, ErrorReplies) {
  Node node([](MetaConfig& m) { m.ClusterTracing = true; });
  Reply json = node.get("/json-error");
  EXPECT_EQ(json.status, 418);
  EXPECT_EQ(json.body, R"({"error":"boom \"quoted\""})");
  EXPECT_EQ(json.header.get("Content-Type"), "application/json");

  Reply plain = node.get("/plain-error");
  EXPECT_EQ(plain.status, 409);
  EXPECT_EQ(plain.body, "\n");
  EXPECT_EQ(plain.header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain.header.get("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(node.logs->str().find("secret detail"), std::string::npos) << "the message reaches the log only";
}

TEST(Middleware, NotLeaderErrorsRedirectToTheLeader) {
  Node node;
  Reply none = node.get("/moved?x=1");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, R"({"error":"no leader"})");
  node.store.setLeaderHTTP("leader.example:8091");
  Reply moved = node.get("/moved?x=1&y=a%20b");
  EXPECT_EQ(moved.status, 307);
  EXPECT_EQ(moved.header.get("Location"), "http://leader.example:8091/moved?x=1&y=a%20b");
  Reply words = node.get("/says-moved");
  EXPECT_EQ(words.status, 500);
  EXPECT_EQ(words.body, R"({"error":"peer said: node is not the leader"})");
}

TEST(Middleware, BodyLimitsDependOnWhoIsAsking) {
  std::string big((2 << 20), 'x');
  Node open;
  EXPECT_EQ(open.call("POST", "/announce", {}, big).body.size(), big.size()) << "no authentication: the larger limit";

  Node guarded([](MetaConfig& m) { m.AuthEnabled = true; });
  guarded.store.setData(usersData(false));
  Reply bootstrap = guarded.call("POST", "/user", {}, big);
  EXPECT_EQ(bootstrap.status, 413);
  EXPECT_EQ(bootstrap.body, R"({"error":"http: request body too large"})");
  Reply internal = guarded.call("POST", "/announce",
                                {{"Authorization", token(R"({"exp":)" + futureExp() + R"(,"username":""})", kInternalSecret)}},
                                big);
  EXPECT_EQ(internal.status, 200);
  EXPECT_EQ(internal.body.size(), big.size());
}

// ---- Authentication and authorization ----

struct AuthCase {
  std::string name;
  std::string method, target;
  std::vector<std::pair<const char*, std::string>> headers;
  std::string body;
  int status;
  std::string reply;  // exact body
};

void runCases(Node& node, const std::vector<AuthCase>& cases) {
  for (const auto& c : cases) {
    Reply r;
    switch (c.headers.size()) {
      case 0: r = node.call(c.method, c.target, {}, c.body); break;
      case 1: r = node.call(c.method, c.target, {c.headers[0]}, c.body); break;
      default: r = node.call(c.method, c.target, {c.headers[0], c.headers[1]}, c.body); break;
    }
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
}

std::string adminBody(std::vector<std::string> names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "\"" : ",\"") + n + "\"";
  return R"({"action":"create","user":{"name":"root","password":"pw","permissions":{"":[)" + list + "]}}}";
}

const std::vector<std::string> kAdminNames = {"CreateDatabase", "CreateUserAndRole", "DropData", "DropDatabase",
                                              "ManageQuery", "ManageContinuousQuery", "ManageShard",
                                              "ManageSubscription", "Monitor", "ReadData", "ViewAdmin",
                                              "ViewOskavir", "WriteData"};

void addPasswords(FakeStore& store) {
  for (const char* user : {"admin", "alice", "ops", "all", "viarole"}) store.setPassword(user, std::string(user) + "pw");
}

TEST(Authentication, WithAnAdministrator) {
  Node node([](MetaConfig& m) { m.AuthEnabled = true; });
  node.store.setData(usersData(true));
  addPasswords(node.store);
  std::string exp = futureExp();
  std::string adminToken = token(R"({"exp":)" + exp + R"(,"username":"admin"})", kSharedSecret);
  std::string internalToken = token(R"({"exp":)" + exp + R"(,"username":""})", kInternalSecret);
  std::string changeOwn = R"({"action":"change-password","user":{"name":"alice","password":"new"}})";
  std::string changeOther = R"({"action":"change-password","user":{"name":"bob","password":"new"}})";
  const char* noCreds = R"({"error":"unable to parse authentication credentials"})";
  const char* failed = R"({"error":"authorization failed"})";
  std::vector<AuthCase> cases = {
      {"no credentials", "GET", "/ping", {}, "", 401, noCreds},
      {"basic", "GET", "/ping", {{"Authorization", basic("admin", "adminpw")}}, "", 200, "get /ping"},
      {"wrong password", "GET", "/ping", {{"Authorization", basic("admin", "nope")}}, "", 401, failed},
      {"unknown user", "GET", "/ping", {{"Authorization", basic("ghost", "x")}}, "", 401, failed},
      {"empty user name", "GET", "/ping", {{"Authorization", basic("", "x")}}, "", 401,
       R"({"error":"username required"})"},
      {"query credentials", "GET", "/ping?u=alice&p=alicepw", {}, "", 200, "get /ping"},
      {"u without p", "GET", "/ping?u=alice", {}, "", 401, noCreds},
      {"basic wins over the query", "GET", "/ping?u=alice&p=wrong", {{"Authorization", basic("alice", "alicepw")}},
       "", 200, "get /ping"},
      {"three words are no token", "GET", "/ping?u=alice&p=alicepw", {{"Authorization", "Bearer two words"}}, "",
       200, "get /ping"},
      {"token", "GET", "/ping", {{"Authorization", adminToken}}, "", 200, "get /ping"},
      {"token of HS256", "GET", "/ping",
       {{"Authorization", token(R"({"exp":)" + exp + R"(,"username":"admin"})", kSharedSecret, "HS256")}}, "", 200,
       "get /ping"},
      {"token of an unknown user", "GET", "/ping",
       {{"Authorization", token(R"({"exp":)" + exp + R"(,"username":"ghost"})", kSharedSecret)}}, "", 401,
       R"({"error":"user not found"})"},
      {"token without expiry", "GET", "/ping",
       {{"Authorization", token(R"({"exp":0,"username":"admin"})", kSharedSecret)}}, "", 401,
       R"({"error":"token expiration required"})"},
      {"token without user name", "GET", "/ping", {{"Authorization", token(R"({"exp":)" + exp + "}", kSharedSecret)}},
       "", 401, R"({"error":"invalid username in JWT token claims"})"},
      {"internal token signed with the shared secret", "GET", "/lease",
       {{"Authorization", token(R"({"exp":)" + exp + R"(,"username":""})", kSharedSecret)}}, "", 401,
       R"({"error":"signature is invalid"})"},
      {"unsigned token", "GET", "/ping",
       {{"Authorization", "Bearer eyJhbGciOiJub25lIn0.eyJ1c2VybmFtZSI6ImFkbWluIiwiZXhwIjo5OTk5OTk5OTk5fQ."}}, "",
       401, R"({"error":"unexpected signing method: none"})"},
      {"internal token on an internal route", "GET", "/lease", {{"Authorization", internalToken}}, "", 200,
       "get /lease"},
      {"internal token anywhere", "POST", "/restore-meta", {{"Authorization", internalToken}}, "x", 200, "x"},
      {"every permission is not internal: lease", "GET", "/lease", {{"Authorization", basic("all", "allpw")}}, "",
       400, "\n"},
      {"every permission is not internal: announce", "POST", "/announce", {{"Authorization", basic("all", "allpw")}},
       "", 400, "\n"},
      {"every permission is not internal: execute", "POST", "/execute", {{"Authorization", basic("all", "allpw")}},
       "", 400, "\n"},
      {"missing permission", "GET", "/user", {{"Authorization", basic("alice", "alicepw")}}, "", 401, "\n"},
      {"held permission", "POST", "/join", {{"Authorization", basic("ops", "opspw")}}, "j", 200, "j"},
      {"own password", "POST", "/user", {{"Authorization", basic("alice", "alicepw")}}, changeOwn, 200, changeOwn},
      {"another user's password", "POST", "/user", {{"Authorization", basic("alice", "alicepw")}}, changeOther, 401,
       "\n"},
      {"user body without a user", "POST", "/user", {{"Authorization", basic("admin", "adminpw")}},
       R"({"action":"create"})", 400, "\n"},
      {"administrator set", "POST", "/restore-meta", {{"Authorization", basic("admin", "adminpw")}}, "r", 200, "r"},
      {"administrator set missing", "POST", "/restore-meta", {{"Authorization", basic("ops", "opspw")}}, "r", 401,
       "\n"},
      {"ldap routes need the administrator set", "GET", "/ldap/v1/other", {{"Authorization", basic("ops", "opspw")}},
       "", 401, "\n"},
      {"the whole snapshot needs the administrator set", "GET", "/?index=1",
       {{"Authorization", basic("all", "allpw")}}, "", 200, "snapshot"},
      {"the whole snapshot without it", "GET", "/?index=1", {{"Authorization", basic("ops", "opspw")}}, "", 401,
       "\n"},
      {"the whole snapshot for the internal token", "GET", "/?index=1", {{"Authorization", internalToken}}, "", 200,
       "snapshot"},
  };
  runCases(node, cases);
  Reply expired = node.get("/ping", {{"Authorization", token(R"({"exp":1000,"username":"admin"})", kSharedSecret)}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_TRUE(expired.body.starts_with(R"({"error":"token is expired by )")) << expired.body;
}

TEST(Authentication, AVerifiedTokenProvesNoMoreThanItsCheck) {
  Node node([](MetaConfig& m) { m.AuthEnabled = true; });
  node.store.setData(usersData(true));
  const int64_t start = timeutil::Time::now().unixSeconds();
  int64_t clock = start;
  setClock([&clock] { return timeutil::Time::fromUnixNanos(clock * 1'000'000'000); });
  struct RestoreClock {
    ~RestoreClock() { setClock(nullptr); }
  } restore;
  std::string good = token(R"({"exp":)" + std::to_string(start + 10) + R"(,"username":"admin"})", kSharedSecret);
  // A character inside the signature: the last one of an HS512 signature
  // also carries padding bits, so changing it may leave the signature intact.
  std::string forged = good;
  char& inside = forged[forged.size() - 10];
  inside = inside == 'A' ? 'B' : 'A';
  // Each twice: the second answer may come from what the first proved.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(node.get("/ping", {{"Authorization", good}}).status, 200) << i;
    Reply other = node.get("/ping", {{"Authorization", forged}});
    EXPECT_EQ(other.status, 401) << i;
    EXPECT_EQ(other.body, R"({"error":"signature is invalid"})") << i;
  }
  clock = start + 10;  // the second of "exp" itself is still valid
  EXPECT_EQ(node.get("/ping", {{"Authorization", good}}).status, 200);
  clock = start + 12;
  Reply expired = node.get("/ping", {{"Authorization", good}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, R"({"error":"token is expired by 2s"})");
  // The user's removal counts at once, token checked or not.
  clock = start;
  node.store.setData(usersData(false));
  Reply removed = node.get("/ping", {{"Authorization", good}});
  EXPECT_EQ(removed.status, 401);
  EXPECT_EQ(removed.body, R"({"error":"user not found"})");
}

TEST(Authentication, FirstAdministrator) {
  Node node([](MetaConfig& m) { m.AuthEnabled = true; });
  node.store.setData(usersData(false));
  addPasswords(node.store);
  std::vector<std::string> fewer(kAdminNames.begin() + 1, kAdminNames.end());
  std::vector<std::string> more = kAdminNames;
  more.push_back("AddRemoveNode");
  const char* mustCreate = R"({"error":"must create admin user first"})";
  std::string exp = futureExp();
  std::vector<AuthCase> cases = {
      {"the first administrator", "POST", "/user", {}, adminBody(kAdminNames), 200, adminBody(kAdminNames)},
      {"one permission fewer", "POST", "/user", {}, adminBody(fewer), 400, mustCreate},
      {"one permission more", "POST", "/user", {}, adminBody(more), 400, mustCreate},
      {"anything else", "GET", "/show-cluster", {}, "", 400, mustCreate},
      {"an undecodable body", "POST", "/user", {}, "{", 400, R"({"error":"unexpected end of JSON input"})"},
      {"credentials are still checked", "GET", "/ping", {{"Authorization", basic("ghost", "any")}}, "", 401,
       R"({"error":"authorization failed"})"},
      {"a wrong password too", "GET", "/ping", {{"Authorization", basic("alice", "wrong")}}, "", 401,
       R"({"error":"authorization failed"})"},
      {"a known user without permission", "GET", "/user", {{"Authorization", basic("alice", "alicepw")}}, "", 401,
       "\n"},
      {"the internal token", "GET", "/lease",
       {{"Authorization", token(R"({"exp":)" + exp + R"(,"username":""})", kInternalSecret)}}, "", 200,
       "get /lease"},
  };
  runCases(node, cases);
}

TEST(Authentication, AnAdministratorThroughARoleEndsTheBootstrap) {
  Node node([](MetaConfig& m) { m.AuthEnabled = true; });
  Data d = usersData(false);
  ScopedPermissions admin;
  AddAdminPermissions(admin);
  ASSERT_FALSE(d.CreateRole("admins"));
  ASSERT_FALSE(d.AddRolePermissions("admins", admin));
  ASSERT_FALSE(d.CreateUser("viarole", "h"));
  const std::string member[] = {"viarole"};
  ASSERT_FALSE(d.AddRoleUsers("admins", member));
  node.store.setData(std::move(d));
  addPasswords(node.store);
  Reply r = node.call("POST", "/user", {}, adminBody(kAdminNames));
  EXPECT_EQ(r.status, 401) << "no second administrator without credentials";
  EXPECT_EQ(r.body, R"({"error":"unable to parse authentication credentials"})");
  EXPECT_EQ(node.call("POST", "/restore-meta", {{"Authorization", basic("viarole", "viarolepw")}}, "r").status, 200);
}

TEST(Authentication, LDAPDecidesAndEndsTheBootstrap) {
  Node node([](MetaConfig& m) { m.AuthEnabled = true; });
  node.store.setData(usersData(false));
  ldap::testing::FakeLDAPService directory;
  directory.addUser("dir", {.password = "dirpw", .isAdmin = true});
  directory.addUser("plain", {.password = "plainpw"});
  ldap::LDAPConfig enabled;
  enabled.Enabled = true;
  directory.SetConfig(enabled);
  node.h().setLDAPService(&directory);
  std::string exp = futureExp();
  std::vector<AuthCase> cases = {
      {"no credentials", "POST", "/user", {}, adminBody(kAdminNames), 401,
       R"({"error":"unable to parse authentication credentials"})"},
      {"directory administrator", "POST", "/restore-meta", {{"Authorization", basic("dir", "dirpw")}}, "r", 200, "r"},
      {"directory user without the permission", "POST", "/restore-meta",
       {{"Authorization", basic("plain", "plainpw")}}, "r", 401, "\n"},
      {"wrong directory password", "GET", "/ping", {{"Authorization", basic("dir", "nope")}}, "", 401,
       R"({"error":"authorization failed"})"},
      {"a token must name a user of the metadata", "GET", "/ping",
       {{"Authorization", token(R"({"exp":)" + exp + R"(,"username":"dir"})", kSharedSecret)}}, "", 401,
       R"({"error":"user not found"})"},
  };
  runCases(node, cases);
}

TEST(Authentication, OffMeansNoCredentialsAreRead) {
  Node node;
  node.store.setData(usersData(true));
  EXPECT_EQ(node.get("/user").status, 200);
  EXPECT_EQ(node.get("/ping", {{"Authorization", basic("ghost", "x")}}).status, 200);
  EXPECT_EQ(node.get("/lease").status, 200);
}

// ---- Node-to-node requests ----

TEST(NodeRequests, CarryTheInternalTokenAndTheUserAgent) {
  Node node([](MetaConfig& m) { m.AuthEnabled = true; });
  std::mutex mu;
  httpx::Header seen;
  std::string seenBody;
  httpx::Server peer([&](httpx::Request& r, httpx::ResponseWriter& w) {
    std::lock_guard lock(mu);
    seen = r.header;
    seenBody = std::string(*r.body());
    w.write("ok");
  });
  ASSERT_FALSE(peer.listen("127.0.0.1:0"));
  peer.start();
  httpx::Values form;
  form.set("addr", "a b");
  auto res = node.h().postform(peer.boundAddress(), "/remove", form);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "ok");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.get("User-Agent"), "ZozoruVU Meta Service");
  EXPECT_EQ(seen.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seenBody, "addr=a+b");
  std::string auth(seen.get("Authorization"));
  ASSERT_TRUE(auth.starts_with("Bearer "));
  int64_t now = timeutil::Time::now().unixSeconds();
  auto verified = jwt::parse(
      auth.substr(7), [](const jwt::Token&) -> Result<std::string> { return std::string(kInternalSecret); }, now);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->algorithm, "HS512");
  EXPECT_EQ(verified->claims["username"], "");
  int64_t exp = verified->claims["exp"].get<int64_t>();
  EXPECT_GE(exp, now + 55);
  EXPECT_LE(exp, now + 65);
}

TEST(Handler, CloseIsOnceAndGossipNeedsAStore) {
  auto h = handler::newHandler(NewConfig(), logger::Logger::nop());
  ASSERT_TRUE(h);
  EXPECT_TRUE((*h)->startGossiping().is(ErrNoStore));
  auto closing = (*h)->closingSignal();
  EXPECT_FALSE((*h)->isClosed());
  EXPECT_FALSE((*h)->Close());
  EXPECT_FALSE((*h)->Close());
  EXPECT_TRUE((*h)->isClosed());
  EXPECT_TRUE(closing->closed());
}

// Says of one password that the store's digest cache proves it.
class OneCachedPassword final : public FakeStore {
 public:
  bool passwordCached(const std::string& username, const std::string& password) override {
    return username == "admin" && password == "adminpw";
  }
};

TEST(Handler, OnlyRequestsThatNeverBlockMayRunOnANetworkThread) {
  // "/ping" without "all" asks nothing of another node, and the long-poll
  // past index 0 waits holding no thread; a password that needs its slow
  // hash, LDAP and the access log keep a request on a worker.
  std::string userToken = token(R"({"exp":)" + futureExp() + R"(,"username":"admin"})", kSharedSecret);
  std::string internalToken = token(R"({"exp":)" + futureExp() + R"(,"username":""})", kInternalSecret);
  struct Case {
    const char* name;
    bool auth, tracing, ldap;
    const char *method, *path, *query;
    std::string authorization;
    bool neverBlocks;
  } cases[] = {
      {"ping", false, false, false, "GET", "/ping", "", "", true},
      {"ping with an empty all", false, false, false, "GET", "/ping", "all=", "", true},
      {"ping asking every node", false, false, false, "GET", "/ping", "all=true", "", false},
      {"ping posted", false, false, false, "POST", "/ping", "", "", false},
      {"status", false, false, false, "GET", "/status", "", "", false},
      {"long-poll", false, false, false, "GET", "/", "index=1", "", true},
      {"long-poll on another path", false, false, false, "GET", "/other", "index=7", "", true},
      {"long-poll at index 0 (a barrier)", false, false, false, "GET", "/", "index=0", "", false},
      {"long-poll without an index", false, false, false, "GET", "/", "", "", false},
      {"access rules", false, false, false, "GET", "/zozoruvu/v2/acl/grants", "index=1", "", false},
      {"the profiler", false, false, false, "GET", "/debug/pprof/cmdline", "index=1", "", false},
      {"authenticated: a long-poll with the internal token", true, false, false, "GET", "/", "index=1",
       internalToken, true},
      {"ping with the access log", false, true, false, "GET", "/ping", "", "", false},
      {"authenticated: a token", true, false, false, "GET", "/ping", "", userToken, true},
      {"authenticated: a token that does not verify", true, false, false, "GET", "/ping", "", "Bearer x.y.z", true},
      {"authenticated: a cached password", true, false, false, "GET", "/ping", "", basic("admin", "adminpw"), true},
      {"authenticated: a password to hash", true, false, false, "GET", "/ping", "", basic("admin", "other"), false},
      {"authenticated: a cached password in the query", true, false, false, "GET", "/ping", "u=admin&p=adminpw", "",
       true},
      {"authenticated: a password to hash in the query", true, false, false, "GET", "/ping", "u=alice&p=pw", "",
       false},
      {"authenticated: no credentials", true, false, false, "GET", "/ping", "", "", true},
      {"authenticated: a token with LDAP on", true, false, true, "GET", "/ping", "", userToken, false},
      {"authenticated: the access log", true, true, false, "GET", "/ping", "", userToken, false},
      {"authenticated: a token to a route that may block", true, false, false, "GET", "/status", "", userToken,
       false},
  };
  OneCachedPassword store;
  ldap::testing::FakeLDAPService directory;
  ldap::LDAPConfig enabled;
  enabled.Enabled = true;
  directory.SetConfig(enabled);
  for (const Case& c : cases) {
    Config config = NewConfig();
    config.Meta->AuthEnabled = c.auth;
    config.Meta->ClusterTracing = c.tracing;
    auto h = handler::newHandler(config, logger::Logger::nop());
    ASSERT_TRUE(h) << h.error().text();
    (*h)->setStores({.metadata = &store, .membership = &store, .users = &store});
    if (c.ldap) (*h)->setLDAPService(&directory);
    httpx::Request r;
    r.method = c.method;
    r.path = r.rawPath = c.path;
    r.rawQuery = c.query;
    if (!c.authorization.empty()) r.header.set("Authorization", c.authorization);
    EXPECT_EQ((*h)->neverBlocks(r), c.neverBlocks) << c.name;
  }
  // A route given again without the declaration loses it.
  auto h = handler::newHandler(NewConfig(), logger::Logger::nop());
  ASSERT_TRUE(h);
  (*h)->handleGet("/ping", "ping", [](httpx::Request&, httpx::ResponseWriter&) {});
  httpx::Request r;
  r.method = "GET";
  r.path = r.rawPath = "/ping";
  EXPECT_FALSE((*h)->neverBlocks(r));
}

}  // namespace
}  // namespace korvand::meta::httpapi
