// A leader leaving the cluster. It hands its leadership to a caught-up voter
// and has the new leader remove it, over two frames of ours beside libraft's
// messages: "remove me" (no body) and "remove result" (the libraft status,
// 4 bytes little-endian).
#include <chrono>
#include <thread>

#include "meta/consensus/bytes.h"
#include "meta/consensus/state_impl.h"

namespace korvand::meta::consensus {

void RaftState::Impl::transferDone(struct raft_transfer* req) {
  std::unique_ptr<TransferRequest> t(static_cast<TransferRequest*>(req->data));
  t->done->set_value();
}

void RaftState::Impl::replyRemove(const std::string& to, int status) {
  std::string frame(1, static_cast<char>(kRemoveResultFrame));
  appendLE(frame, static_cast<uint32_t>(status), 4);
  io->sendControl(to, std::move(frame));
}

// Raft thread: a frame of ours from a peer.
void RaftState::Impl::onControl(const RaftSender& from, std::string_view frame) {
  const std::string& sender = from.address;
  uint8_t kind = static_cast<uint8_t>(frame[0]);
  if (kind == kRemoveResultFrame && frame.size() == 5) {
    if (!removeAnswer || sender != removeAskedOf) return;
    auto status = static_cast<uint32_t>(loadLE(frame.data() + 1, 4));
    removeAnswer->set_value(static_cast<int>(status));
    removeAnswer.reset();
    return;
  }
  if (kind != kRemoveMeFrame) return;
  // A peer may only ask for its own removal. The name its handshake gave
  // counts only when the connection comes from that address's host: without
  // a shared secret anyone can claim any name, and with one every node could.
  if (!from.fromAddress) {
    config.logger.warn("refusing a removal asked for by a connection that does not come from the peer it names",
                       {logger::String("peer", sender)});
    return replyRemove(sender, RAFT_UNAUTHORIZED);
  }
  raft* r = running ? node.get() : nullptr;
  if (!r || raft_state(r) != RAFT_LEADER) return replyRemove(sender, RAFT_NOTLEADER);
  uint64_t id = raftIdOf(sender);
  if (!inConfiguration(r, id)) return replyRemove(sender, 0);
  auto c = std::make_unique<ChangeRequest>();
  c->impl = this;
  c->id = id;
  c->replyTo = sender;
  c->req.data = c.get();
  if (int rv = raft_remove(r, &c->req, id, changeDone)) return replyRemove(sender, rv);
  c.release();  // changeDone frees it
}

// Caller thread, holding changeMu. A leader leaving the cluster hands its
// leadership to a caught-up voter and has the new leader remove it: a
// leader that removes itself steps down before the change commits, which
// leaves the outcome unknown and writes stalled for an election timeout.
Error RaftState::Impl::removeSelf(bool& handled) {
  handled = true;
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::seconds(10);
  std::shared_ptr<std::promise<void>> transferred;
  for (;;) {
    int rv = call([&]() -> int {
      raft* r = running ? node.get() : nullptr;
      if (!r) return RAFT_SHUTDOWN;
      if (raft_state(r) != RAFT_LEADER) return RAFT_NOTLEADER;
      uint64_t last = raft_last_index(r);
      bool others = false;
      raft_id target = 0;
      for (unsigned i = 0; i < r->configuration.n; ++i) {
        const raft_server& srv = r->configuration.servers[i];
        if (srv.id == r->id || srv.role != RAFT_VOTER) continue;
        others = true;
        if (r->leader_state.progress[i].match_index == last) target = srv.id;
      }
      if (!others) return -1;
      if (!target) return -2;
      auto t = std::make_unique<TransferRequest>();
      t->req.data = t.get();
      t->done = std::make_shared<std::promise<void>>();
      if (int trv = raft_transfer(r, &t->req, target, transferDone)) return trv;
      transferred = t.release()->done;  // transferDone frees it
      return 0;
    });
    if (rv == 0) break;
    if (rv == -1) {
      handled = false;  // the only voter: nobody to hand over to
      return {};
    }
    if (rv != -2) return raftError(rv);
    if (clock::now() > deadline) return Error::message("no voter is caught up to take over leadership");
    // A poll: libraft tells no one when a follower's log catches up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (transferred->get_future().wait_until(deadline) != std::future_status::ready)
    return Error::message("timed out transferring leadership");
  // Ask whoever leads now; leadership may move again while we ask.
  for (;;) {
    std::string leaderAddress;
    {
      std::unique_lock lock(statusMu);
      statusChanged.wait_until(lock, deadline, [&] {
        return closing || (!mirrorLeader.empty() && mirrorLeader != config.addr);
      });
      if (closing) return ErrRaftShutdown;
      leaderAddress = mirrorLeader;
    }
    if (leaderAddress.empty() || leaderAddress == config.addr) return Error::message("no new leader took over");
    auto answer = call([&] {
      removeAnswer = std::make_shared<std::promise<int>>();
      removeAskedOf = leaderAddress;
      io->sendControl(leaderAddress, std::string(1, static_cast<char>(kRemoveMeFrame)));
      return removeAnswer;
    });
    auto future = answer->get_future();
    bool answered = future.wait_until(std::min(deadline, clock::now() + std::chrono::seconds(2))) == std::future_status::ready;
    int status = answered ? future.get() : RAFT_NOTLEADER;
    if (status == 0) break;
    if (status != RAFT_NOTLEADER && status != RAFT_CANTCHANGE) return raftError(status);
    if (clock::now() > deadline) return Error::message("timed out waiting for the new leader to remove this node");
    // A pause before asking again: the node asked may not lead yet, or libraft refuses a change while another is in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (settings.shutdownOnRemove) call([this] { shutdownRemoved(); });
  return {};
}

}  // namespace korvand::meta::consensus
