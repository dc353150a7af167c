// A small in-memory stand-in for the meta store's groups that every route
// reaches (the metadata and its index, Raft's view for the leader redirect,
// users for authentication), for the tests of this package: published
// metadata that a test builds, a password per user, an index and a leader.
// Operations the tests do not reach answer "not supported by the fake store".
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "meta/store/interfaces.h"

namespace korvand::meta::httpapi::testing {

// Request threads read while a test turns the knobs, so the published metadata is never edited in
// place: setData swaps in a new immutable Data, and a caller that already holds a snapshot keeps
// reading the old one. Most lookups go through snapshot() and so follow the last setData.
class FakeStore : public store::MetadataStore, public store::MembershipStore, public store::UserStore {
 public:
  // Starts with an empty Data, and setData always installs an object, so snapshot() never returns
  // null and its callers dereference it unchecked.
  FakeStore() : data_(std::make_shared<Data>()) {}

  // ---- knobs ----
  void setData(Data data) {
    std::lock_guard lock(mu_);
    data_ = std::make_shared<const Data>(std::move(data));
  }
  void setPassword(const std::string& user, const std::string& password) {
    std::lock_guard lock(mu_);
    passwords_[user] = password;
  }
  void setLeaderHTTP(std::string leader) {
    std::lock_guard lock(mu_);
    leaderHTTP_ = std::move(leader);
  }
  // Atomic rather than under mu_, so a test can move the index while a request reads it. It is
  // independent of setData: new data does not advance it.
  std::atomic<uint64_t> indexValue{42};
  std::atomic<int> resets{0};
  // A plain field that mu_ does not cover, so set it before requests run. Left at its default, it
  // makes reset() succeed.
  Error resetError;  // what reset answers

  // ---- what the middleware and authentication use ----
  store::DataPtr snapshot() override {
    std::lock_guard lock(mu_);
    return data_;
  }
  uint64_t index() override { return indexValue; }
  std::string leaderHTTP() override {
    std::lock_guard lock(mu_);
    return leaderHTTP_;
  }
  bool adminExists() override { return snapshot()->AdminUserExists(); }
  // The record found points into the snapshot, which the local pointer keeps alive until the
  // record is copied. The result owns its copy and stays valid after a later setData. An unknown
  // name gives null.
  store::UserPtr user(const std::string& name) override {
    auto data = snapshot();
    const UserInfo* u = data->user(name).second;
    return u ? std::make_shared<const UserInfo>(*u) : nullptr;
  }
  // The two failures differ: a name missing from the metadata gives ErrUserNotFound, while a wrong
  // password gives "authentication failed". A user published through setData but never given to
  // setPassword also gets the second answer.
  Result<store::UserPtr> authenticate(const std::string& username, const std::string& password) override {
    store::UserPtr u = user(username);
    if (!u) return fail(ErrUserNotFound);
    // Taken only after user() has returned, because user() locks mu_ through snapshot() and the
    // mutex is not recursive; locking earlier would deadlock.
    std::lock_guard lock(mu_);
    auto it = passwords_.find(username);
    if (it == passwords_.end() || it->second != password) return fail(Error::message("authentication failed"));
    return u;
  }
  // An unknown user is refused before the permissions are looked at. Both checks use one snapshot,
  // so a setData in between cannot split them.
  bool authorizedScoped(const std::string& username, const ScopedPermissions& permissions) override {
    auto data = snapshot();
    return data->user(username).second != nullptr && data->Authorized(username, permissions);
  }

  // ---- the rest ----
  uint64_t version() override { return 0; }
  // Each call makes a new signal that is not kept here, so changing indexValue or the data does
  // not fire it.
  sync::SignalPtr afterIndex(uint64_t) override { return sync::makeSignal(); }
  Error applied(std::chrono::milliseconds) override { return unsupported(); }
  Error apply(const std::string&) override { return unsupported(); }
  bool isLeader() override { return true; }
  std::string leader() override { return {}; }
  std::vector<std::string> peers() override { return {}; }
  std::vector<std::string> otherMetaServersHTTP() override { return {}; }
  Result<NodeInfo> join(const NodeInfo&) override { return fail(unsupported()); }
  Error leave(const NodeInfo&) override { return unsupported(); }
  Error removePeer(const std::string&) override { return unsupported(); }
  Result<NodeInfo> nodeByHTTPAddr(const std::string&) override { return fail(unsupported()); }
  Error reset() override {
    // Counted before the answer is chosen, so a reset that returns resetError counts too.
    ++resets;
    return resetError;
  }
  bool authorized(const std::string&, const std::string&, Permission) override { return false; }
  store::UsersPtr users() override { return std::make_shared<const UserInfos>(snapshot()->Users); }
  Error createUser(const std::string&, const std::string&, const ScopedPermissions&) override { return unsupported(); }
  Error deleteUser(const std::string&) override { return unsupported(); }
  Error setUserPassword(const std::string&, const std::string&) override { return unsupported(); }
  Error addUserPermissions(const std::string&, const ScopedPermissions&) override { return unsupported(); }
  Error removeUserPermissions(const std::string&, const ScopedPermissions&) override { return unsupported(); }
  store::RolePtr role(const std::string&) override { return nullptr; }
  store::RolesPtr roles() override { return std::make_shared<const RoleInfos>(snapshot()->Roles); }
  Error createRole(const std::string&) override { return unsupported(); }
  Error deleteRole(const std::string&) override { return unsupported(); }
  Error changeRoleName(const std::string&, const std::string&) override { return unsupported(); }
  Error addRoleUsers(const std::string&, const std::vector<std::string>&) override { return unsupported(); }
  Error removeRoleUsers(const std::string&, const std::vector<std::string>&) override { return unsupported(); }
  Error addRolePermissions(const std::string&, const ScopedPermissions&) override { return unsupported(); }
  Error removeRolePermissions(const std::string&, const ScopedPermissions&) override { return unsupported(); }

 protected:
  // Protected so that derived stores can give the same answer for the operations they leave out.
  static Error unsupported() { return Error::message("not supported by the fake store"); }

 private:
  std::mutex mu_;  // guards data_, passwords_, leaderHTTP_
  store::DataPtr data_;
  std::map<std::string, std::string> passwords_;
  std::string leaderHTTP_;
};

}  // namespace korvand::meta::httpapi::testing
