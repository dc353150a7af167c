// The client's lifecycle, its copy of the metadata with the long-poll that
// keeps it fresh, its own node ID, and the meta-server list with the state
// file that keeps it.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "meta/client/client.h"
#include "meta/ldap/config.h"
#include "meta/ldap/service.h"
#include "pkg/file/durable.h"
#include "pkg/bcrypt/bcrypt.h"
#include "pkg/httpx/http.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"

namespace korvand::meta::client {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStateFileName = "client.json";

std::string stateFilePath(const std::string& dir) { return dir + "/" + std::string(kStateFileName); }

// {"MetaServers":[...]} or {"MetaServers":null}, and a line feed.
std::string stateFileJSON(const std::vector<std::string>* servers) {
  jsonio::Writer w;
  w.beginObject().key("MetaServers");
  if (servers == nullptr) {
    w.null();
  } else {
    w.beginArray();
    for (const std::string& s : *servers) w.string(s);
    w.endArray();
  }
  w.endObject().endLine();
  return w.take();
}

}  // namespace

// The client comes back closed and with no servers; a list has to arrive through SetMetaServers or
// the state file before Open can succeed.
std::shared_ptr<Client> Client::NewClient(const services::meta::Config& config, ldap::LDAPService* ldapService,
                                          std::string tcpAddr) {
  std::shared_ptr<Client> c(new Client(config, ldapService, std::move(tcpAddr)));
  c->SetHTTPClient({});
  return c;
}

Client::Client(const services::meta::Config& config, ldap::LDAPService* ldapService, std::string tcpAddr)
    : retentionAutoCreate_(config.RetentionAutoCreate),
      ldapService_(ldapService),
      tcpAddr_(std::move(tcpAddr)),
      closing_(sync::makeSignal()),
      cacheData_(std::make_shared<const Data>()),
      changed_(sync::makeSignal()),
      metaServers_(std::make_shared<const std::vector<std::string>>()),
      hashPassword_([](std::string_view password) { return bcrypt::hash(password, BcryptCost); }),
      settings_(std::make_shared<RequestSettings>()) {
  // A new client starts out closed: Open goes ahead only when this signal is closed, and Close on
  // a client that was never opened finds nothing to shut.
  closing_->close();
}

// The long-poll thread works on this object through a raw pointer, so it must be joined before the
// members go away.
Client::~Client() { (void)Close(); }

bool Client::closed() const {
  std::shared_lock lock(mu_);
  return closing_->closed();
}

sync::SignalPtr Client::closingSignal() const {
  std::shared_lock lock(mu_);
  return closing_;
}

// Returns without error when the client is already open, and also when Close ends the wait for the
// first snapshot. It blocks, retrying, until some server answers.
Error Client::Open() {
  if (!closed()) return {};
  if (std::string dir = Path(); !dir.empty()) {
    Logger().info("Using client state dir", {logger::String("path", dir)});
    // With a state directory set, the list in the file replaces whatever was in memory, and a
    // missing file is an error.
    if (Error err = loadMetaServers()) return err;
  }
  if (MetaServers()->empty()) return ErrServiceUnavailable;

  sync::SignalPtr closing;
  {
    std::unique_lock lock(mu_);
    // Checked again because the first check released the lock: of two concurrent calls, only one
    // may install a signal and go on to start a thread.
    if (!closing_->closed()) return {};
    closing_ = sync::makeSignal();
    // This local copy ties the snapshot wait and the thread to this particular opening; a later
    // Open installs a different signal in the member.
    closing = closing_;
  }
  DataPtr snapshot = retryUntilSnapshot(0, closing);
  if (!snapshot) {
    if (closing->closed()) return {};
    return ErrSnapshotRetrieval;
  }
  // The copy must be in place before the thread starts, since the long-poll asks with the index of
  // the current copy.
  setData(std::move(snapshot));
  // Not fatal: the list in memory is replaced before the save is tried, so only the file lags
  // behind.
  if (Error err = updateMetaServers()) Logger().info("Failed to save meta servers", {logger::Err(err)});
  {
    std::lock_guard lock(pollerMu_);
    poller_ = std::thread([this, closing] { pollForUpdates(closing); });
  }
  Logger().info("Opened client");
  return {};
}

Error Client::Close() {
  if (!closed()) {
    httpClient().closeIdle();
    std::unique_lock lock(mu_);
    if (!closing_->closed()) {
      closing_->close();
      // Wakes everyone waiting for a data change, then leaves an unclosed signal for the next
      // opening.
      changed_->close();
      changed_ = sync::makeSignal();
    }
  }
  // The long-poll's request ended with the closing; its task ends with it.
  std::thread poller;
  {
    std::lock_guard lock(pollerMu_);
    // Moving the thread out under the lock means one caller joins it. The join itself runs with no
    // lock held, because the thread takes mu_ while it finishes.
    poller = std::move(poller_);
  }
  if (poller.joinable()) poller.join();
  return {};
}

std::string Client::Path() const {
  std::shared_lock lock(mu_);
  return path_;
}

Error Client::SetPath(std::string dir) {
  std::unique_lock lock(mu_);
  path_ = std::move(dir);
  return {};
}

Shared<std::vector<std::string>> Client::MetaServers() const {
  std::shared_lock lock(mu_);
  return metaServers_;
}

Error Client::SetMetaServers(std::vector<std::string> servers) {
  {
    std::unique_lock lock(mu_);
    metaServers_ = std::make_shared<const std::vector<std::string>>(std::move(servers));
  }
  return saveMetaServers();
}

Error Client::Leave() { return resetMetaServers(); }

// Readers share an immutable snapshot: setData swaps the pointer, so one already handed out stays
// valid and unchanged.
DataPtr Client::data() const {
  std::shared_lock lock(mu_);
  return cacheData_;
}

uint64_t Client::index() const { return data()->Index; }

// The caller gets its own copy to edit, which leaves the shared snapshot untouched.
Data Client::GetData() const { return data()->Clone(); }

Result<std::string> Client::MarshalBinary() const { return data()->MarshalBinary(); }

// Each signal fires once and is then replaced. Take it before examining the data, or a change in
// between goes unnoticed; fetch a new one after it fires.
sync::SignalPtr Client::WaitForDataChanged() const {
  std::shared_lock lock(mu_);
  return changed_;
}

logger::Logger Client::Logger() const {
  std::shared_lock lock(mu_);
  return logger_;
}

void Client::WithLogger(logger::Logger logger) {
  std::unique_lock lock(mu_);
  logger_ = logger.with({logger::String("service", "metaclient")});
}

// ---- the copy and the long-poll ----

DataPtr Client::retryUntilSnapshot(uint64_t index, const sync::SignalPtr& closing) {
  size_t position = 0;
  while (!closing->closed()) {
    auto servers = MetaServers();
    if (servers->empty()) return nullptr;
    // The list is read afresh for each attempt and may have shrunk: at position 2 with one server
    // left, the search restarts at 0. The same test wraps around after the last server.
    if (position >= servers->size()) position = 0;
    const std::string& server = (*servers)[position];
    auto snapshot = getSnapshot(server, index, closing);
    if (snapshot) return *snapshot;
    // A request cut off by closing also comes back as an error, which is not worth logging or
    // retrying.
    if (closing->closed()) return nullptr;
    Logger().info("Failure getting snapshot", {logger::String("server", server), logger::Err(snapshot.error())});
    ++position;
    if (closing->wait_for(retryPause())) return nullptr;
  }
  return nullptr;
}

Result<DataPtr> Client::getSnapshot(const std::string& server, uint64_t index, const sync::SignalPtr& cancel) {
  httpx::Values query;
  query.set("index", std::to_string(index));
  auto res = doHTTP("GET", server, "/", "", query, "", cancel);
  if (!res) return fail(res.error());
  if (res->status != 200) {
    return fail(errorf("meta server returned non-200: {} {}", res->status, httpx::statusText(res->status)));
  }
  auto snapshot = std::make_shared<Data>();
  if (Error err = snapshot->UnmarshalBinary(res->body)) return fail(err);
  return DataPtr(std::move(snapshot));
}

void Client::SetMinPollInterval(std::chrono::milliseconds interval) {
  std::unique_lock lock(mu_);
  minPollInterval_ = interval;
}

void Client::pollForUpdates(sync::SignalPtr closing) {
  // Read once when the thread starts, so a later SetMinPollInterval takes effect at the next Open.
  const std::chrono::milliseconds pause = [this] {
    std::shared_lock lock(mu_);
    return minPollInterval_;
  }();
  for (;;) {
    // Before every request, the first too: Open's snapshot was an answer.
    if (pause.count() > 0 && closing->wait_for(pause)) return;
    DataPtr snapshot = retryUntilSnapshot(index(), closing);
    if (!snapshot || closing->closed()) return;
    uint64_t previous = index();
    uint64_t next = snapshot->Index;
    setData(std::move(snapshot));
    if (Error err = updateMetaServers()) Logger().info("Failed to save meta servers", {logger::Err(err)});
    // Waiters wake only when the index rises: 7 to 8 fires the signal, 7 to 7 does not. The new
    // copy is stored first, so whoever wakes sees it.
    if (previous < next) {
      std::unique_lock lock(mu_);
      changed_->close();
      changed_ = sync::makeSignal();
    }
  }
}

void Client::setData(DataPtr snapshot) {
  if (!snapshot) snapshot = std::make_shared<const Data>();
  // Decoding and its error log come before the exclusive lock, because Logger() takes mu_ itself
  // and would block against it.
  std::optional<ldap::LDAPConfig> ldapConfig;
  if (ldapService_ != nullptr) {
    auto decoded = ldap::LDAPConfigFromTOML(snapshot->LDAPConfigTOML);
    if (decoded) {
      ldapConfig = std::move(*decoded);
    } else {
      // The previous settings stay: dropping them would switch LDAP off.
      Logger().error("Attempted to set invalid LDAP config; this should be impossible");
    }
  }
  std::unique_lock lock(mu_);
  if (ldapConfig) ldapService_->SetConfig(std::move(*ldapConfig));
  cacheData_ = snapshot;
  updateAuthCache(*snapshot);
  updateNodeID(*snapshot);
}

// Called with mu_ held exclusively. An entry survives only if its user still exists with the same
// hash, so a changed password or a dropped user loses the cached login.
void Client::updateAuthCache(const Data& snapshot) {
  std::map<std::string, authUser, std::less<>> kept;
  for (const UserInfo& user : snapshot.Users) {
    auto it = authCache_.find(user.Name);
    if (it != authCache_.end() && it->second.bhash == user.Hash) kept.emplace(user.Name, std::move(it->second));
  }
  authCache_ = std::move(kept);
}

void Client::updateNodeID(const Data& snapshot) {
  if (tcpAddr_.empty()) return;
  // Data nodes are searched first, so their ID wins if both kinds list the address. With no match
  // the earlier ID stays.
  for (const auto* nodes : {&snapshot.DataNodes, &snapshot.MetaNodes}) {
    for (const NodeInfo& node : *nodes) {
      if (node.TCPHost == tcpAddr_) {
        nodeID_.store(node.ID, std::memory_order_release);
        return;
      }
    }
  }
}

// Fetches with index 0 to learn a server's present index, then waits for the long-poll to bring
// the copy there; the fetched snapshot itself is not installed.
void Client::ensureLatest() {
  DataPtr snapshot = retryUntilSnapshot(0, closingSignal());
  if (snapshot) (void)waitForIndex(snapshot->Index);
}

// ---- the server list and its state file ----

Error Client::updateMetaServers() {
  DataPtr snapshot = data();
  if (snapshot->MetaNodes.empty()) return {};
  auto current = MetaServers();
  // The views point into the strings of `current`, which keeps that list alive even if another
  // thread replaces the member.
  std::set<std::string_view> known(current->begin(), current->end());
  // Order does not count: [a, b] against nodes b, a is no difference and causes no write, while
  // [a, b] against a alone is.
  bool differs = current->size() != snapshot->MetaNodes.size();
  for (const NodeInfo& node : snapshot->MetaNodes) differs = differs || !known.contains(node.Host);
  if (!differs) return {};
  std::vector<std::string> servers;
  for (const NodeInfo& node : snapshot->MetaNodes) servers.push_back(node.Host);
  return SetMetaServers(std::move(servers));
}

Error Client::writeStateFile(const std::string& dir, const std::vector<std::string>* servers) {
  return file::ReplaceFile(stateFilePath(dir), stateFileJSON(servers), 0600);
}

Error Client::saveMetaServers() {
  std::string dir = Path();
  if (dir.empty()) return {};
  // Taken before the list is read, so that of two overlapping saves the later one writes the
  // newest list. The order is stateFileMu_, then mu_; callers must hold neither.
  std::lock_guard fileLock(stateFileMu_);
  if (Error err = file::MakePrivateDir(dir)) return err;
  auto servers = MetaServers();
  Error err = writeStateFile(dir, servers.get());
  // The temporary file could not be made at all: the directory is not
  // usable for state, as opposed to a write that failed.
  if (err.is(file::ErrCreate)) {
    return Error::tagged(ErrStateFile, "error while creating " + stateFilePath(dir));
  }
  return err;
}

Error Client::loadMetaServers() {
  std::string dir = Path();
  if (dir.empty()) return {};
  std::string path = stateFilePath(dir);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int cause = errno;
    // Only a missing file carries the ErrStateFile identity; other failures, such as denied
    // permission, keep the system's text.
    if (cause == ENOENT) return Error::tagged(ErrStateFile, "error while opening " + path);
    return errorf("open {}: {}", path, std::strerror(cause));
  }
  std::stringstream text;
  text << in.rdbuf();
  auto json = jsonio::parse(text.str());
  if (!json) return json.error();
  if (!json->is_object()) return Error::message("json: cannot unmarshal value into clientState");
  std::vector<std::string> servers;
  if (Error err = jsonio::read(*json, "MetaServers", servers)) return err;
  // The list is swapped in only after the whole file has parsed, so a malformed file leaves the
  // one in memory alone. A null or empty list loads without error, and Open then rejects it.
  std::unique_lock lock(mu_);
  metaServers_ = std::make_shared<const std::vector<std::string>>(std::move(servers));
  return {};
}

Error Client::resetMetaServers() {
  std::lock_guard fileLock(stateFileMu_);
  std::unique_lock lock(mu_);
  // Only the metadata copy is emptied in memory; the server list stays, while the file, if there
  // is a directory, gets null.
  cacheData_ = std::make_shared<const Data>();
  if (path_.empty()) return {};
  return writeStateFile(path_, nullptr);
}

}  // namespace korvand::meta::client
