// A single-node meta service for the endpoint tests: the real service and
// HTTP server on loopback over a real store (its own Raft on a scratch
// directory), with a client that sends requests the way operators do and
// never follows redirects. The handler is wired to the store itself; a test
// that must stand in for one endpoint group wires its own double there.
// One test thread drives a node.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "meta/config.h"
#include "meta/httpapi/service.h"
#include "meta/httpapi/testing/reply.h"
#include "meta/internal/envelope.h"
#include "pkg/httpx/header.h"

namespace google::protobuf {
class Message;
}
namespace korvand::meta::store {
class Store;
}

namespace korvand::meta::httpapi::testing {

// The JSON error reply's body.
std::string errorBody(std::string_view message);

// What a test may change before the node opens.
struct NodeOptions {
  std::function<void(Config&)> configure;
  ldap::LDAPService* ldapService = nullptr;
  // The handler sees this node as a follower of "leader.example:8091".
  bool follower = false;
};

NodeOptions followerOptions();

class ServiceNode {
 public:
  // Opens the node; `opened` tells whether every step succeeded (a failed
  // step fails the test too).
  explicit ServiceNode(NodeOptions options = {});
  ~ServiceNode();

  // `target` is the path and query.
  Reply call(const std::string& method, const std::string& target, std::string body = {},
             std::string contentType = {});
  Reply get(const std::string& target) { return call("GET", target); }
  Reply postJSON(const std::string& target, std::string body) {
    return call("POST", target, std::move(body), "application/json");
  }
  Reply postForm(const std::string& target, const httpx::Values& form) {
    return call("POST", target, form.encode(), "application/x-www-form-urlencoded");
  }

  // One command through Raft, as the store's own writes submit them.
  void submit(internal::CommandType type, const google::protobuf::Message& payload);

  std::string address() const;
  handler& h() { return *service->Handler(); }

  std::unique_ptr<store::Store> store;
  std::unique_ptr<Service> service;
  bool opened = false;

 private:
  struct Parts;  // the loop, listeners, pool and server around the store
  std::unique_ptr<Parts> parts_;
};

}  // namespace korvand::meta::httpapi::testing
