#include "meta/store/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <boost/asio/ssl/context.hpp>
#include <google/protobuf/message.h>

#include "ldapcache/cache.h"
#include "meta/store/fsm.h"
#include "meta/store/handlers.h"
#include "meta/store/published.h"
#include "pkg/bcrypt/bcrypt.h"
#include "pkg/file/durable.h"

namespace korvand::meta::store {

namespace {

using namespace std::chrono_literals;

// How long a single-server node may take to elect itself.
constexpr auto kInitLeaderLimit = 10s;
// The most that the submission time adds to an entry: its key and a varint.
constexpr size_t kCommandTimeRoom = 1 + 10;

Data initialData() {
  Data data;
  data.Index = 1;
  return data;
}

std::chrono::nanoseconds duration(toml::Duration d) { return std::chrono::nanoseconds(d.nanoseconds); }

}  // namespace

Result<std::shared_ptr<const std::string>> PublishedState::encoded() const {
  std::call_once(encodeOnce_, [this] {
    auto bytes = data_.MarshalBinary();
    if (bytes) {
      encoded_ = std::make_shared<const std::string>(std::move(*bytes));
    } else {
      encodeError_ = bytes.error();
    }
  });
  if (encodeError_) return fail(encodeError_);
  return encoded_;
}

// ---- construction and lifecycle ----

Store::Store(const Config& config, std::string httpAddr, std::string raftAddr, rpc::ConnPool* pool)
    : config_(config.Meta ? *config.Meta : NewMetaConfig()),
      path_(config_.Dir),
      httpAddr_(std::move(httpAddr)),
      raftAddr_(std::move(raftAddr)),
      pool_(pool),
      fsm_(std::make_unique<StoreFSM>(*this)),
      closing_(sync::makeSignal()),
      dataChanged_(sync::makeSignal()),
      published_(publish(initialData())) {
  publishedIndex_.store(published_->data().Index, std::memory_order_release);
  hashPassword_ = [](std::string_view password) { return bcrypt::hash(password, ldapcache::BcryptCost); };
  checkPassword_ = [](std::string_view hash, std::string_view password) { return bcrypt::compare(hash, password); };
}

Store::~Store() { (void)close(); }

consensus::RaftStateMachine& Store::fsm() { return *fsm_; }

std::unique_ptr<consensus::RaftState> Store::newRaftState(bool singleServer) const {
  consensus::RaftStateConfig rc;
  rc.dir = path_;
  rc.addr = raftAddr_;
  rc.singleServer = singleServer;
  rc.settings.heartbeatTimeout = duration(config_.HeartbeatTimeout);
  rc.settings.electionTimeout = duration(config_.ElectionTimeout);
  rc.settings.commitTimeout = duration(config_.CommitTimeout);
  rc.settings.leaderLeaseTimeout = duration(config_.LeaderLeaseTimeout);
  rc.applyEnvironment = raftEnvironment_;
  rc.clusterTracing = config_.ClusterTracing;
  rc.internalSharedSecret = config_.InternalSharedSecret;
  rc.tls = raftTLS_.get();
  rc.network = network_;
  rc.logger = logger_;
  return std::make_unique<consensus::RaftState>(std::move(rc));
}

// Called with `lifecycle_` held and without `mu_`: opening Raft restores
// its newest snapshot into this store, which takes `mu_`.
Error Store::openRaft(bool singleServer) {
  if (config_.HTTPSEnabled && !raftTLS_) {
    auto https = config_.TLSConfig();
    if (!https) return https.error();
    if (*https) {
      auto tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
      if (Error err = (*https)->configureClient(tls->native_handle())) return err;
      raftTLS_ = std::move(tls);
    }
  }
  std::shared_ptr<consensus::RaftState> raft = newRaftState(singleServer);
  std::shared_ptr<consensus::RaftListener> listener;
  {
    std::shared_lock lock(mu_);
    listener = raftln_;
  }
  if (Error err = raft->open(*fsm_, listener)) return err;
  std::unique_lock lock(mu_);
  raft_ = std::move(raft);
  return {};
}

Error Store::open(std::shared_ptr<consensus::RaftListener> listener) {
  logger_.info("Using data dir", {logger::String("path", path_)});
  {
    std::unique_lock lock(mu_);
    if (opened_) return services::meta::ErrStoreOpen;
    opened_ = true;
  }
  {
    std::lock_guard lifecycle(lifecycle_);
    if (closing_->closed()) return ErrClosing;
    if (Error err = file::MakePrivateDir(path_)) return errorf("mkdir all: {}", err);
    {
      std::unique_lock lock(mu_);
      raftln_ = std::move(listener);
    }
    if (Error err = openRaft(config_.SingleServer)) return errorf("raft: {}", err);
  }

  if (config_.SingleServer) {
    if (Error err = waitForLeader(std::chrono::steady_clock::now() + kInitLeaderLimit)) {
      return errorf("init leader: {}", err);
    }
    {
      std::unique_lock lock(mu_);
      if (!closing_->closed()) isReady_ = true;
    }
    // Adds nothing on a restart: the node is its own peer and recorded.
    // The leader seen first can be the one the stored configuration names
    // before this node's own election is over; until then its writes are
    // refused as not the leader's, so they are tried again, once this node
    // leads, within the limit.
    const auto deadline = std::chrono::steady_clock::now() + kInitLeaderLimit;
    auto self = join(NodeInfo{0, httpAddr_, raftAddr_, false, {}});
    while (!self && self.error().is(consensus::ErrNotLeader) && std::chrono::steady_clock::now() < deadline) {
      if (Error err = waitForLeader(deadline, true); err.is(ErrClosing)) return err;
      self = join(NodeInfo{0, httpAddr_, raftAddr_, false, {}});
    }
    if (!self) return errorf("single server join: {}", self.error());
    logger_.info("Added meta node", {logger::Uint("id", self->ID), logger::String("host", self->Host)});
  }
  if (!peers().empty()) {
    if (Error err = waitForLeader(std::chrono::steady_clock::time_point::max())) return err;
  }
  std::unique_lock lock(mu_);
  if (closing_->closed()) return ErrClosing;
  isReady_ = true;
  return {};
}

Error Store::waitForLeader(std::chrono::steady_clock::time_point deadline, bool self) {
  sync::SignalPtr closing;
  std::shared_ptr<consensus::RaftState> raft;
  {
    std::shared_lock lock(mu_);
    closing = closing_;
    raft = raft_;
  }
  if (raft && raft->waitForLeader(deadline, *closing, self)) return {};
  if (closing->closed()) return ErrClosing;
  if (!raft) return ErrStoreNotOpen;
  return Error::tagged(ErrTimeout, "timeout");
}

Error Store::reset() {
  std::lock_guard lifecycle(lifecycle_);
  std::shared_ptr<consensus::RaftState> old;
  {
    std::shared_lock lock(mu_);
    if (closing_->closed() || !raft_) return ErrStoreNotOpen;
    old = raft_;
  }
  old->close();

  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path_) / "snapshots", ec);
  std::filesystem::remove(std::filesystem::path(path_) / "peers.json", ec);
  std::filesystem::remove(std::filesystem::path(path_) / "raft.db", ec);
  std::filesystem::remove_all(std::filesystem::path(path_) / "raft.db-log", ec);

  {
    // The empty state goes in before the new Raft state can apply anything
    // on top of it; until then writes find no Raft state and are refused.
    std::unique_lock lock(mu_);
    raft_.reset();
    authCache_.clear();
    publishLocked(publish(initialData()));
  }
  if (Error err = openRaft(config_.SingleServer)) {
    // Without an open Raft state the store takes no writes until restarted.
    std::unique_lock lock(mu_);
    isReady_ = false;
    return err;
  }
  return {};
}

Error Store::close() {
  {
    std::unique_lock lock(mu_);
    if (closing_->closed()) return {};
    isReady_ = false;
    closing_->close();
  }
  // A reset or an open in progress finishes first, so the state closed here
  // is the last one installed.
  std::lock_guard lifecycle(lifecycle_);
  std::shared_ptr<consensus::RaftState> raft = raftState();
  if (raft) raft->close();
  return {};
}

bool Store::ready() {
  std::shared_lock lock(mu_);
  return isReady_;
}

// ---- reads ----

std::shared_ptr<const PublishedState> Store::published() {
  std::shared_lock lock(mu_);
  return published_;
}

std::shared_ptr<consensus::RaftState> Store::raftState() {
  std::shared_lock lock(mu_);
  return raft_;
}

void Store::publishLocked(std::shared_ptr<const PublishedState> next) {
  published_ = std::move(next);
  publishedIndex_.store(published_->data().Index, std::memory_order_release);
  dataChanged_->close();
  dataChanged_ = sync::makeSignal();
}

DataPtr Store::snapshot() { return published()->dataPtr(); }

uint64_t Store::index() { return publishedIndex_.load(std::memory_order_acquire); }

uint64_t Store::version() { return published()->data().Version; }

Result<std::shared_ptr<const std::string>> Store::encodedSnapshot() { return published()->encoded(); }

sync::SignalPtr Store::afterIndex(uint64_t index) {
  std::shared_lock lock(mu_);
  if (index < published_->data().Index) {
    auto closed = sync::makeSignal();
    closed->close();
    return closed;
  }
  return dataChanged_;
}

Error Store::applied(std::chrono::milliseconds timeout) {
  std::shared_ptr<consensus::RaftState> raft = raftState();
  if (!raft) return ErrStoreNotOpen;
  return raft->barrier(timeout);
}

bool Store::isLeader() {
  auto raft = raftState();
  return raft && raft->isLeader();
}

std::string Store::leader() {
  auto raft = raftState();
  return raft ? raft->leader() : std::string();
}

std::string Store::leaderHTTP() {
  std::string raftLeader = leader();
  if (raftLeader.empty()) return {};
  DataPtr data = snapshot();
  for (const NodeInfo& node : data->MetaNodes) {
    if (node.TCPHost == raftLeader) return node.Host;
  }
  return {};
}

std::vector<std::string> Store::peers() {
  auto raft = raftState();
  if (raft) {
    if (auto list = raft->peers()) return std::move(*list);
  }
  return {raftAddr_};
}

std::vector<std::string> Store::otherMetaServersHTTP() {
  DataPtr data = snapshot();
  std::vector<std::string> out;
  for (const NodeInfo& node : data->MetaNodes) {
    if (node.TCPHost != raftAddr_) out.push_back(node.Host);
  }
  return out;
}

namespace {

// What the API may learn of a data node: its ID and address only.
NodeInfo dataNodeView(const NodeInfo& node) {
  NodeInfo out;
  out.ID = node.ID;
  out.TCPHost = node.TCPHost;
  return out;
}

}  // namespace

std::optional<NodeInfo> Store::dataNode(uint64_t id) {
  DataPtr data = snapshot();
  if (const NodeInfo* node = data->DataNode(id)) return dataNodeView(*node);
  return std::nullopt;
}

std::optional<NodeInfo> Store::dataNodeByTCPHost(const std::string& tcpAddr) {
  DataPtr data = snapshot();
  for (const NodeInfo& node : data->DataNodes) {
    if (node.TCPHost == tcpAddr) return dataNodeView(node);
  }
  return std::nullopt;
}

// ---- the write path ----

Error Store::submit(internal::CommandType type, std::optional<uint32_t> version,
                    const google::protobuf::Message& payload) {
  auto bytes = internal::encodeCommand(type, version, payload);
  if (!bytes) return bytes.error();
  return applyBytes(std::move(*bytes));
}

Error Store::apply(const std::string& command) {
  // Every entry in the log must be one the state machine can apply: an
  // entry it cannot would stop every meta node that replays it.
  // The decoded copies go before the entry is made: a restore's command
  // is as large as a backup.
  {
    auto decoded = internal::Command::decode(command);
    if (!decoded) return errorf("invalid command: {}", decoded.error());
    int32_t type = decoded->typeValue();
    if (handlerFor(type) == nullptr) {
      return errorf("invalid command: no handler for type {}", internal::commandTypeName(type));
    }
    auto payload = internal::newCommandPayload(type);
    if (Error err = decoded->readPayload(*payload)) {
      return errorf("invalid command: {} payload: {}", internal::commandTypeName(type), err);
    }
  }
  // The entry gets the room for its time now: growing a copy as large as a
  // backup would hold it twice over.
  std::string entry;
  entry.reserve(command.size() + kCommandTimeRoom);
  entry.append(command);
  return applyBytes(std::move(entry));
}

Error Store::applyBytes(std::string command) {
  std::shared_ptr<consensus::RaftState> raft;
  {
    std::shared_lock lock(mu_);
    if (!isReady_ || !raft_) return ErrStoreNotOpen;
    raft = raft_;
  }
  // Every replica stamps the entry's times with the leader's clock.
  internal::appendCommandTime(command, now().unixNanos());
  return raft->apply(command);
}

Error Store::addPeer(const std::string& raftAddr) {
  auto raft = raftState();
  if (!raft) return ErrStoreNotOpen;
  return raft->addPeer(raftAddr);
}

}  // namespace korvand::meta::store
