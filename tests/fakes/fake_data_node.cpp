/*
 * Runs the accept loops of a small server as coroutines on the I/O pool: a mux hands each
 * connection to one of three listeners by its header byte, and each connection, session and stream
 * then gets a task of its own. A serving task reads a request, records it for the test to inspect,
 * looks up the script set for it and acts on the result. Test threads and tasks meet in one State,
 * under its mutex, with one condition variable to announce new records. Stopping depends on order:
 * the stopped flag goes up first, then the listeners and connections close, and last comes the
 * wait for the tasks.
 */
#include "tests/fakes/fake_data_node.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <nlohmann/json.hpp>

#include "pkg/iopool/iopool.h"
#include "pkg/sync/signal.h"
#include "tcp/conn.h"
#include "tcp/mux.h"
#include "tcp/socket_conn.h"
#include "tlv/tlv.h"
#include "yamux/session.h"

namespace korvand::tests::fakes {

namespace asio = boost::asio;

// The header byte of the snapshot service on the cluster port.
constexpr uint8_t kSnapshotHeader = 3;

// Every task holds the state through its `self` argument, so that the state
// outlives the tasks whatever order they end in.
struct FakeDataNode::State {
  explicit State(iopool::IoPool& pool) : io(pool) {}

  iopool::IoPool& io;
  tcp::MuxPtr mux = tcp::NewMux();
  tcp::ListenerPtr pooled, singleUse, snapshots;
  // Set by the constructor before it spawns the first task and not changed later, so addr() reads
  // it without the lock.
  std::string address;

  mutable std::mutex mu;  // guards every field below
  mutable std::condition_variable arrived;  // notified on each request recorded
  std::map<rpc::MessageType, std::function<Reply(const Received&)>> scripts;
  std::map<rpc::MessageType, std::function<uint64_t(const Received&)>> rawInputs;
  std::vector<Received> log;
  std::function<std::string(const SnapshotRequest&)> snapshotScript;
  std::vector<SnapshotRequest> snapshotLog;
  // One sequence across the three listeners, so a pooled connection followed by a snapshot one get
  // 1 and 2.
  uint64_t accepted = 0;
  // Snapshot connections are kept here too, since both kinds go through acceptConnections. Entries
  // stay after their task has ended, until dropAll takes the list.
  std::vector<tcp::ConnPtr> singleUseConns;  // closed on their own executor
  std::vector<yamux::SessionPtr> sessions;   // each owns and closes its connection
  bool stopped = false;
  // Every task of the fake, from serving the port down to one stream; stop()
  // waits for them all.
  sync::WaitGroup tasks;

  template <typename Executor>
  void spawn(const Executor& executor, asio::awaitable<void> task) {
    // Counted before the task can run. A task that spawns another is itself still counted, so the
    // count cannot touch zero between parent and child and let stop() return early.
    tasks.add();
    // The handler runs whether the task returned or threw, and an exception is dropped. It holds a
    // bare `this`, which stays good because stop() waits for the count while the fake still owns
    // the state.
    asio::co_spawn(executor, std::move(task), [this](std::exception_ptr) { tasks.done(); });
  }

  void record(const Received& r) {
    {
      std::lock_guard lock(mu);
      log.push_back(r);
    }
    // Wakes waiters for requests and for snapshots alike; each checks its own log again under the
    // lock.
    arrived.notify_all();
  }

  Reply replyFor(const Received& r) {
    std::function<Reply(const Received&)> script;
    {
      std::lock_guard lock(mu);
      // The script is copied out and run without the lock, so a slow one holds up neither the test
      // nor other tasks. Replacing it meanwhile affects later requests.
      if (auto it = scripts.find(r.type); it != scripts.end()) script = it->second;
    }
    Reply reply = script ? script(r) : Reply{};
    // Zero means unset, so a script cannot ask for type 0 itself. Request type 5 with nothing set
    // is answered as type 6.
    if (reply.type == 0) reply.type = static_cast<rpc::MessageType>(r.type + 1);
    return reply;
  }

  // Unlike a reply script, the length function runs with `mu` held, so it must not call members of
  // the fake that take the lock: that would deadlock.
  uint64_t rawLength(const Received& r) {
    std::lock_guard lock(mu);
    auto it = rawInputs.find(r.type);
    return it == rawInputs.end() ? 0 : it->second(r);
  }

  // Numbers a new connection; false when the fake has stopped meanwhile.
  bool track(uint64_t& id) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    id = ++accepted;
    return true;
  }

  void dropAll() {
    std::vector<tcp::ConnPtr> c;
    std::vector<yamux::SessionPtr> s;
    {
      // The lists are swapped out so that closing happens without the lock. Connections accepted
      // later go into the fresh lists, and the listeners are untouched.
      std::lock_guard lock(mu);
      c.swap(singleUseConns);
      s.swap(sessions);
    }
    for (auto& session : s) session->Close();
    // A connection is not safe to close from another thread while its task uses it.
    for (auto& conn : c) asio::post(conn->executor(), [conn] { conn->close(); });
  }

  static std::string frame(const Reply& reply) {
    std::string out;
    tlv::WriteTLV(out, reply.type, reply.value);
    if (reply.claimedLength) {
      // Overwrites the length in bytes 1 to 8, highest byte first, and leaves the value as it is.
      // A claimed length of 258 puts 1 in out[7] and 2 in out[8].
      for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>(uint64_t(*reply.claimedLength) >> (56 - 8 * i));
    }
    return out;
  }

  static asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // The tuple form returns a timer error instead of throwing it. Nothing here cancels the timer,
    // so stop() has to sit out the rest of a scripted delay.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Handles the requests of one stream strictly in turn: a delayed reply holds back the next
  // request on this stream, but not those on other streams, which have their own tasks.
  asio::awaitable<void> serveStream([[maybe_unused]] std::shared_ptr<State> self, yamux::SessionPtr session,
                                    yamux::StreamPtr stream, uint64_t id) {
    tcp::Conn& io = *stream;  // the stream as a plain connection
    while (true) {
      auto request = co_await tlv::ReadTLV(io);
      if (!request) break;
      Received r{.header = rpc::MuxHeader, .connection = id, .type = request->type, .value = request->value, .raw = {}};
      record(r);
      // Skipped after recording, so a test can count these requests, but a script for this type
      // has no effect on a stream.
      if (r.type == rpc::LDAPCacheAddUserRequestMessage) continue;  // never answered
      Reply reply = replyFor(r);
      co_await pause(reply.delay);
      switch (reply.action) {
        case Reply::Action::Answer:
          {
            std::string bytes = frame(reply);
            // writeAll returns an error, so true means failure here; readFull works the same way,
            // while readSome and ReadTLV are true on success.
            if (co_await io.writeAll(asio::buffer(bytes))) co_return;
          }
          break;
        case Reply::Action::Silent:
          // Leaves the switch, not the loop: the stream stays open and its next request is read as
          // usual.
          break;
        case Reply::Action::CloseStream:
          stream->Close();
          co_return;
        case Reply::Action::AnswerThenClose: {
          std::string bytes = frame(reply);
          co_await io.writeAll(asio::buffer(bytes));
          stream->Close();
          co_return;
        }
        case Reply::Action::CloseMidReply: {
          std::string bytes = frame(reply);
          // With an empty value the frame is 9 bytes and 4 go out, which cuts the length field.
          // With an 11-byte value 10 of 20 go out: the whole header and one byte of value.
          co_await io.writeAll(asio::buffer(bytes.data(), bytes.size() / 2));
          stream->Close();
          co_return;
        }
        case Reply::Action::CloseConnection:
          // Takes down the other streams of this connection as well, unlike closing the stream.
          session->Close();
          co_return;
      }
    }
    stream->Close();
  }

  asio::awaitable<void> acceptPooled(std::shared_ptr<State> self) {
    while (true) {
      auto conn = co_await pooled->accept();
      if (!conn) co_return;
      uint64_t id = 0;
      if (!track(id)) {
        (*conn)->close();
        // Goes on instead of returning: the loop ends when accept fails, once the listener is
        // closed.
        continue;
      }
      yamux::Config config = yamux::DefaultConfig();
      config.LogOutput = [](std::string_view) {};  // a dropped client is no news here
      auto session = yamux::Server(*conn, config);
      if (!session) {
        (*conn)->close();
        continue;
      }
      {
        std::lock_guard lock(mu);
        // Checked again because stop() may have run since track(). Its dropAll would already have
        // emptied the list, and a session added now would stay open and keep stop() waiting.
        if (stopped) {
          (*session)->Close();
          continue;
        }
        sessions.push_back(*session);
      }
      spawn((*session)->executor(), serveSession(self, *session, id));
    }
  }

  asio::awaitable<void> serveSession(std::shared_ptr<State> self, yamux::SessionPtr session, uint64_t id) {
    while (true) {
      auto stream = co_await session->AcceptStream();
      if (!stream) co_return;
      // Each stream carries the number of its connection, so a test can tell whether two calls
      // shared one.
      spawn(session->executor(), serveStream(self, session, std::move(*stream), id));
    }
  }

  asio::awaitable<void> serveSingleUse([[maybe_unused]] std::shared_ptr<State> self, tcp::ConnPtr conn, uint64_t id) {
    auto request = co_await tlv::ReadTLV(*conn);
    if (!request) {
      conn->close();
      co_return;
    }
    Received r{.header = rpc::MuxHeaderRaw, .connection = id, .type = request->type, .value = request->value, .raw = {}};
    if (uint64_t n = rawLength(r); n > 0) {
      // Only what arrived is recorded, so a test sees how much of a cut
      // input came; a cut input is never answered.
      co_await readUpTo(*conn, r.raw, n);
      if (r.raw.size() < n) {
        record(r);
        conn->close();
        co_return;
      }
    }
    // Recorded after the raw input is in, so a test woken by waitForRequests finds `raw` complete.
    record(r);
    Reply reply = replyFor(r);
    co_await pause(reply.delay);
    switch (reply.action) {
      case Reply::Action::Answer:
      case Reply::Action::AnswerThenClose: {  // the connection closes after every answer
        std::string bytes = reply.noFrame ? std::string() : frame(reply);
        // Without trickling, frame and raw bytes leave in one write. Otherwise the frame goes
        // first and sendRaw paces the rest.
        if (reply.rawPiece == 0 && !reply.rawForever) {
          bytes += reply.raw;
          co_await conn->writeAll(asio::buffer(bytes));
          break;
        }
        if (!bytes.empty() && co_await conn->writeAll(asio::buffer(bytes))) break;
        co_await sendRaw(*conn, reply);
        break;
      }
      case Reply::Action::Silent: {
        // Hold the connection until the client gives up on it.
        char sink[512];
        // What the client still sends is thrown away; the loop ends when a read fails, which
        // dropAll's close also brings about.
        while (co_await conn->readSome(asio::buffer(sink))) {
        }
        break;
      }
      case Reply::Action::CloseMidReply: {
        std::string bytes = frame(reply);
        co_await conn->writeAll(asio::buffer(bytes.data(), bytes.size() / 2));
        break;
      }
      case Reply::Action::CloseStream:
      case Reply::Action::CloseConnection:
        break;
    }
    conn->close();
  }

  // The raw bytes of a trickled or endless reply, until a write fails.
  static asio::awaitable<void> sendRaw(tcp::Conn& conn, const Reply& reply) {
    // With no piece size the whole of `raw` is one piece, and at least 1 keeps the step above
    // zero. Ten bytes in pieces of 4 go out as 4, 4 and 2.
    const size_t piece = reply.rawPiece == 0 ? std::max<size_t>(reply.raw.size(), 1) : reply.rawPiece;
    // The test for an empty `raw` at the end matters: with `rawForever` such a loop would spin
    // without ever suspending.
    do {
      for (size_t at = 0; at < reply.raw.size(); at += piece) {
        // The pause comes before the first piece too, so three pieces 100 ms apart take at least
        // 300 ms.
        co_await pause(reply.rawEvery);
        std::string_view part = std::string_view(reply.raw).substr(at, piece);
        if (co_await conn.writeAll(asio::buffer(part.data(), part.size()))) co_return;
      }
    } while (reply.rawForever && !reply.raw.empty());
  }

  void recordSnapshot(const SnapshotRequest& r) {
    {
      std::lock_guard lock(mu);
      snapshotLog.push_back(r);
    }
    arrived.notify_all();
  }

  // Reads up to `want` more bytes into `out`, fewer when the stream ends.
  static asio::awaitable<void> readUpTo(tcp::Conn& conn, std::string& out, uint64_t want) {
    char chunk[16384];
    while (want > 0) {
      // Never asks for more than is still wanted, so bytes beyond that stay in the connection for
      // the next read. The caller learns of an early end from the size of `out`.
      auto n = co_await conn.readSome(asio::buffer(chunk, std::min<uint64_t>(want, sizeof chunk)));
      if (!n) co_return;
      out.append(chunk, *n);
      want -= *n;
    }
  }

  asio::awaitable<void> serveSnapshot([[maybe_unused]] std::shared_ptr<State> self, tcp::ConnPtr conn, uint64_t id) {
    SnapshotRequest r;
    r.connection = id;
    if (co_await conn->readFull(asio::buffer(&r.type, 1))) {
      conn->close();
      co_return;
    }
    if (r.type == 7) {
      unsigned char shard[8];
      // An upload cut inside the shard ID is still recorded, with shard ID 0 and no archive.
      if (!co_await conn->readFull(asio::buffer(shard))) {
        for (unsigned char b : shard) r.shardID = (r.shardID << 8) | b;
        // No length is announced, so this reads until the client closes. The request is therefore
        // recorded only then, and no script is asked for an answer.
        co_await readUpTo(*conn, r.upload, UINT64_MAX);
      }
      recordSnapshot(r);
      conn->close();
      co_return;
    }
    std::string line;
    while (line.find('\n') == std::string::npos) {
      size_t before = line.size();
      // One byte at a time, so that nothing of the upload behind the line is swallowed with it.
      co_await readUpTo(*conn, line, 1);
      // No growth means the stream ended before a line end; what came is then taken as the line.
      if (line.size() == before) break;
    }
    size_t end = line.find('\n');
    r.json = line.substr(0, end);
    // Parsing without exceptions: broken JSON gives a value that is no object, so the upload size
    // stays 0 and the request is still recorded and answered.
    auto parsed = nlohmann::json::parse(r.json, nullptr, false);
    uint64_t uploadSize = 0;
    if (parsed.is_object() && parsed.contains("UploadSize") && parsed["UploadSize"].is_number_unsigned()) {
      uploadSize = parsed["UploadSize"].get<uint64_t>();
    }
    co_await readUpTo(*conn, r.upload, uploadSize);
    recordSnapshot(r);
    std::function<std::string(const SnapshotRequest&)> script;
    {
      std::lock_guard lock(mu);
      script = snapshotScript;
    }
    std::string answer = script ? script(r) : std::string();
    if (!answer.empty()) (void)co_await conn->writeAll(asio::buffer(answer));
    conn->close();
  }

  // Accepts the connections of one header byte, each served by `serve`
  // until it ends; dropAll closes them.
  using ConnServer = asio::awaitable<void> (State::*)(std::shared_ptr<State>, tcp::ConnPtr, uint64_t);
  asio::awaitable<void> acceptConnections(std::shared_ptr<State> self, tcp::ListenerPtr listener, ConnServer serve) {
    while (true) {
      auto conn = co_await listener->accept();
      if (!conn) co_return;
      uint64_t id = 0;
      if (!track(id)) {
        (*conn)->close();
        continue;
      }
      {
        std::lock_guard lock(mu);
        singleUseConns.push_back(*conn);
      }
      // Runs on the connection's own executor, the one dropAll posts its close to.
      spawn((*conn)->executor(), (this->*serve)(self, *conn, id));
    }
  }
};

// Mux and acceptor are taken by value, so the coroutine keeps them alive while it serves. The
// result is dropped because closing the listener is the normal way to end it.
asio::awaitable<void> serve(tcp::MuxPtr mux, asio::ip::tcp::acceptor acceptor, asio::ssl::context* tls) {
  (void)co_await mux->serve(std::move(acceptor), tls);
}

void Reply::refuse(const Error& err) {
  std::fprintf(stderr, "fake data node: scripted reply does not encode: %s\n", err.str().c_str());
  std::abort();
}

FakeDataNode::FakeDataNode(iopool::IoPool& io, asio::ssl::context* tls) : state_(std::make_shared<State>(io)) {
  // Port 0 lets the kernel choose. The acceptor listens from here on, so a client that dials
  // before the tasks run just waits in the backlog.
  asio::ip::tcp::acceptor acceptor(io.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  state_->address = tcp::formatEndpoint(acceptor.local_endpoint());
  state_->mux->setLogger(logger::LineLogger("[tcp] ", [](std::string_view) {}));
  // The three header bytes are registered before the mux starts serving, so an early connection
  // already finds its listener.
  state_->pooled = state_->mux->listen(rpc::MuxHeader);
  state_->singleUse = state_->mux->listen(rpc::MuxHeaderRaw);
  state_->snapshots = state_->mux->listen(kSnapshotHeader);
  state_->spawn(io.executor(), serve(state_->mux, std::move(acceptor), tls));
  state_->spawn(io.executor(), state_->acceptConnections(state_, state_->snapshots, &State::serveSnapshot));
  state_->spawn(io.executor(), state_->acceptPooled(state_));
  state_->spawn(io.executor(), state_->acceptConnections(state_, state_->singleUse, &State::serveSingleUse));
}

FakeDataNode::~FakeDataNode() { stop(); }

std::string FakeDataNode::addr() const { return state_->address; }

void FakeDataNode::script(rpc::MessageType type, Reply reply) {
  script(type, [reply](const Received&) { return reply; });
}

void FakeDataNode::script(rpc::MessageType type, std::function<Reply(const Received&)> reply) {
  std::lock_guard lock(state_->mu);
  state_->scripts[type] = std::move(reply);
}

void FakeDataNode::rawInput(rpc::MessageType type, std::function<uint64_t(const Received&)> length) {
  std::lock_guard lock(state_->mu);
  state_->rawInputs[type] = std::move(length);
}

void FakeDataNode::scriptSnapshot(std::function<std::string(const SnapshotRequest&)> answer) {
  std::lock_guard lock(state_->mu);
  state_->snapshotScript = std::move(answer);
}

std::vector<SnapshotRequest> FakeDataNode::snapshotRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->snapshotLog;
}

bool FakeDataNode::waitForSnapshotRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The condition is tested before waiting, so this returns at once when enough have come. The log
  // is never cleared: `n` counts from the start of the fake.
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->snapshotLog.size() >= n; });
}

std::vector<Received> FakeDataNode::received() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

size_t FakeDataNode::count(rpc::MessageType type) const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  for (const Received& r : state_->log) n += r.type == type ? 1 : 0;
  return n;
}

bool FakeDataNode::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->log.size() >= n; });
}

uint64_t FakeDataNode::connectionsAccepted() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

void FakeDataNode::dropConnections() { state_->dropAll(); }

void FakeDataNode::stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    // Must be set before dropAll, so that a connection numbered later is refused by track().
    state_->stopped = true;
  }
  state_->mux->closeListener();
  state_->pooled->close();
  state_->singleUse->close();
  state_->snapshots->close();
  // Ends the tasks that sit in a read on an open connection, which the wait below would otherwise
  // wait for.
  state_->dropAll();
  // Connections accepted meanwhile find the fake stopped and close at once.
  state_->tasks.wait();
}

}  // namespace korvand::tests::fakes
