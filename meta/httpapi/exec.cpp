// The endpoints that carry the metadata itself: the command endpoint, the
// snapshot long-poll and the metadata restore.
#include <mutex>

#include "meta/consensus/state.h"
#include "meta/control/control.h"
#include "meta/httpapi/handler.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/strconv/strconv.h"

namespace korvand::meta::httpapi {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

void writeBytes(httpx::ResponseWriter& w, std::string_view bytes) {
  w.header().add("Content-Type", kOctetStream);
  w.writeHeader(200);
  w.write(bytes);
}

Result<internal::Command> validateCommand(std::string_view bytes) {
  auto command = internal::Command::decode(bytes);
  if (!command) return fail(errorf("unable to unmarshal command: {}", command.error()));
  return command;
}

}  // namespace

// The encoding of the latest state a long-poll asked for. Every waiter that
// one applied command wakes wants the same state: it is encoded once, by the
// first of them, while the others wait on the lock.
class SnapshotCache {
 public:
  Result<std::shared_ptr<const std::string>> encode(const store::DataPtr& data,
                                                    const handler::SnapshotEncoder& encoder) {
    std::lock_guard lock(mu_);
    if (data_ != data) {
      auto bytes = encoder(*data);
      if (!bytes) return fail(bytes.error());
      data_ = data;
      bytes_ = std::make_shared<const std::string>(std::move(*bytes));
    }
    return bytes_;
  }

 private:
  std::mutex mu_;  // guards data_ and bytes_
  // Held so that its address cannot name a later state.
  store::DataPtr data_;
  std::shared_ptr<const std::string> bytes_;
};

void handler::setupMetadataEndpoints() {
  snapshots_ = std::make_shared<SnapshotCache>();
  encodeSnapshot_ = [](const Data& data) { return data.MarshalBinary(); };
  // Unknown LDAP paths are nobody's endpoint, neither the long-poll nor the
  // command endpoint.
  auto unlessLDAP = [this](void (handler::*endpoint)(httpx::Request&, httpx::ResponseWriter&)) {
    return [this, endpoint](httpx::Request& r, httpx::ResponseWriter& w) {
      if (r.path.starts_with("/ldap/v1/")) {
        httpx::writeError(w, "", 404);
        return;
      }
      (this->*endpoint)(r, w);
    };
  };
  snapshot_ = WrapHandler("snapshot", unlessLDAP(&handler::serveSnapshot));
  exec_ = WrapHandler("execute", unlessLDAP(&handler::serveExec));
  handlePost("/restore-meta", "restore-meta",
             [this](httpx::Request& r, httpx::ResponseWriter& w) { serveRestoreMeta(r, w); });
}

void handler::serveExec(httpx::Request& r, httpx::ResponseWriter& w) {
  if (isClosed()) {
    httpError(ErrServerClosed, w, 503);
    return;
  }
  auto body = r.body();
  if (!body) {
    httpError(body.error(), w, 500);
    return;
  }
  auto command = validateCommand(*body);
  if (!command) {
    httpError(command.error(), w, 400);
    return;
  }
  if (command->type() == internal::CommandType::CASDataCommand) {
    httpError(Error::message("CAS not supported"), w, 400);
    return;
  }
  // The bytes go to Raft as they came: every node decodes the same entry.
  Error err = store_->apply(std::string(*body));
  if (err && err.text().find(kNotLeaderText) != std::string_view::npos) {
    redirectLeader(w, r);
    return;
  }
  writeBytes(w, internal::encodeResponse(err ? err.text() : std::string_view(), store_->index()));
}

void handler::serveSnapshot(httpx::Request& r, httpx::ResponseWriter& w) {
  if (isClosed()) {
    httpError(ErrServerClosed, w, 500);
    return;
  }
  auto index = strconv::parseUint(r.formValue("index"), 10, 64);
  if (!index) {
    httpx::writeError(w, "error parsing index", 400);
    return;
  }
  if (*index == 0) {
    // Only the leader runs the barrier: index 0 is answered by the leader.
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(config_.Meta->ConsensusTimeout.nanoseconds));
    if (Error err = store_->applied(limit)) {
      if (err.text().find(kNotLeaderText) != std::string_view::npos) {
        redirectLeader(w, r);
      } else if (err.is(consensus::ErrBarrierTimeout)) {
        httpx::writeError(w, "timed out waiting for node consensus", 504);
      } else {
        httpError(err, w, 500);
      }
      return;
    }
  }
  sync::SignalPtr passed = store_->afterIndex(*index);
  r.defer({passed, closingSignal()}, [this, &w, passed](httpx::WaitEnd end) {
    if (end == httpx::WaitEnd::ClientGone) return;
    if (end == httpx::WaitEnd::ServerClosing || !passed->closed()) {
      httpError(ErrServerClosed, w, 500);
      return;
    }
    store::DataPtr data = store_->snapshot();
    Result<std::shared_ptr<const std::string>> bytes = fail(ErrStoreNotOpen);
    if (data) bytes = snapshots_->encode(data, encodeSnapshot_);
    if (!bytes) {
      httpError(bytes.error(), w, 500);
      return;
    }
    writeBytes(w, **bytes);
  });
}

void handler::serveRestoreMeta(httpx::Request& r, httpx::ResponseWriter& w) {
  if (isClosed()) {
    jsonError(ErrServerClosed, w, r, 503);
    return;
  }
  // A backup of a large cluster is larger than any other request; only a
  // caller that passed authorization gets here.
  r.setBodyLimit(config_.Meta->RestoreBodyLimit);
  auto body = r.body();
  if (!body) {
    jsonError(errorf("problem reading request body: {}", body.error()), w, r, 500);
    return;
  }
  control::RestoreMetaOptions options;
  if (Error err = control::UnmarshalJSON(*body, options)) {
    jsonError(Error::message("invalid request body"), w, r, 400);
    return;
  }
  pinternal::ImportDataCommand payload;
  payload.set_data(std::move(options.Data));
  payload.set_database(options.Database);
  payload.set_retentionpolicy(options.RetentionPolicy);
  payload.set_shardid(options.ShardID);
  payload.set_newdatabase(options.NewDatabase);
  payload.set_newretentionpolicy(options.NewRetentionPolicy);
  payload.set_newreplicationfactor(options.NewReplicationFactor);
  auto command = internal::encodeCommand(internal::CommandType::ImportDataCommand, std::nullopt, payload);
  if (!command) {
    jsonError(errorf("problem encoding internal request: {}", command.error()), w, r, 400);
    return;
  }
  // On a follower the error carries the not-leader text: the reply becomes
  // the redirect.
  if (Error err = store_->apply(*command)) {
    jsonError(errorf("problem importing metadata: {}", err), w, r, 400);
    return;
  }
  store::DataPtr data = store_->snapshot();
  Result<std::string> bytes = fail(ErrStoreNotOpen);
  if (data) bytes = data->MarshalBinary();
  if (!bytes) {
    jsonError(bytes.error(), w, r, 500);
    return;
  }
  writeBytes(w, *bytes);
}

}  // namespace korvand::meta::httpapi
