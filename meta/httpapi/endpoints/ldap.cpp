#include "meta/httpapi/endpoints/ldap.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "meta/httpapi/endpoints/fanout.h"
#include "meta/httpapi/endpoints/bind.h"
#include "meta/httpapi/handler.h"
#include "meta/ldap/config.h"
#include "pkg/jsonio/writer.h"
#include "pkg/strconv/strconv.h"
#include "pkg/timeutil/local.h"
#include "rpc/dial.h"
#include "rpc/pool.h"

namespace korvand::meta::httpapi {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotAllowed = "meta server has not configured meta.ldap-allowed = true";
constexpr auto kPurgeTimeout = 5s;

// Form values of a form-encoded body only; the URL query is not read, so
// that a secret never travels in a URL that logs keep.
httpx::Values bodyForm(httpx::Request& r) {
  std::string_view type = r.header.get("Content-Type");
  type = type.substr(0, type.find(';'));
  if (type != "application/x-www-form-urlencoded") return {};
  auto body = r.body();
  if (!body) return {};
  return httpx::parseQuery(*body).first;
}

// Reading the configuration shows every bind password as the placeholder,
// so a configuration read, edited and posted back would carry the
// placeholder where the password was: storing it would lock every LDAP
// login out while the upload reported success.
Error redactedPassword(const ldap::LDAPConfig& config) {
  for (size_t i = 0; i < config.Servers.size(); ++i) {
    if (config.Servers[i].BindPassword == ldap::kRedactedSecret) {
      return errorf("server {}: bind-password is \"{}\", the placeholder shown in place of a stored password: "
                    "give the real password",
                    i, ldap::kRedactedSecret);
    }
  }
  return {};
}

// The record of the cache-warming task. The task runs on a thread of its
// own; the record is its only link to the requests.
class CacheWarming {
 public:
  ~CacheWarming() { stopAll(); }

  // True when no task ran and this call started one.
  bool start(std::function<Error(std::stop_token)> task) {
    {
      std::shared_lock lock(mu_);
      if (cancel_) return false;
    }
    std::unique_lock lock(mu_);
    // Tested again: another request may have started one since. Once the
    // node closes, nothing new starts.
    if (cancel_ || stopped_) return false;
    reapFinished();
    auto stop = std::make_shared<std::stop_source>();
    cancel_ = stop;
    err_ = Error{};
    lastFinish_ = timeutil::Time{};
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([this, stop, done, task = std::move(task)] {
                        Error err = task(stop->get_token());
                        finish(std::move(err));
                        stop->request_stop();
                        *done = true;
                      }),
                      stop, done});
    return true;
  }

  void cancel() {
    std::unique_lock lock(mu_);
    if (!cancel_) return;
    cancel_->request_stop();
    cancel_.reset();
    err_ = Error::message("canceled");
    lastFinish_ = now();
  }

  std::string status() const {
    std::shared_lock lock(mu_);
    if (cancel_) return "running";
    if (err_) {
      return "last failed at " + timeutil::rfc3339Local(lastFinish_) + " with error " + strconv::quote(err_.text());
    }
    if (!lastFinish_.isZero()) return "cache last warmed at " + timeutil::rfc3339Local(lastFinish_);
    return "cache has not been warmed during this meta node's lifecycle";
  }

  // Asks every task to stop and waits for each to end.
  void stopAll() {
    std::vector<Task> tasks;
    {
      std::unique_lock lock(mu_);
      stopped_ = true;
      tasks.swap(tasks_);
    }
    for (Task& t : tasks) t.stop->request_stop();
    for (Task& t : tasks) {
      if (t.thread.joinable()) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::stop_source> stop;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Every ending task records its own outcome, whatever the record holds by
  // then; so a canceled task's result replaces "canceled".
  void finish(Error err) {
    std::unique_lock lock(mu_);
    cancel_.reset();
    err_ = std::move(err);
    lastFinish_ = now();
  }

  // Called with `mu_` held: joins the threads of tasks that have ended.
  void reapFinished() {
    std::erase_if(tasks_, [](Task& t) {
      if (!*t.done) return false;
      t.thread.join();
      return true;
    });
  }

  mutable std::shared_mutex mu_;  // guards every field below
  std::shared_ptr<std::stop_source> cancel_;  // present exactly while a task runs
  Error err_;                                 // the last task's error
  timeutil::Time lastFinish_;                 // zero before any task ended and while one runs
  std::vector<Task> tasks_;                   // threads not yet joined
  bool stopped_ = false;                      // set by stopAll
};

class LDAPEndpoints {
 public:
  explicit LDAPEndpoints(handler& h) : h_(h) {}

  void serveUpdateLDAPConfig(httpx::Request& r, httpx::ResponseWriter& w) {
    if (!allowed(r, w)) return;
    if (h_.isClosed()) return h_.jsonError(ErrServerClosed, w, r, 503);
    std::string text(bodyForm(r).get("config"));
    auto config = ldap::LDAPConfigFromTOML(text);
    if (!config) return h_.jsonError(errorf("could not parse provided config TOML: {}", config.error()), w, r, 400);
    if (Error err = config->Validate()) return h_.jsonError(err, w, r, 400);
    if (Error err = redactedPassword(*config)) return h_.jsonError(err, w, r, 400);
    if (Error err = h_.stores().ldapConfig->setLDAPConfig(text)) return h_.jsonError(err, w, r, 500);
    w.writeHeader(204);
  }

  // The bind passwords are secrets: neither the stored text nor its parsed
  // form shows them.
  void serveGetLDAPConfig(httpx::Request& r, httpx::ResponseWriter& w) {
    if (!allowed(r, w)) return;
    auto text = h_.stores().ldapConfig->getLDAPConfig();
    if (!text) return h_.jsonError(text.error(), w, r, 500);
    auto config = ldap::LDAPConfigFromTOML(*text);
    if (!config) return h_.jsonError(errorf("could not parse stored config TOML: {}", config.error()), w, r, 400);
    auto original = ldap::RedactBindPasswords(*text);
    if (!original) return h_.jsonError(errorf("could not parse stored config TOML: {}", original.error()), w, r, 400);
    ldap::RedactBindPasswords(*config);
    jsonio::Writer body;
    body.beginObject().key("original").string(*original).key("structured");
    ldap::writeJSON(body, *config);
    body.endObject().endLine();
    if (body.error()) return h_.jsonError(body.error(), w, r, 500);
    w.header().set("Content-Type", "application/json");
    w.write(body.str());
  }

  void serveLDAPVerify(httpx::Request& r, httpx::ResponseWriter& w) {
    if (!allowed(r, w)) return;
    httpx::Values form = bodyForm(r);
    std::string text(form.get("config"));
    std::string_view note = "Using provided LDAP config.";
    if (text.empty()) {
      auto stored = h_.stores().ldapConfig->getLDAPConfig();
      if (!stored) return h_.jsonError(stored.error(), w, r, 500);
      text = std::move(*stored);
      note = "No LDAP config provided. Using previously set config.";
    }
    auto config = ldap::LDAPConfigFromTOML(text);
    if (!config) return h_.jsonError(errorf("could not parse provided config TOML: {}", config.error()), w, r, 400);
    w.write(std::string(note) + "\n");
    h_.ldapService()->VerboseVerify(*config, form.get("username"), form.get("password"),
                                    [&w](std::string_view line) { w.write(line); });
  }

  void serveLDAPCachePurge(httpx::Request& r, httpx::ResponseWriter& w) {
    if (!allowed(r, w)) return;
    std::vector<NodeInfo> nodes = dataNodes();
    // By then every call has ended on its own bounds.
    auto deadline = std::chrono::steady_clock::now() + rpc::DefaultDialTimeout + 2 * kPurgeTimeout;
    auto answers = h_.dataNodeRPC()->CallEach<rpc::LDAPCachePurgeRequest, rpc::LDAPCachePurgeResponse>(
        dataNodeAddresses(nodes), rpc::LDAPCachePurgeRequestMessage, {},
        {rpc::WithReadWriteTimeout(kPurgeTimeout, kPurgeTimeout)});
    if (Error err = joinNodeErrors(nodes, answersByDeadline(*answers, deadline))) return h_.jsonError(err, w, r, 500);
    w.writeHeader(204);
  }

  void servePostLDAPCacheWarm(httpx::Request& r, httpx::ResponseWriter& w) {
    if (!allowed(r, w)) return;
    if (!h_.stores().membership->isLeader()) return h_.redirectLeader(w, r);
    auto cancel = strconv::parseBool(r.formValue("cancel"));
    if (cancel && *cancel) {
      warming_.cancel();
      return w.writeHeader(204);
    }
    w.writeHeader(startLDAPCacheWarm() ? 201 : 204);
  }

  void serveGetLDAPCacheWarm(httpx::Request& r, httpx::ResponseWriter& w) {
    if (!allowed(r, w)) return;
    if (!h_.stores().membership->isLeader()) return h_.redirectLeader(w, r);
    jsonio::Writer body;
    body.beginObject().key("status").string(warming_.status()).endObject().endLine();
    if (body.error()) return h_.jsonError(body.error(), w, r, 500);
    w.header().set("Content-Type", "application/json");
    w.write(body.str());
  }

  void stop() { warming_.stopAll(); }

 private:
  bool allowed(httpx::Request& r, httpx::ResponseWriter& w) {
    if (h_.ldapService() != nullptr) return true;
    h_.jsonError(Error::message(std::string(kNotAllowed)), w, r, 501);
    return false;
  }

  std::vector<NodeInfo> dataNodes() {
    store::DataPtr data = h_.stores().metadata->snapshot();
    return data ? data->DataNodes.items() : std::vector<NodeInfo>{};
  }

  bool startLDAPCacheWarm() {
    return warming_.start([this](std::stop_token stop) -> Error {
      auto cache = h_.ldapService()->WarmCache(stop);
      if (!cache) return cache.error();
      return distributeLDAPCache(**cache);
    });
  }

  Error distributeLDAPCache(const ldapcache::Cache& cache) {
    std::vector<NodeInfo> nodes = dataNodes();
    std::string encoded = cache.Encode();
    // By then every hand-over has ended on its own bounds.
    auto deadline = std::chrono::steady_clock::now() + rpc::DefaultDialTimeout + rpc::DefaultLDAPCacheTimeout;
    auto answers = h_.dataNodeRPC()->DistributeLDAPCacheEach(dataNodeAddresses(nodes), encoded);
    return joinNodeErrors(nodes, answersByDeadline(*answers, deadline));
  }

  handler& h_;
  CacheWarming warming_;
};

}  // namespace

LDAPRoutes ldapRoutes(handler& h) {
  auto endpoints = std::make_shared<LDAPEndpoints>(h);
  // The warming task uses the store and the RPC pool: it ends before they close.
  h.onClose([endpoints] { endpoints->stop(); });
  return {bindEndpoint(endpoints, &LDAPEndpoints::serveUpdateLDAPConfig),
          bindEndpoint(endpoints, &LDAPEndpoints::serveGetLDAPConfig),
          bindEndpoint(endpoints, &LDAPEndpoints::serveLDAPVerify),
          bindEndpoint(endpoints, &LDAPEndpoints::serveLDAPCachePurge),
          bindEndpoint(endpoints, &LDAPEndpoints::servePostLDAPCacheWarm),
          bindEndpoint(endpoints, &LDAPEndpoints::serveGetLDAPCacheWarm)};
}

}  // namespace korvand::meta::httpapi
