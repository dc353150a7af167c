// The endpoints that carry the metadata itself: the command endpoint, the
// snapshot long-poll and the metadata restore.
#include <algorithm>

#include "meta/httpapi/handler.h"
#include "meta/httpapi/names.h"
#include "meta/httpapi/restore_body.h"
#include "meta/httpapi/snapshot_publisher.h"
#include "meta/internal/envelope.h"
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

void handler::setupMetadataEndpoints() {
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
  // The long-poll sends bodies compressed once per state, not per reply.
  snapshot_ = wrap("snapshot", unlessLDAP(&handler::serveSnapshot), false);
  exec_ = WrapHandler("execute", unlessLDAP(&handler::serveExec));
}

void handler::serveExec(httpx::Request& r, httpx::ResponseWriter& w) {
  if (isClosed()) {
    httpError(ErrServerClosed, w, 503);
    return;
  }
  auto body = r.body();
  if (!body) {
    httpError(body.error(), w, httpx::bodyErrorStatus(body.error()));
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
  // A name the user and role routes refuse is refused here too, before it
  // reaches Raft, in the reply's error as the state machine words its own.
  if (Error bad = checkCommandNames(*command)) {
    writeBytes(w, internal::encodeResponse(bad.text(), stores_.metadata->index()));
    return;
  }
  // The bytes go to Raft as they came: every node decodes the same entry.
  Error err = stores_.metadata->apply(std::string(*body));
  if (err.is(ErrNotLeader)) {
    redirectLeader(w, r);
    return;
  }
  writeBytes(w, internal::encodeResponse(err ? err.text() : std::string_view(), stores_.metadata->index()));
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
    if (Error err = stores_.metadata->applied(limit)) {
      if (err.is(ErrNotLeader)) {
        redirectLeader(w, r);
      } else if (err.is(ErrBarrierTimeout)) {
        httpx::writeError(w, "timed out waiting for node consensus", 504);
      } else {
        httpError(err, w, 500);
      }
      return;
    }
  }
  bool gzip = r.header.get("Accept-Encoding").find("gzip") != std::string_view::npos;
  // A client ahead of this node (it saw a newer leader) is answered by the
  // next change, as one at the current index is.
  answerSnapshot(r, w, std::min(*index, stores_.metadata->index()), gzip);
}

SnapshotPublisher& handler::snapshotPublisher() {
  if (SnapshotPublisher* made = publisher_.load(std::memory_order_acquire)) return *made;
  std::lock_guard lock(snapshotsMu_);
  if (!snapshots_) {
    snapshots_ = std::make_shared<SnapshotPublisher>(*stores_.metadata, encodeSnapshot_);
    publisher_.store(snapshots_.get(), std::memory_order_release);
    // Stopping wakes the waiters still deferred, and the thread ends; a
    // publisher made while the handler closed stops at once.
    onClose([publisher = snapshots_] { publisher->stop(); });
    if (isClosed()) snapshots_->stop();
  }
  return *snapshots_;
}

void handler::answerSnapshot(httpx::Request& r, httpx::ResponseWriter& w, uint64_t index, bool gzip) {
  SnapshotPublisher::Next next = snapshotPublisher().next(index, gzip);
  if (next.body) {
    const SnapshotBody& body = *next.body;
    if (body.error) {
      httpError(body.error, w, 500);
      return;
    }
    w.header().add("Content-Type", kOctetStream);
    if (gzip) w.header().set("Content-Encoding", "gzip");
    w.writeHeader(200);
    // Every waiter of this state is sent these same buffers.
    w.writeShared(gzip ? body.gzipped : body.plain);
    return;
  }
  // The publisher's signal also closes when the handler closes (it stops
  // the publisher): one subscription per waiter, where thousands share it.
  r.defer({next.changed}, [this, &r, &w, index, gzip, interest = std::move(next.interest)](
                                               httpx::WaitEnd end) {
    if (end == httpx::WaitEnd::ClientGone) return;
    if (end == httpx::WaitEnd::ServerClosing || isClosed()) {
      httpError(ErrServerClosed, w, 500);
      return;
    }
    answerSnapshot(r, w, index, gzip);
  });
}

void handler::serveRestoreMeta(httpx::Request& r, httpx::ResponseWriter& w) {
  if (isClosed()) {
    jsonError(ErrServerClosed, w, r, 503);
    return;
  }
  // One at a time, and a second one is refused before its body is read: a
  // restore replaces or imports the whole metadata anyway.
  if (restoring_.exchange(true)) {
    jsonError(ErrRestoreInProgress, w, r, 503);
    return;
  }
  struct Ended {
    std::atomic<bool>& restoring;
    ~Ended() { restoring = false; }
  } ended{restoring_};
  // A backup of a large cluster is larger than any other request; only a
  // caller that passed authorization gets here.
  r.setBodyLimit(config_.Meta->RestoreBodyLimit);
  auto body = r.body();
  if (!body) {
    jsonError(errorf("problem reading request body: {}", body.error()), w, r, httpx::bodyErrorStatus(body.error()));
    return;
  }
  auto command = importCommandFromBody(*body);
  if (!command) {
    if (command.error().is(ErrInvalidRestoreBody)) {
      jsonError(Error::message("invalid request body"), w, r, 400);
    } else {
      jsonError(errorf("problem encoding internal request: {}", command.error()), w, r, 400);
    }
    return;
  }
  // The store makes copies of its own; the body is not needed any more, and
  // a backup is never held in more forms than the step at hand needs.
  r.setBody(std::string());
  // On a follower the wrapped error is still ErrNotLeader: the reply becomes
  // the redirect.
  if (Error err = stores_.metadata->apply(*command)) {
    jsonError(korvand::wrap(err, "problem importing metadata"), w, r, 400);
    return;
  }
  store::DataPtr data = stores_.metadata->snapshot();
  Result<std::string> bytes = fail(ErrStoreNotOpen);
  if (data) bytes = data->MarshalBinary();
  if (!bytes) {
    jsonError(bytes.error(), w, r, 500);
    return;
  }
  writeBytes(w, *bytes);
}

}  // namespace korvand::meta::httpapi
